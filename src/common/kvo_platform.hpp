// What differs between operating systems, behind one header that includes no system header: the
// process and its threads, local time, files, owners and locks, the console and the stop signals.
// Each function has one definition per system, in kvo_platform/posix/ (POSIX calls only) and
// kvo_platform/windows/; the build takes the one directory that fits the target, and the library
// kvo_platform holds it.
// The other platform pieces are in the headers beside it: the serial line's system calls, its one
// set-up and the speeds it is offered, and the port listing (kvo_platform/serial_line.hpp); the
// standard input of the tools (kvo_platform/standard_input.hpp); pseudo-terminals
// (kvo_platform/pseudo_terminal.hpp). Only system calls live here: what the tool makes of them
// (how much of a file it reads) is decided above, in kvo_aux and kvo_serialport. Nothing here
// includes a header of those libraries.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kvo::platform {

// ---------------------------------------------------------------------------------------------
// The process, its threads and the clock.

// The system's name for itself, as the banner shows it ("Linux", "Darwin", "Windows").
std::string systemName();
// The process's number.
std::int64_t processId();
// The calling thread's number as the system's thread interface knows it (the log's %(thread)d).
std::int64_t threadId();
// True on the thread that started the process.
bool isMainThread();
// The local calendar time of a moment; false when the system cannot convert it.
bool localTime(std::time_t when, std::tm& out);
// A short pause between two tries of an exchange with a device that is not ready yet: 10 ms, and
// 50 ms on Windows, whose timer is coarser.
std::chrono::milliseconds retryPause();

// ---------------------------------------------------------------------------------------------
// Files.

// Where log records go: the standard error stream, or a file opened for appending (created when
// missing) that every write extends in one piece. Nothing is buffered.
class OutputFile {
 public:
  virtual ~OutputFile() = default;
  // Writes all of data, completing partial writes; 0, or the system's error number (errno values
  // on every system) of the write that failed.
  virtual int writeAll(std::string_view data) = 0;
};
// The standard error stream; never closed.
OutputFile& standardError();
// Opens path for appending; nothing when it cannot be opened (errorNumber then says why).
std::unique_ptr<OutputFile> openForAppend(const std::string& path, int& errorNumber);

// A file opened for reading, one piece after the other from its start.
class InputFile {
 public:
  // A regular file; a stream (a pipe or FIFO, or a character device that reads like a file); or
  // anything else (a socket, a block device).
  enum Kind { REGULAR, STREAM, OTHER };
  // What one read gave: size bytes (DATA), the end of the file, the system's error number
  // (FAILED), or a stop request that ended a wait for a stream's data (STOPPED).
  struct Piece {
    enum Outcome { DATA, END, FAILED, STOPPED } outcome = DATA;
    std::size_t size = 0;
    int error = 0;
  };
  virtual ~InputFile() = default;
  virtual Kind kind() const = 0;
  // REGULAR: the size the file claims now (a sparse file may claim any); 0 for the others.
  virtual std::uint64_t size() const = 0;
  // Reads up to size bytes (at least 1) into into, waiting for a stream's data.
  virtual Piece read(std::uint8_t* into, std::size_t size) = 0;
};
// A file being opened: the file, or why not. error: the system's error number (errno values on
// every system; EISDIR for a directory); stopped: a stop request ended the wait for a FIFO's
// writer; why (openSecretFile only): the file may not be used, and why.
struct OpenedFile {
  std::unique_ptr<InputFile> file;
  int error = 0;
  bool stopped = false;
  std::string why;
};
// Opens path for reading. stopRequested (may be null) is asked whenever a wait for a FIFO's
// writer or for a stream's data is broken (a signal) or has lasted a while (Windows): true ends
// the wait.
OpenedFile openForReading(const std::string& path, std::function<bool()> stopRequested);

// Writes all of data to an open descriptor (a file, a pipe, a terminal's master side): a short
// write is completed, a signal that breaks a write does not end it, and while a non-blocking
// descriptor is full it waits until it takes more. 0, or the system's error number of the write
// that failed (EPIPE: nobody reads the pipe any more). Windows: the C library's descriptors.
int writeAllTo(int descriptor, std::span<const std::uint8_t> data);
inline int writeAllTo(int descriptor, std::string_view data) {
  return writeAllTo(descriptor, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// A user as the system numbers them (a uid on POSIX).
using UserId = std::uint32_t;

// What a file or directory the program trusts must be: what it is, who may own it, which
// permission bits group and others may not have, and whether a symbolic link may stand in its
// name's place. On systems without POSIX owners and permission bits (Windows) only its kind and
// its existence are judged.
struct TrustRule {
  enum Kind { ANY, REGULAR_FILE, DIRECTORY };
  enum Owner { ANYONE, SELF, SELF_OR_ROOT };  // SELF: this process's effective user
  Kind kind = REGULAR_FILE;
  Owner owner = ANYONE;
  std::uint32_t forbidden = 0;  // POSIX permission bits it may not have (0022: nobody else may change it)
  std::uint32_t suggested = 0;  // the mode a refusal suggests ("chmod 640 it")
  bool followLink = true;       // false: a symbolic link in the name's place is refused
};
// A file's status as the system gives it.
struct FileStatus {
  TrustRule::Kind kind = TrustRule::ANY;  // REGULAR_FILE, DIRECTORY, or ANY for anything else
  bool link = false;                      // the name itself is a symbolic link
  UserId owner = 0;
  std::uint32_t mode = 0;  // the permission bits (07777)
};
// The first of a rule's demands a file fails, looked at in this order: the link, the kind, the
// owner, the permission bits.
struct TrustVerdict {
  enum Problem { NONE, LOOK_FAILED, SYMBOLIC_LINK, WRONG_KIND, OTHER_OWNER, FORBIDDEN_MODE };
  Problem problem = NONE;
  int error = 0;           // LOOK_FAILED: the system's error number
  std::uint32_t mode = 0;  // FORBIDDEN_MODE: the file's permission bits
};
TrustVerdict judgeFileStatus(const FileStatus& status, const TrustRule& rule, UserId self);
// The verdict as one sentence about subject ("/path", "the TLS certificate /path"): "... is a
// symbolic link (name the file itself)", "... is not a regular file", "... is not a directory",
// "... belongs to another user", "... can be changed by group or others (chmod 644 it)", "... can
// be used by group or others (chmod 600 it)", "... can be read by others (chmod 640 it)"; the
// system's reason for LOOK_FAILED; empty for NONE.
std::string trustProblemText(const TrustVerdict& verdict, const TrustRule& rule, const std::string& subject);
// The verdict on what path names now. A directory is judged on the directory opened; a file on the
// status of the name (of what a link there points to, when the rule follows links).
TrustVerdict judgeFile(const std::string& path, const TrustRule& rule);
// Opens path for reading, never waiting (a FIFO in the file's place is refused), and judges the
// file opened, not whatever the name leads to a moment later. A refusal sets why
// (trustProblemText about subject); a failed open sets error.
OpenedFile openTrustedFile(const std::string& path, const TrustRule& rule, const std::string& subject);

// Opens a small file that holds a secret, when nobody but those meant to can change or read it.
// OwnerOnly: no permission bit for group or others (a user's own file of secrets). GroupRead:
// the group may read it (a service's secret shared with the group of users it serves), nothing
// more. A refusal sets why ("/path is readable by others (chmod 600 it)"). On systems without
// POSIX permission bits the file is opened as it is.
// SecretOwner::Anyone: whoever owns the file (a program reading a service's secret).
// SecretOwner::SelfOrRoot: the file is this process's effective user's or root's, and path names
// it, not a symbolic link to it (a service reading a secret it trusts, which nobody else may have
// planted): why says which of the two it is not.
enum class SecretAccess { OwnerOnly, GroupRead };
enum class SecretOwner { Anyone, SelfOrRoot };
OpenedFile openSecretFile(const std::string& path, SecretAccess access, SecretOwner owner = SecretOwner::Anyone);

// Where a user's programs keep their state ($XDG_STATE_HOME, else ~/.local/state) and their
// settings ($XDG_CONFIG_HOME, else ~/.config); on Windows the local and the roaming application
// data. Nothing when the environment names no home.
std::optional<std::string> userStateDirectory();
std::optional<std::string> userConfigDirectory();

// The text of an error number (errno values on every system).
std::string errorText(int errorNumber);

// Makes directory and each missing level above it with mode (POSIX permission bits, the umask
// applied); levels that exist stay as they are. 0, or the system's error number.
int makeDirectories(const std::string& directory, std::uint32_t mode);

// How writePrivateFile makes a file: whole or not at all, through a file beside it that is put in
// place when it is complete.
struct PrivateFile {
  std::uint32_t mode = 0600;  // exactly, whatever the umask
  bool replace = true;        // false: a file already there stays (EEXIST), and a second writer
                              // starting at the same moment finds either nothing or a whole file
  std::string group;          // when the process may give the file this group: that group, and groupMode
  std::uint32_t groupMode = 0640;
  bool makeDirectory = false;  // the missing directories are made, for the user only
};
// What writing a private file came to: the step that failed with the system's error number. On
// Windows, whose files in the user's profile are kept private by their access lists, the modes and
// the group are not set.
struct PrivateFileWrite {
  enum Step { DONE, MAKE, WRITE, PLACE };  // MAKE: the directory or the file beside; PLACE: the rename or link
  Step failed = DONE;
  int error = 0;
  bool grouped = false;  // the file has the group and groupMode
};
PrivateFileWrite writePrivateFile(const std::string& path, std::string_view data, const PrivateFile& how);

// Why a file that holds this user's secrets cannot be trusted: it is not owned by the user, or
// group or others have any permission on it. Empty when it can be trusted, and on systems without
// such modes (Windows). The reason of a failed look ("No such file or directory") otherwise.
std::string privateFileProblem(const std::string& path);
// Replaces path's contents with data in one step (a file beside it, renamed over it), readable
// and writable by the user only; the directory is made (for the user only) when missing. 0, or
// the system's error number of the step that failed.
int replacePrivateFile(const std::string& path, std::string_view data);

// ---------------------------------------------------------------------------------------------
// Owners and locks: who owns a file, which user's process holds the far end of a connection on
// this host, and a lock that keeps processes from rewriting one file at the same time.

// The owner of the file at path (of what a symbolic link there points to). Nothing, with the
// reason in why, when the look fails or the system does not say (Windows: always).
std::optional<UserId> fileOwner(const std::string& path, std::string& why);

// One end of a TCP connection: the address as 16 bytes in network order (an IPv4 address in its
// IPv4-mapped form, ::ffff:a.b.c.d) and the port.
struct TcpEndpoint {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
};
// Whose process holds the server end of this process's connection from local to peer, when both
// ends are on this host (a loopback connection): the user of the process that accepted it, and so
// holds it and reads what is sent on it. Before the server accepts, the system names another user
// (the listening socket's, or the superuser's on older kernels): that is NOT_ACCEPTED, to be asked
// again. On Linux, /proc/net/tcp and tcp6: the entry whose local address is peer and whose remote
// address is local, its uid column once its inode column is set (the socket was accepted).
struct PeerOwner {
  enum Outcome {
    KNOWN,         // uid: the user of the process holding the server end
    NOT_ACCEPTED,  // the server end exists but was not accepted yet: ask again shortly
    NOT_FOUND,     // no server end of this connection on this host (why)
    UNSUPPORTED,   // this system does not tell (why): Windows, a system without /proc/net/tcp
  };
  Outcome outcome = UNSUPPORTED;
  UserId uid = 0;
  std::string why;
};
PeerOwner tcpPeerOwner(const TcpEndpoint& local, const TcpEndpoint& peer);

// An exclusive lock on a file, held while the object lives: flock(2) on POSIX, LockFileEx on
// Windows. Each lock has a descriptor of its own, so that two threads of one process exclude each
// other as two processes do.
class FileLock {
 public:
  virtual ~FileLock() = default;
};
// Locks path, made (readable and writable by the user only, its missing directories for the user
// only) when absent, waiting up to wait while another holds it. Nothing, with the system's error
// number (ETIMEDOUT when the wait ran out), when it cannot.
std::unique_ptr<FileLock> lockFile(const std::string& path, std::chrono::milliseconds wait, int& errorNumber);

// ---------------------------------------------------------------------------------------------
// Digests the system's own crypto library computes.

// The MD5 digest of data; nothing when the library refuses it (a FIPS-only configuration).
std::optional<std::array<std::uint8_t, 16>> md5(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------------------------
// The console and the stop signals.

// Sets the standard streams up for the tool's output: written byte for byte (no line-end
// translation), and a closed pipe makes a write fail instead of ending the process.
void prepareConsole();

// The ways a user or a service manager asks the process to stop.
enum class StopRequest : int {
  NONE = 0,
  INTERRUPT,  // SIGINT; on Windows the console's Ctrl-C and Ctrl-Break
  TERMINATE,  // SIGTERM; on Windows the console window closed, a log-off or shut-down
  HANGUP,     // SIGHUP (no Windows counterpart)
};
// While a capture lives, the first stop request of each kind only calls onStop (from a signal
// handler or the system's console thread: it must do nothing but store to a lock-free atomic);
// a second request of the same kind has the system's default effect, ending the process. What
// was in force before comes back when the capture ends.
class StopCapture {
 public:
  virtual ~StopCapture() = default;
};
std::unique_ptr<StopCapture> captureStopRequests(void (*onStop)(StopRequest));
// The status a shell gives a process ended by the request (128 + the signal number on POSIX).
int stopExitStatus(StopRequest request);
// The name a record gives the request's signal, the same on every system.
inline std::string stopSignalName(StopRequest request) {
  switch (request) {
    case StopRequest::TERMINATE:
      return "SIGTERM";
    case StopRequest::HANGUP:
      return "SIGHUP";
    default:
      return "SIGINT";
  }
}
// Runs start with the stop requests kept away from the threads it starts (they stay the main
// thread's), then lets them through again on the calling thread.
void startWithoutStopRequests(const std::function<void()>& start);

}  // namespace kvo::platform

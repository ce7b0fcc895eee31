// Files on Windows: the log's destinations, written with WriteFile in one piece, and files opened
// for reading. Errors are reported as the C library's errno values, the numbers the rest
// of the tool knows on every system.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

// The C library's own translation for the errors files give (what _dosmaperr does), so that
// messages read as they do on other systems ("No such file or directory").
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_INVALID_NAME:
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    case ERROR_CRC:
    case ERROR_READ_FAULT:
    case ERROR_WRITE_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_DEVICE_NOT_CONNECTED:
      return EIO;
    default:
      return EINVAL;
  }
}

// UTF-8 (the tool's text) to the wide characters Windows names files with; empty when the text
// is not UTF-8.
std::wstring wide(const std::string& text) {
  if (text.empty() || text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

// A name Windows cannot open (not UTF-8, or with a NUL in it) fails as a missing file would.
bool nameFits(const std::wstring& name) { return !name.empty() && name.find(L'\0') == std::wstring::npos; }

// One attempt: a partial write is completed, an error drops the rest. 0, or the errno value of
// the failed write.
int writeAllToHandle(HANDLE handle, std::string_view data) {
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return EBADF;
  while (!data.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(handle, data.data(), chunk, &written, nullptr)) return errnoOf(::GetLastError());
    if (written == 0) return ENOSPC;
    data.remove_prefix(written);
  }
  return 0;
}

class StandardError final : public OutputFile {
 public:
  // Looked up at each write: a program may change its standard handles while it runs.
  int writeAll(std::string_view data) override { return writeAllToHandle(::GetStdHandle(STD_ERROR_HANDLE), data); }
};

class AppendedFile final : public OutputFile {
 public:
  explicit AppendedFile(HANDLE handle) : _handle(handle) {}
  ~AppendedFile() override { ::CloseHandle(_handle); }
  AppendedFile(const AppendedFile&) = delete;
  AppendedFile& operator=(const AppendedFile&) = delete;
  int writeAll(std::string_view data) override { return writeAllToHandle(_handle, data); }

 private:
  HANDLE _handle;
};

// Opening a directory fails with "access denied"; the reason a user can act on is that it is one.
int openError(const std::wstring& name) {
  const DWORD error = ::GetLastError();
  const DWORD attributes = ::GetFileAttributesW(name.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return EISDIR;
  return errnoOf(error);
}

// How long one wait for a pipe's data lasts before the stop request is looked at again.
constexpr DWORD STOP_CHECK_MS = 50;

// A file opened for overlapped reads, each waited for in steps so that a stop request ends a wait
// for a pipe's writer. Closed with the object.
class HandleInput final : public InputFile {
 public:
  HandleInput(HANDLE file, HANDLE event, Kind kind, std::uint64_t size, std::function<bool()> stopRequested)
      : _file(file), _event(event), _kind(kind), _size(size), _stopRequested(std::move(stopRequested)) {}
  ~HandleInput() override {
    ::CloseHandle(_event);
    ::CloseHandle(_file);
  }
  HandleInput(const HandleInput&) = delete;
  HandleInput& operator=(const HandleInput&) = delete;

  Kind kind() const override { return _kind; }
  std::uint64_t size() const override { return _size; }

  Piece read(std::uint8_t* into, std::size_t size) override {
    OVERLAPPED overlapped{};
    overlapped.Offset = static_cast<DWORD>(_offset);  // ignored by pipes
    overlapped.OffsetHigh = static_cast<DWORD>(_offset >> 32);
    overlapped.hEvent = _event;
    const auto want = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    DWORD got = 0;
    if (::ReadFile(_file, into, want, nullptr, &overlapped)) {
      ::GetOverlappedResult(_file, &overlapped, &got, TRUE);
      return delivered(got);
    }
    DWORD code = ::GetLastError();
    if (code == ERROR_IO_PENDING) {
      if (waitStopped(overlapped)) return {Piece::STOPPED, 0, 0};
      // Waits for the end of the read even if the wait above failed: the buffer is the caller's.
      if (::GetOverlappedResult(_file, &overlapped, &got, TRUE)) return delivered(got);
      code = ::GetLastError();
    }
    // The writer closed its end, or the offset passed the end of a file.
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return {Piece::END, 0, 0};
    return {Piece::FAILED, 0, errnoOf(code)};
  }

 private:
  // Waits for the read in steps; true when a stop request ended it (the read is cancelled, and
  // the buffer is the caller's again).
  bool waitStopped(OVERLAPPED& overlapped) {
    while (::WaitForSingleObject(_event, STOP_CHECK_MS) == WAIT_TIMEOUT) {
      if (_stopRequested && _stopRequested()) {
        DWORD ignored = 0;
        ::CancelIoEx(_file, &overlapped);
        ::GetOverlappedResult(_file, &overlapped, &ignored, TRUE);
        return true;
      }
    }
    return false;
  }

  Piece delivered(DWORD got) {
    _offset += got;
    return got == 0 ? Piece{Piece::END, 0, 0} : Piece{Piece::DATA, got, 0};
  }

  HANDLE _file;
  HANDLE _event;
  Kind _kind;
  std::uint64_t _size;
  std::function<bool()> _stopRequested;
  std::uint64_t _offset = 0;
};

}  // namespace

OutputFile& standardError() {
  // Never destroyed: a thread that logs while the process ends still finds it.
  static StandardError* stream = new StandardError();
  return *stream;
}

std::unique_ptr<OutputFile> openForAppend(const std::string& path, int& errorNumber) {
  const std::wstring name = wide(path);
  if (!nameFits(name)) {
    errorNumber = ENOENT;
    return nullptr;
  }
  // Append access only: the system puts every write at the end of the file as one piece, even
  // with another process appending to it.
  const HANDLE handle = ::CreateFileW(name.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errorNumber = openError(name);
    return nullptr;
  }
  return std::make_unique<AppendedFile>(handle);
}

std::string errorText(int errorNumber) { return std::strerror(errorNumber); }

OpenedFile openForReading(const std::string& path, std::function<bool()> stopRequested) {
  const std::wstring name = wide(path);
  if (!nameFits(name)) return {nullptr, ENOENT, false, {}};
  const HANDLE file = ::CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {nullptr, openError(name), false, {}};
  const auto fail = [&](DWORD code) {
    ::CloseHandle(file);
    return OpenedFile{nullptr, errnoOf(code), false, {}};
  };
  std::uint64_t size = 0;
  InputFile::Kind kind = InputFile::OTHER;
  switch (::GetFileType(file)) {
    case FILE_TYPE_DISK: {
      LARGE_INTEGER claimed{};
      if (!::GetFileSizeEx(file, &claimed)) return fail(::GetLastError());
      size = static_cast<std::uint64_t>(std::max<LONGLONG>(claimed.QuadPart, 0));
      kind = InputFile::REGULAR;
      break;
    }
    case FILE_TYPE_PIPE:
    case FILE_TYPE_CHAR:
      kind = InputFile::STREAM;
      break;
    default:
      break;
  }
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return fail(::GetLastError());
  return {std::make_unique<HandleInput>(file, event, kind, size, stopRequested), 0, false, {}};
}

// Access here is the file system's access control lists, not permission bits: opened as it is.
OpenedFile openSecretFile(const std::string& path, SecretAccess, SecretOwner) { return openForReading(path, nullptr); }

// Only the kind is judged: owners and access are the access control lists' concern.
OpenedFile openTrustedFile(const std::string& path, const TrustRule& rule, const std::string& subject) {
  OpenedFile opened = openForReading(path, nullptr);
  if (opened.file && rule.kind == TrustRule::REGULAR_FILE && opened.file->kind() != InputFile::REGULAR) {
    return {nullptr, 0, false, trustProblemText({TrustVerdict::WRONG_KIND, 0, 0}, rule, subject)};
  }
  return opened;
}

TrustVerdict judgeFile(const std::string& path, const TrustRule& rule) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return {TrustVerdict::LOOK_FAILED, errnoOf(::GetLastError()), 0};
  const bool directory = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  const bool fits = rule.kind == TrustRule::ANY || (rule.kind == TrustRule::DIRECTORY) == directory;
  return fits ? TrustVerdict{} : TrustVerdict{TrustVerdict::WRONG_KIND, 0, 0};
}

int writeAllTo(int descriptor, std::span<const std::uint8_t> data) {
  const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(descriptor));
  return writeAllToHandle(handle, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

namespace {

std::optional<std::string> environmentDirectory(const char* variable) {
  const char* named = std::getenv(variable);
  if (!named || !named[0]) return std::nullopt;
  return std::string(named);
}

}  // namespace

std::optional<std::string> userStateDirectory() { return environmentDirectory("LOCALAPPDATA"); }
std::optional<std::string> userConfigDirectory() { return environmentDirectory("APPDATA"); }

// Windows keeps files in the user's profile private by its access lists: nothing to judge here.
std::string privateFileProblem(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return errorText(errnoOf(GetLastError()));
  return {};
}

int makeDirectories(const std::string& directory, std::uint32_t) {
  for (std::size_t at = 1; at <= directory.size(); ++at) {
    if (at != directory.size() && directory[at] != '/' && directory[at] != '\\') continue;
    const std::string level = directory.substr(0, at);
    if (level.size() == 2 && level[1] == ':') continue;  // a drive
    if (!CreateDirectoryA(level.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return errnoOf(GetLastError());
    }
  }
  return 0;
}

PrivateFileWrite writePrivateFile(const std::string& path, std::string_view data, const PrivateFile& how) {
  PrivateFileWrite result;
  const auto failed = [&](PrivateFileWrite::Step step, int error) {
    result.failed = step;
    result.error = error;
    return result;
  };
  const auto slash = path.find_last_of("/\\");
  if (how.makeDirectory && slash != std::string::npos && slash > 0) {
    if (const int error = makeDirectories(path.substr(0, slash), 0700)) return failed(PrivateFileWrite::MAKE, error);
  }
  const std::string temporary = path + ".new";
  const HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed(PrivateFileWrite::MAKE, errnoOf(GetLastError()));
  int error = writeAllToHandle(file, data);
  if (!FlushFileBuffers(file) && error == 0) error = errnoOf(GetLastError());
  CloseHandle(file);
  if (error != 0) {
    DeleteFileA(temporary.c_str());
    return failed(PrivateFileWrite::WRITE, error);
  }
  // Without MOVEFILE_REPLACE_EXISTING a file already there stays, and the move fails.
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (how.replace ? MOVEFILE_REPLACE_EXISTING : 0);
  if (!MoveFileExA(temporary.c_str(), path.c_str(), flags)) {
    error = errnoOf(GetLastError());
    DeleteFileA(temporary.c_str());
    return failed(PrivateFileWrite::PLACE, error);
  }
  return result;
}

int replacePrivateFile(const std::string& path, std::string_view data) {
  PrivateFile how;
  how.makeDirectory = true;
  return writePrivateFile(path, data, how).error;
}

}  // namespace kvo::platform

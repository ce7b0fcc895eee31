// Image files as operators hand them over: regular files, named FIFOs and a shell's <(...), files
// too large for the adapter (a sparse file that claims 64 GiB, a pipe without end) and files that
// cannot be used, each refused with a record that says why, before anything is written.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stop_token>
#include <system_error>
#include <thread>

#include "support/console_text.hpp"
#include "support/package_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using std::chrono::seconds;

const std::string PLAIN_LOG = "%(levelname)s %(message)s";
const std::string OPEN = step("Openning port", "OK");
const std::string CLOSE = step("Close port", "OK");
const std::string WAIT_FIRST_TRY = running("Waiting for update") + running("Waiting for update[*  ]") + "\n";
const std::string APP_LABEL = "\t\tAPP VERSION: \t\t";
const std::string BOOT_LABEL = "\t\tBOOTLOADER VERSION: \t\t";
constexpr std::uint64_t SIXTEEN_MIB = 16 * 1024 * 1024;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// Capacity of a pipe set to its smallest size (one page).
int smallPipeCapacity(int fd) {
  ::fcntl(fd, F_SETPIPE_SZ, 4096);
  return ::fcntl(fd, F_GETPIPE_SZ);
}

int smallPipeCapacity() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  const int capacity = smallPipeCapacity(fds[0]);
  ::close(fds[0]);
  ::close(fds[1]);
  return capacity;
}

// A named FIFO that a thread fills with bytes and then closes, so that its reader sees the end.
// The feeder holds the FIFO open for reading as well: the tool's open never waits for a writer,
// and bytes written before the tool opens it stay in the pipe. The pipe is one page small and the
// bytes more than that, so the writer finishes only after the tool has read from the FIFO; its
// close then is the end of the image. A feeder whose reader went away (the tool refused the image)
// waits on the FIFO until the destructor wakes it.
class FifoFeeder {
 public:
  FifoFeeder(std::string path, Bytes bytes) : _path(std::move(path)), _bytes(std::move(bytes)) {
    if (::mkfifo(_path.c_str(), 0600) != 0) fail("mkfifo");
    _fd = ::open(_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (_fd < 0) fail("open FIFO");
    if (static_cast<std::size_t>(smallPipeCapacity(_fd)) >= _bytes.size()) {
      throw std::logic_error("the bytes must not fit the FIFO's pipe");
    }
    if (::pipe2(_wake, O_CLOEXEC) != 0) fail("pipe2");
    _writer = std::jthread([this](std::stop_token stop) { feed(stop); });
  }
  ~FifoFeeder() {
    _writer.request_stop();
    _writer.join();
    ::close(_wake[0]);
    ::close(_wake[1]);
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  const std::string& path() const { return _path; }

 private:
  void feed(const std::stop_token& stop) {
    std::stop_callback wake(stop, [this] {
      const char byte = 0;
      [[maybe_unused]] const ssize_t n = ::write(_wake[1], &byte, 1);
    });
    std::size_t done = 0;
    while (done < _bytes.size()) {
      pollfd fds[2] = {{_fd, POLLOUT, 0}, {_wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) break;
      if (fds[0].revents == 0) continue;
      const ssize_t n = ::write(_fd, _bytes.data() + done, _bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;
    }
    ::close(_fd);
  }

  std::string _path;
  Bytes _bytes;
  int _fd = -1;
  int _wake[2] = {-1, -1};
  std::jthread _writer;  // last: it stops before the members it uses go
};

// How the tool is given the image.
enum class Supply { RegularFile, NamedFifo, ProcessSubstitution };

const char* supplyName(Supply s) {
  switch (s) {
    case Supply::RegularFile:
      return "regular file";
    case Supply::NamedFifo:
      return "named FIFO";
    case Supply::ProcessSubstitution:
      return "bash <(cat FILE)";
  }
  return "?";
}

// Runs "kvo_open_thread COMMAND IMAGE -d DEVICE [extra]" with the bytes supplied as asked.
ProcResult runWithImage(const TempDir& dir, Supply supply, const std::string& command, const Bytes& bytes,
                        const std::string& device, std::vector<std::string> extra = {}) {
  const auto withImage = [&](const std::string& file) {
    std::vector<std::string> args{command, file, "-d", device};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  };
  switch (supply) {
    case Supply::RegularFile:
      return runTool(withImage(dir.write("image.bin", bytes)), seconds(30));
    case Supply::NamedFifo: {
      std::remove(dir.file("image.fifo").c_str());
      const FifoFeeder fifo(dir.file("image.fifo"), bytes);
      return runTool(withImage(fifo.path()), seconds(30));
    }
    case Supply::ProcessSubstitution: {
      // bash -c SCRIPT $0 $1 ...: the tool, the command, the file and the rest as positional
      // parameters, so that no name needs quoting inside the script.
      std::vector<std::string> argv{"/bin/bash", "-c", "\"$0\" \"$1\" <(cat \"$2\") \"${@:3}\"", toolPath()};
      const std::vector<std::string> args = withImage(dir.write("source.bin", bytes));
      argv.insert(argv.end(), args.begin(), args.end());
      return runProcess(argv, seconds(30));
    }
  }
  return {};
}

struct FlashDump {
  std::string head;  // "address=0x%08X length=%u"
  Bytes bytes;
};

FlashDump readDump(const TempDir& dir) {
  const Bytes raw = dir.read("flash.bin");
  const auto nl = std::find(raw.begin(), raw.end(), '\n');
  if (nl == raw.end()) return {std::string(raw.begin(), raw.end()), {}};
  return {std::string(raw.begin(), nl), Bytes(nl + 1, raw.end())};
}

std::string dumpHeadFor(std::uint32_t address, std::size_t length) {
  char text[64];
  std::snprintf(text, sizeof text, "address=0x%08X length=%zu", address, length);
  return text;
}

// The emulator's default window: 0x40000 up to 0x80000, pages of 0x2000.
std::uint32_t windowTopAddress(std::size_t size) {
  return 0x80000 - ((static_cast<std::uint32_t>(size) + 0x1FFF) & ~0x1FFFU);
}

// The name as the tool shows it: absolute and normalised.
std::string shownName(const std::string& path) {
  return std::filesystem::absolute(path).lexically_normal().string();
}

class ImageFileTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> emuArgs(std::vector<std::string> extra) const {
    extra.insert(extra.end(), {"--flash-dump", dir.file("flash.bin"), "--restart-ms", "0"});
    return extra;
  }
};

// A pipe is as good as a file: the same console text, the same bytes in the flash. The images are
// larger than a pipe's page, so the tool reads them in several parts.
TEST_F(ImageFileTest, ImagesFromPipesAreWrittenLikeImagesFromFiles) {
  const std::size_t size = 3 * static_cast<std::size_t>(smallPipeCapacity()) + 17;
  const Bytes image = patternImage(size, 11);
  PackageSpec wanted;
  wanted.image = patternImage(size, 12);
  wanted.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  const WrittenPackage package = writePackage(wanted);
  const Bytes inner(package.file.begin() + static_cast<long>(package.inner_offset), package.file.end());

  struct Case {
    Supply supply;
    const char* command;
    const Bytes& file;
    const Bytes& flashed;  // what must land at the top of the window
    std::string label, oldVersion, newVersion;
  };
  const Case cases[] = {
      {Supply::RegularFile, "update", image, image, APP_LABEL, "01020304", "01020305"},
      {Supply::NamedFifo, "update", image, image, APP_LABEL, "01020304", "01020305"},
      {Supply::ProcessSubstitution, "update", image, image, APP_LABEL, "01020304", "01020305"},
      {Supply::NamedFifo, "bootloader", package.file, inner, BOOT_LABEL, "02030003", "02030004"},
      {Supply::ProcessSubstitution, "bootloader", package.file, inner, BOOT_LABEL, "02030003", "02030004"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " from a " + supplyName(c.supply));
    std::remove(dir.file("flash.bin").c_str());
    PtyAdapter adapter(emuArgs({}));
    const ProcResult r = runWithImage(dir, c.supply, c.command, c.file, adapter.device());
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, OPEN + c.label + c.oldVersion + "\n" + transferLines(c.flashed.size()) +
                         step("Soft update reset", "OK") + WAIT_FIRST_TRY + c.label + c.newVersion + "\n" +
                         step("UPDATE", "OK") + CLOSE);
    ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
    const FlashDump dump = readDump(dir);
    EXPECT_EQ(dump.head, dumpHeadFor(windowTopAddress(c.flashed.size()), c.flashed.size()));
    EXPECT_EQ(dump.bytes, c.flashed);
  }
}

// An image the adapter cannot take is refused before any chunk is written, whatever its source,
// with its size and the window (or the limit without one) in an ERROR record. A regular file is
// judged by its size alone, so a sparse file that claims 64 GiB is refused at once; a pipe is read
// only one byte past the limit.
TEST_F(ImageFileTest, ImagesTooLargeForTheAdapterAreRefusedBeforeAnyWrite) {
  constexpr std::uint64_t SPARSE_SIZE = std::uint64_t{64} << 30;
  const std::string sparse = dir.file("sparse.bin");
  {
    const int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const int rc = ::ftruncate(fd, static_cast<off_t>(SPARSE_SIZE));
    const int error = errno;
    ::close(fd);
    if (rc != 0) GTEST_SKIP() << "the file system takes no 64 GiB sparse file: " << std::strerror(error);
  }
  const std::size_t pipeExtra = 2 * static_cast<std::size_t>(smallPipeCapacity());
  PackageSpec wanted;
  wanted.image = patternImage(3000, 13);
  wanted.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  const WrittenPackage package = writePackage(wanted);
  const std::size_t innerSize = package.file.size() - package.inner_offset;

  const std::string window = " does not fit the image window from 0x00040000 to 0x00080000 (262144 bytes)";
  const std::string smallWindow = " does not fit the image window from 0x0007F000 to 0x00080000 (4096 bytes)";
  const std::string noWindow = " exceeds the limit of 16 MiB (16777216 bytes) for an adapter without an image window";
  const std::vector<std::string> noWindowEmu{"--record-length", "29"};
  const std::vector<std::string> smallWindowEmu{"--image-min", "0x7F000"};
  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> emu;
    Supply supply;
    Bytes bytes;       // the image (not for the sparse file)
    bool sparseFile;   // the 64 GiB sparse file instead
    std::string record;
  };
  const Case cases[] = {
      {"sparse 64 GiB file, window", "update", {}, Supply::RegularFile, {}, true,
       "Image of 68719476736 bytes, 68719476736 bytes in whole pages of 8192 bytes," + window},
      {"sparse 64 GiB file, no window", "update", noWindowEmu, Supply::RegularFile, {}, true,
       "Image of 68719476736 bytes" + noWindow},
      {"file one byte larger than the window", "update", {}, Supply::RegularFile, patternImage(0x40001), false,
       "Image of 262145 bytes, 270336 bytes in whole pages of 8192 bytes," + window},
      {"file that fits the window only before page alignment", "update", smallWindowEmu, Supply::RegularFile,
       patternImage(100), false, "Image of 100 bytes, 8192 bytes in whole pages of 8192 bytes," + smallWindow},
      {"pipe past the window", "update", {}, Supply::NamedFifo, patternImage(0x40000 + pipeExtra), false,
       "Image of more than 262144 bytes" + window},
      {"pipe past 16 MiB, no window", "update", noWindowEmu, Supply::NamedFifo,
       patternImage(SIXTEEN_MIB + pipeExtra), false, "Image of more than 16777216 bytes" + noWindow},
      {"package whose inner part passes the window", "bootloader", smallWindowEmu, Supply::RegularFile, package.file,
       false,
       "Image of " + std::to_string(innerSize) + " bytes, " + std::to_string((innerSize + 0x1FFF) & ~std::size_t{0x1FFF}) +
           " bytes in whole pages of 8192 bytes," + smallWindow},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(dir.file("flash.bin").c_str());
    PtyAdapter adapter(emuArgs(c.emu));
    const auto started = std::chrono::steady_clock::now();
    // Refused at once: reading 64 GiB, or a pipe to its end, would take far longer.
    const ProcResult r = c.sparseFile
                             ? runTool({c.command, sparse, "-d", adapter.device(), "-dbgf", PLAIN_LOG}, seconds(10))
                             : runWithImage(dir, c.supply, c.command, c.bytes, adapter.device(), {"-dbgf", PLAIN_LOG});
    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - started).count(), 10);
    EXPECT_EQ(r.status, 255);
    const std::string label = std::string(c.command) == "update" ? APP_LABEL + "01020304\n" : BOOT_LABEL + "02030003\n";
    EXPECT_EQ(r.out, OPEN + label + step("Openning file", "OK"));
    EXPECT_EQ(r.err, "ERROR " + c.record + "\nCRITICAL The file size is too large\n");
    ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
    EXPECT_EQ(readDump(dir).head, "address=0x00000000 length=0");
  }
}

// A pipe shows that it held nothing only once it is read: the empty image is refused then, before
// any chunk or install request goes out.
TEST_F(ImageFileTest, EmptyImageFromAPipeIsRefusedBeforeAnyWrite) {
  // (The FIFO feeder needs more bytes than its pipe holds; a shell's <(...) gives an empty pipe.)
  for (const char* command : {"update", "se"}) {
    SCOPED_TRACE(command);
    std::remove(dir.file("requests.log").c_str());
    PtyAdapter adapter(emuArgs({"--log-requests", dir.file("requests.log")}));
    const ProcResult r =
        runWithImage(dir, Supply::ProcessSubstitution, command, Bytes{}, adapter.device(), {"-dbgf", PLAIN_LOG});
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 255);
    const bool update = std::string(command) == "update";
    EXPECT_EQ(r.out, OPEN + (update ? APP_LABEL + "01020304\n" : "\t\tSE VERSION: \t\t00050001\n"));
    // The pipe's name (/dev/fd/N) is the shell's.
    EXPECT_TRUE(r.err.starts_with("CRITICAL Image file '/dev/fd/") && r.err.ends_with("' is empty (0 bytes)\n"))
        << r.err;
    ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
    // The reset, the reads and se's soft reset; no flash write, no install trigger.
    const Bytes log = dir.read("requests.log");
    const std::string requests(log.begin(), log.end());
    for (const char* trigger : {"spinel 81 03 82 78", "spinel 81 03 84 78", "spinel 81 03 88 78"}) {
      EXPECT_EQ(requests.find(trigger), std::string::npos) << requests;
    }
  }
}

// Each refusal names what failed in an ERROR record just before the record operators know.
TEST_F(ImageFileTest, RefusalsSayWhatFailed) {
  std::filesystem::create_directory(dir.file("a_directory"));
  PackageSpec wanted;
  wanted.image = patternImage(500, 5);
  Bytes damaged = writePackage(wanted).file;
  damaged.back() ^= 0x01;
  const std::string damagedPackage = dir.write("damaged.pkkvo", damaged);
  const std::string shortPackage = dir.write("short.pkkvo", patternImage(10));
  const std::string image = dir.write("image.bin", patternImage(500));
  const std::string appHead = OPEN + APP_LABEL + "01020304\n";
  const std::string bootHead = OPEN + BOOT_LABEL + "02030003\n";

  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> emu;
    std::string file;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {"a directory", "update", {}, dir.file("a_directory"), appHead,
       "ERROR Cannot read image file '" + shownName(dir.file("a_directory")) +
           "': Is a directory\nCRITICAL Invalid open file\n"},
      {"a missing file", "update", {}, dir.file("no-such.bin"), appHead,
       "ERROR Cannot read image file '" + shownName(dir.file("no-such.bin")) +
           "': No such file or directory\nCRITICAL Invalid open file\n"},
      {"a package with a wrong checksum", "bootloader", {}, damagedPackage, bootHead,
       "ERROR Cannot decode package '" + shownName(damagedPackage) +
           "': The checksum of the decoded data does not match.\nCRITICAL Invalid pkkvo file\n"},
      {"a package too short for its header", "bootloader", {}, shortPackage, bootHead,
       "ERROR Cannot decode package '" + shownName(shortPackage) +
           "': The data to decode is too small.\nCRITICAL Invalid pkkvo file\n"},
      // 500 bytes in 6 chunks from 0x7E000; the third is refused. Its result record starts a line
      // of its own after the progress bar.
      {"a refused chunk", "update", {"--fail-write", "3"}, image,
       appHead + step("Openning file", "OK") + progress("Writing data", 0) + progress("Writing data", 96 * 100.0 / 500) +
           progress("Writing data", 192 * 100.0 / 500) +
           "\nstatus: 11 (STATUS_LAST_STATUS) raw: 81 06 00 01 key: 0 payload: status_setProp: 1\n",
       "ERROR Chunk 3 of 6 at 0x0007E0C0 refused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PtyAdapter adapter(emuArgs(c.emu));
    const ProcResult r = runTool({c.command, c.file, "-d", adapter.device(), "-dbgf", PLAIN_LOG}, seconds(10));
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
}  // namespace kvo::test

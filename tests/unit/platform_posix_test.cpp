// The platform's POSIX definitions where they carry logic of their own: trusted files judged on
// real files (modes, links, directories, a FIFO in a file's place), private files written whole
// with exact modes, the write of all bytes through a pipe that takes them piecemeal, and the one
// set-up of a local line, which locks the device before it changes any setting.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/serial_port.hpp>

#include "common/kvo_platform.hpp"
#include "common/kvo_platform/serial_line.hpp"
#include "support/pty_pair.hpp"
#include "support/temp_dir.hpp"

namespace kvo::platform {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint32_t>(st.st_mode & 07777) : 0xFFFF;
}

// A file or directory made for one case.
std::string make(const TempDir& dir, const std::string& kind, std::uint32_t mode) {
  const std::string path = dir.file(kind);
  if (kind == "directory") {
    fs::create_directory(path);
  } else if (kind == "fifo") {
    ::mkfifo(path.c_str(), 0600);
  } else if (kind == "link") {
    std::ofstream(dir.file("target")) << "pem";
    ::chmod(dir.file("target").c_str(), 0644);
    fs::create_symlink(dir.file("target"), path);
    return path;
  } else if (kind != "missing") {
    std::ofstream(path) << "pem";
  }
  if (kind != "missing") ::chmod(path.c_str(), static_cast<mode_t>(mode));
  return path;
}

// Files of the user's own judged on the system's status: the pure judgement's table
// (platform_test) holds the owners this process cannot make.
TEST(PlatformPosixTrust, RealFilesJudgedOnWhatTheNameIs) {
  const TrustRule certificate{TrustRule::REGULAR_FILE, TrustRule::SELF_OR_ROOT, 0022, 0644, false};
  const TrustRule directory{TrustRule::DIRECTORY, TrustRule::SELF_OR_ROOT, 0022, 0755, true};
  struct Case {
    const char* kind;
    std::uint32_t mode;
    TrustRule rule;
    std::string why;  // after "P"; empty: trusted
  };
  const Case cases[] = {
      {"file", 0644, certificate, ""},
      {"file", 0664, certificate, " can be changed by group or others (chmod 644 it)"},
      {"link", 0, certificate, " is a symbolic link (name the file itself)"},
      // Opened without waiting for a writer, and refused.
      {"fifo", 0600, certificate, " is not a regular file"},
      {"directory", 0755, certificate, " is not a regular file"},
      {"directory", 0755, directory, ""},
      {"directory", 0775, directory, " can be changed by group or others (chmod 755 it)"},
      {"file", 0755, directory, " is not a directory"},
      {"missing", 0, directory, "No such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = make(dir, c.kind, c.mode);
    SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.mode));
    const std::string why = c.why.empty() || c.why[0] != ' ' ? c.why : "P" + c.why;
    EXPECT_EQ(trustProblemText(judgeFile(path, c.rule), c.rule, "P"), why);
    if (c.rule.kind != TrustRule::REGULAR_FILE) continue;
    const OpenedFile opened = openTrustedFile(path, c.rule, "P");
    EXPECT_EQ(opened.why, why);
    EXPECT_EQ(opened.file != nullptr, why.empty());
  }
}

// What the known bridges' file is judged by: the user's own, nothing for anyone else.
TEST(PlatformPosixTrust, PrivateFileProblemNamesTheMode) {
  TempDir dir;
  const std::string path = make(dir, "file", 0640);
  EXPECT_EQ(privateFileProblem(path), "its mode is 0640, not 0600");
  ::chmod(path.c_str(), 0600);
  EXPECT_EQ(privateFileProblem(path), "");
  EXPECT_EQ(privateFileProblem(dir.file("missing")), "No such file or directory");
}

// Whatever the umask, the mode asked for; a file already there stays unless replaced; nothing of
// the write is left beside it.
TEST(PlatformPosixPrivateFile, WrittenWholeWithTheModeAskedFor) {
  struct Case {
    const char* name;
    bool existing;
    bool replace;
    std::uint32_t mode;
    mode_t umask;
    PrivateFileWrite::Step failed;
    std::string content;  // afterwards
  };
  const Case cases[] = {
      {"new, the user's alone", false, false, 0600, 0, PrivateFileWrite::DONE, "new"},
      {"new, readable by all", false, false, 0644, 0077, PrivateFileWrite::DONE, "new"},
      {"kept", true, false, 0600, 022, PrivateFileWrite::PLACE, "old"},
      {"replaced", true, true, 0600, 022, PrivateFileWrite::DONE, "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("state/secret");
    if (c.existing) {
      fs::create_directory(dir.file("state"));
      std::ofstream(path) << "old";
      ::chmod(path.c_str(), 0600);
    }
    PrivateFile how;
    how.mode = c.mode;
    how.replace = c.replace;
    how.makeDirectory = true;
    const mode_t before = ::umask(c.umask);
    const PrivateFileWrite written = writePrivateFile(path, "new", how);
    ::umask(before);
    EXPECT_EQ(written.failed, c.failed);
    EXPECT_EQ(written.error, c.failed == PrivateFileWrite::DONE ? 0 : EEXIST);
    EXPECT_EQ(contentOf(path), c.content);
    EXPECT_EQ(modeOf(path), c.failed == PrivateFileWrite::DONE ? c.mode : 0600);
    if (!c.existing) {
      EXPECT_EQ(modeOf(dir.file("state")), 0700u & ~static_cast<std::uint32_t>(c.umask));
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.file("state"))) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"secret"});
  }
}

// The group is given when the process may give it, and then its mode; otherwise the file stays
// the user's alone.
TEST(PlatformPosixPrivateFile, GroupOnlyWhenItCanBeGiven) {
  const group* own = ::getgrgid(::getegid());
  ASSERT_NE(own, nullptr);
  struct Case {
    std::string group;
    bool grouped;
    std::uint32_t mode;
  };
  const Case cases[] = {{own->gr_name, true, 0640}, {"kvo-no-such-group", false, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.group);
    TempDir dir;
    PrivateFile how;
    how.group = c.group;
    const PrivateFileWrite written = writePrivateFile(dir.file("token"), "x", how);
    EXPECT_EQ(written.failed, PrivateFileWrite::DONE);
    EXPECT_EQ(written.grouped, c.grouped);
    EXPECT_EQ(modeOf(dir.file("token")), c.mode);
  }
}

// A non-blocking pipe that holds less than the data takes it in short writes and refuses more
// while full: every byte arrives once and in order. A reader that stops ends the write with EPIPE.
TEST(PlatformPosixWrite, AllBytesThroughAPipeThatTakesThemPiecemeal) {
  prepareConsole();  // a closed pipe fails the write instead of ending the test
  struct Case {
    const char* name;
    std::size_t readerTakes;  // then closes its end
    int result;
  };
  const std::size_t total = 1 << 20;
  const Case cases[] = {{"read to the end", total, 0}, {"reader gives up", 10000, EPIPE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
    std::string data(total, '\0');
    for (std::size_t i = 0; i < total; ++i) data[i] = static_cast<char>(i % 251);
    std::string got;
    std::thread reader([&] {
      char chunk[1000];
      while (got.size() < c.readerTakes) {
        const ssize_t n = ::read(fds[0], chunk, std::min(sizeof chunk, c.readerTakes - got.size()));
        if (n <= 0) break;
        got.append(chunk, static_cast<std::size_t>(n));
      }
      ::close(fds[0]);
    });
    EXPECT_EQ(writeAllTo(fds[1], data), c.result);
    reader.join();
    ::close(fds[1]);
    EXPECT_EQ(got, data.substr(0, c.readerTakes));
  }
}

// The set-up locks the device before it makes it raw: a device another process holds keeps the
// settings its holder gave it. One nobody holds is set up, and its settings from before are saved.
TEST(PlatformPosixLine, SetUpLocksBeforeAnySetting) {
  struct Case {
    const char* name;
    bool held;
    LineSetUpResult::Step failed;
    bool canonicalAfter;
  };
  const Case cases[] = {
      {"held by another", true, LineSetUpResult::LOCK, true},
      {"free", false, LineSetUpResult::DONE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PtyPair pty;
    termios cooked{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &cooked), 0);
    cooked.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(::tcsetattr(pty.slave(), TCSANOW, &cooked), 0);
    const int holder = ::open(pty.device().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(holder, 0);
    if (c.held) {
      ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }

    boost::asio::io_context io;
    boost::asio::serial_port port(io);
    SavedLine saved;
    int beforeLock = 0;
    LineSetUp how;
    how.speed = 115200;
    how.saved = &saved;
    how.beforeLock = [&] { ++beforeLock; };
    const LineSetUpResult result = setUpLine(port, pty.device(), how);
    EXPECT_EQ(result.failed, c.failed);
    EXPECT_EQ(heldByAnother(result.error), c.held);
    EXPECT_EQ(beforeLock, 1);
    termios after{};
    ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
    EXPECT_EQ((after.c_lflag & ICANON) != 0, c.canonicalAfter);
    if (!c.held) {
      EXPECT_EQ(::cfgetospeed(&after), static_cast<speed_t>(B115200));
      restoreLine(port, saved);
      ASSERT_EQ(::tcgetattr(pty.slave(), &after), 0);
      EXPECT_NE(after.c_lflag & ICANON, 0u);
    }
    boost::system::error_code ignored;
    port.close(ignored);
    ::close(holder);
  }
}

}  // namespace
}  // namespace kvo::platform

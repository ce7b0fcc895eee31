// The platform seam's contract, the same on every system: the log's files, whole files and secret
// files read within a limit (the policy above the platform's input files), MD5, the process and
// the clock, the stop requests' statuses and names, the line speeds and the judgement of trusted
// files. Built and run for POSIX and for Windows (under Wine), so both definitions answer alike.
#include <gtest/gtest.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>

#include "common/kvo_platform.hpp"
#include "common/kvo_serialport.hpp"
#include "support/temp_dir.hpp"

namespace kvo::platform {
namespace {

using test::TempDir;

// Bytes that differ from one position to the next, so that a piece read at the wrong offset shows.
Bytes pattern(std::size_t n) {
  Bytes bytes(n);
  // 251 is not a power of two, so the pattern does not line up with buffers of such sizes: the
  // byte at 4096 is 4096 % 251 = 80, not 0, and a block read twice or skipped changes the content.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
  return bytes;
}

// The limit is inclusive: 10 bytes under a limit of 10 are read, 11 are refused. An empty file
// under a limit of 0 counts as read, with empty data, and not as a failure.
TEST(PlatformFiles, WholeFilesWithinTheLimit) {
  struct Case {
    const char* name;
    std::size_t size;
    std::uint64_t limit;
    FileRead::Outcome outcome;
  };
  const Case cases[] = {
      {"empty", 0, 0, FileRead::READ},
      {"at the limit", 10, 10, FileRead::READ},
      {"one byte past it", 11, 10, FileRead::TOO_LARGE},
      {"several reads' worth", 200000, 200000, FileRead::READ},
      {"far past it", 200000, 1000, FileRead::TOO_LARGE},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes content = pattern(c.size);
    // The case's name is also the file's name in the one shared directory, so the names have to
    // differ and be valid file names on each system.
    const FileRead read = readWholeFile(dir.write(c.name, content), c.limit);
    EXPECT_EQ(read.outcome, c.outcome);
    if (c.outcome == FileRead::READ) {
      EXPECT_EQ(read.data, content);
    } else {
      // A regular file is judged by its size before any of it is read.
      EXPECT_TRUE(read.data.empty());
      // The refusal still reports the file's real size, such as 11 against a limit of 10.
      EXPECT_EQ(read.size, std::optional<std::uint64_t>(c.size));
    }
  }
}

TEST(PlatformFiles, FailuresSayWhy) {
  TempDir dir;
  // The third case needs a directory that exists; without it the reason would be that of a missing
  // file.
  std::filesystem::create_directories(dir.file("sub"));
  struct Case {
    std::string path;
    const char* reason;
  };
  const Case cases[] = {
      {dir.file("missing.bin"), "No such file or directory"},
      {dir.file("no/such/dir/x.bin"), "No such file or directory"},
      {dir.file("sub"), "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // A directory's own status can report a size above 1000, 4096 for example. The outcome must
    // still be FAILED with its reason, not TOO_LARGE.
    const FileRead read = readWholeFile(c.path, 1000);
    EXPECT_EQ(read.outcome, FileRead::FAILED);
    EXPECT_EQ(read.reason, c.reason);
  }
  EXPECT_EQ(errorText(ENOENT), "No such file or directory");
  EXPECT_EQ(errorText(EACCES), "Permission denied");
}

// The limit of a secret file holds on every system; permissions are judged on POSIX only (the
// bridge's tests cover them).
TEST(PlatformFiles, SecretFilesWithinTheirLimit) {
  struct Case {
    const char* name;
    std::optional<std::size_t> size;  // absent: no such file
    bool read;
    const char* why;  // after the path
  };
  const Case cases[] = {
      {"small", 5, true, ""},
      {"at the limit", 65536, true, ""},
      {"one byte past it", 65537, false, " is larger than 64 KiB"},
      {"missing", std::nullopt, false, ": No such file or directory"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file(c.name);
    // The missing case has no size, so its content is empty here and is never written.
    const Bytes content = pattern(c.size.value_or(0));
    if (c.size) {
      dir.write(c.name, content);
      // The mode is set to 0600 outright, whatever the file was created with, so that under
      // OwnerOnly the size alone decides these cases.
      std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    const SecretFileRead read = readSecretFile(path, SecretAccess::OwnerOnly);
    EXPECT_EQ(read.text.has_value(), c.read);
    if (c.read) {
      EXPECT_EQ(*read.text, std::string(content.begin(), content.end()));
    }
    // A refusal is a full sentence that starts with the path, which is why the table's endings
    // begin with a space or a colon. The boundary is 64 * 1024 = 65536 bytes, still accepted.
    EXPECT_EQ(read.why, c.read ? std::string() : path + c.why);
    // This flag tells an absent file from a refused one: the file of 65537 bytes also yields no
    // text, yet it is not missing.
    EXPECT_EQ(read.missing, !c.size);
  }
}

TEST(PlatformFiles, AppendedFilesGrowAtTheEnd) {
  TempDir dir;
  const std::string path = dir.file("kvo.log");
  std::ofstream(path, std::ios::binary) << "before\n";
  int error = -1;
  auto first = openForAppend(path, error);
  // Both handles are opened while the file holds the 7 bytes of "before\n". Once the first has
  // added "one\n", the second must write at 11; a position remembered from opening would overwrite
  // that line at 7.
  auto second = openForAppend(path, error);
  ASSERT_TRUE(first && second);
  // Each write lands at the end, whichever handle makes it: "\n" stays one byte.
  EXPECT_EQ(first->writeAll("one\n"), 0);
  EXPECT_EQ(second->writeAll("two\n"), 0);
  // An empty write succeeds and adds nothing, as the joined content below confirms.
  EXPECT_EQ(first->writeAll(""), 0);
  EXPECT_EQ(first->writeAll("three\n"), 0);
  first.reset();
  second.reset();
  const std::string want = "before\none\ntwo\nthree\n";
  // The content is 7 + 4 + 4 + 6 = 21 bytes, well within the limit of 100. Newlines widened to two
  // bytes by the handles would make it 24 and fail the comparison.
  EXPECT_EQ(readWholeFile(path, 100).data, Bytes(want.begin(), want.end()));

  // A missing file is created; a missing directory or a directory cannot be appended to.
  EXPECT_TRUE(openForAppend(dir.file("new.log"), error));
  EXPECT_TRUE(std::filesystem::exists(dir.file("new.log")));
  // Cleared before each failing open, so that the code checked afterwards comes from that call and
  // is not left over from the one before.
  error = 0;
  EXPECT_FALSE(openForAppend(dir.file("no/such/dir/x.log"), error));
  EXPECT_EQ(error, ENOENT);
  std::filesystem::create_directories(dir.file("sub"));
  error = 0;
  EXPECT_FALSE(openForAppend(dir.file("sub"), error));
  EXPECT_EQ(error, EISDIR);
}

// Writes two lower-case digits per byte, the high half first: 0xd4 gives 13 and 4, so "d4".
// Sixteen bytes give the 32 characters the table holds.
std::string hex(const std::array<std::uint8_t, 16>& digest) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  for (auto b : digest) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 15];
  }
  return text;
}

// The test suite of RFC 1321, appendix A.5.
TEST(PlatformDigest, Md5OfTheReferenceSuite) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The lengths also exercise the 64-byte blocks. The 62-byte input leaves no room in its block
  // for the padding byte and the 8-byte length, so a second block is needed; the 80-byte input
  // fills one block and runs into the next.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    const Bytes bytes(c.input.begin(), c.input.end());
    const auto digest = md5(bytes);
    // The digest may be absent, so the test stops here before the next line dereferences it.
    ASSERT_TRUE(digest) << c.input;
    EXPECT_EQ(hex(*digest), c.digest) << c.input;
  }
}

TEST(PlatformProcess, IdsThreadsAndLocalTime) {
  EXPECT_GT(processId(), 0);
  EXPECT_EQ(processId(), processId());
  EXPECT_TRUE(isMainThread());
  const std::int64_t mine = threadId();
  // Both results start at the values that would fail the checks below, so a thread that never
  // stored its answers cannot pass.
  std::int64_t other = mine;
  bool otherIsMain = true;
  // The join comes before either variable is read, which orders the thread's writes before the
  // checks. The main thread is still running throughout, so its id cannot have been reused for the
  // other one.
  std::thread([&] {
    other = threadId();
    otherIsMain = isMainThread();
  }).join();
  EXPECT_NE(other, mine);
  EXPECT_FALSE(otherIsMain);

  // The calendar time of a moment goes back to the same moment.
  const std::time_t when = 1709647629;  // 2024-03-05 14:07:09 UTC
  std::tm local{};
  // No fixed hour is expected, because mktime reads the fields back in the process's own time
  // zone; the round trip therefore holds wherever the test runs.
  ASSERT_TRUE(localTime(when, local));
  EXPECT_EQ(std::mktime(&local), when);
}

// Each status is 128 plus the signal's POSIX number: 128 + 2 = 130, 128 + 15 = 143 and 128 + 1 =
// 129.
TEST(PlatformStops, StatusesAndNamesAreTheShells) {
  struct Case {
    StopRequest request;
    int status;
    const char* name;
  };
  const Case cases[] = {
      {StopRequest::INTERRUPT, 130, "SIGINT"},
      {StopRequest::TERMINATE, 143, "SIGTERM"},
      {StopRequest::HANGUP, 129, "SIGHUP"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stopExitStatus(c.request), c.status) << c.name;
    EXPECT_EQ(stopSignalName(c.request), c.name);
  }
}

// The judgement of a trusted file from its status, and its sentence: the owner, the permission
// bits and a symbolic link in the name's place, first failure first.
TEST(PlatformTrust, StatusJudgedByTheRule) {
  // The judging user is passed in as SELF, so these ids need not exist on the machine and
  // ownership by others can be tested without privileges.
  constexpr UserId SELF = 1000, ROOT = 0, OTHER = 1001;
  // After the kind and the owner come the forbidden bits, the mode suggested in the message, and
  // whether a link is followed. Mode 0664 & 0022 leaves 0020 and is refused; 0444 & 0022 leaves
  // nothing and passes.
  const TrustRule certificate{TrustRule::REGULAR_FILE, TrustRule::SELF_OR_ROOT, 0022, 0644, false};
  const TrustRule ownSecret{TrustRule::REGULAR_FILE, TrustRule::SELF_OR_ROOT, 0077, 0600, true};
  // The mask 0037 lets the group read but not write or run: 0640 leaves 0, 0644 leaves 0004 and
  // 0660 leaves 0020. The last two get different sentences, one about reading and one about
  // changing.
  const TrustRule groupSecret{TrustRule::REGULAR_FILE, TrustRule::ANYONE, 0037, 0640, true};
  const TrustRule stateDirectory{TrustRule::DIRECTORY, TrustRule::SELF_OR_ROOT, 0022, 0755, true};
  // SELF is stricter than SELF_OR_ROOT: even root's file with mode 0600 is refused.
  const TrustRule userOnly{TrustRule::ANY, TrustRule::SELF, 0077, 0600, true};
  const auto file = [](UserId owner, std::uint32_t mode, bool link = false) {
    return FileStatus{TrustRule::REGULAR_FILE, link, owner, mode};
  };
  struct Case {
    const char* name;
    FileStatus status;
    TrustRule rule;
    TrustVerdict::Problem problem;
    std::string text;  // about "F"
  };
  // Some cases break several rules at once to fix the order: a link owned by another user with
  // mode 0666 is reported as a link, and without the link as another user's. The sticky bit in
  // 01777 does not excuse the write bits, since 01777 & 0022 is still 0022.
  const Case cases[] = {
      {"own certificate", file(SELF, 0644), certificate, TrustVerdict::NONE, ""},
      {"root's certificate", file(ROOT, 0444), certificate, TrustVerdict::NONE, ""},
      {"another user's certificate", file(OTHER, 0644), certificate, TrustVerdict::OTHER_OWNER,
       "F belongs to another user"},
      {"group may change it", file(SELF, 0664), certificate, TrustVerdict::FORBIDDEN_MODE,
       "F can be changed by group or others (chmod 644 it)"},
      {"others may change it", file(SELF, 0646), certificate, TrustVerdict::FORBIDDEN_MODE,
       "F can be changed by group or others (chmod 644 it)"},
      {"a link to it", file(SELF, 0644, true), certificate, TrustVerdict::SYMBOLIC_LINK,
       "F is a symbolic link (name the file itself)"},
      {"a link, followed", file(SELF, 0600, true), ownSecret, TrustVerdict::NONE, ""},
      {"a link before its owner", file(OTHER, 0666, true), certificate, TrustVerdict::SYMBOLIC_LINK,
       "F is a symbolic link (name the file itself)"},
      {"the owner before the bits", file(OTHER, 0666), certificate, TrustVerdict::OTHER_OWNER,
       "F belongs to another user"},
      {"a directory for a file", {TrustRule::DIRECTORY, false, SELF, 0755}, certificate, TrustVerdict::WRONG_KIND,
       "F is not a regular file"},
      {"a file for a directory", file(SELF, 0755), stateDirectory, TrustVerdict::WRONG_KIND,
       "F is not a directory"},
      {"a directory others may change", {TrustRule::DIRECTORY, false, ROOT, 01777}, stateDirectory,
       TrustVerdict::FORBIDDEN_MODE, "F can be changed by group or others (chmod 755 it)"},
      {"a secret the group may read", file(SELF, 0640), ownSecret, TrustVerdict::FORBIDDEN_MODE,
       "F can be used by group or others (chmod 600 it)"},
      {"a secret others may run", file(SELF, 0601), ownSecret, TrustVerdict::FORBIDDEN_MODE,
       "F can be used by group or others (chmod 600 it)"},
      {"a shared secret the group reads", file(OTHER, 0640), groupSecret, TrustVerdict::NONE, ""},
      {"a shared secret others read", file(SELF, 0644), groupSecret, TrustVerdict::FORBIDDEN_MODE,
       "F can be read by others (chmod 640 it)"},
      {"a shared secret the group changes", file(SELF, 0660), groupSecret, TrustVerdict::FORBIDDEN_MODE,
       "F can be changed by group or others (chmod 640 it)"},
      {"root's file for the user alone", file(ROOT, 0600), userOnly, TrustVerdict::OTHER_OWNER,
       "F belongs to another user"},
      {"the user's own, any kind", {TrustRule::ANY, false, SELF, 0600}, userOnly, TrustVerdict::NONE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TrustVerdict verdict = judgeFileStatus(c.status, c.rule, SELF);
    EXPECT_EQ(verdict.problem, c.problem);
    if (c.problem == TrustVerdict::FORBIDDEN_MODE) {
      // The verdict carries the whole mode, 01777 for instance, and not just the bits that broke
      // the rule.
      EXPECT_EQ(verdict.mode, c.status.mode);
    }
    EXPECT_EQ(trustProblemText(verdict, c.rule, "F"), c.text);
  }
}

TEST(PlatformLine, StandardSpeedsOnly) {
  for (std::int64_t speed : std::initializer_list<std::int64_t>{50, 300, 9600, 19200, 57600, 115200, 230400, 460800,
                                                                 921600, 1000000, 4000000}) {
    EXPECT_TRUE(Port::speedSupported(speed)) << speed;
  }
  // The speeds form a set, not a range: 14400 is refused although 9600 and 19200 are accepted, and
  // 4000001 lies just past an accepted speed. The last value, 2 to the power 32, needs the 64-bit
  // parameter to arrive whole.
  for (std::int64_t speed :
       std::initializer_list<std::int64_t>{-115200, 0, 1, 14400, 28800, 250000, 256000, 4000001, 0x100000000}) {
    EXPECT_FALSE(Port::speedSupported(speed)) << speed;
  }
}

}  // namespace
}  // namespace kvo::platform

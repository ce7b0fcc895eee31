// The command line as a user meets it: the real binary, its output and exit status.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace kvo::test {
namespace {

// The comparison covers the whole line, newline included. With no arguments the tool must print
// just the banner and succeed, not report a usage error.
TEST(CommandLineE2e, BannerWithoutSubCommand) {
  utsname u{};
  uname(&u);
  const auto r = runTool({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, std::string("*** Platform: ") + u.sysname + " Version: 00.00.00.04 ***\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLineE2e, ExitStatusesAsAUserMeetsThem) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool outEmpty, errEmpty;
  };
  // Three groups: help exits with 0 and writes to standard output, a command line that is refused
  // exits with 2 and writes to standard error, and an unusable log target or log format exits with
  // 255 with both streams empty.
  const Case cases[] = {
      {{"-h"}, 0, false, true},
      {{"info", "-h"}, 0, false, true},
      {{"radiotest", "--help"}, 0, false, true},
      {{"-d", "x", "info"}, 2, true, false},
      {{"info", "-d", "/dev/null", "-dbg", "debug"}, 2, true, false},
      {{"uart", "fast", "-d", "x"}, 2, true, false},
      {{"info"}, 2, true, false},
      {{"flash", "-d", "x"}, 2, true, false},
      {{"info", "-d", "x", "-dbgo", "/no/such/dir/log"}, 255, true, true},
      {{"info", "-d", "x", "-dbgf", "no placeholder"}, 255, true, true},
  };
  for (const auto& c : cases) {
    const auto r = runTool(c.args);
    const std::string name = ::testing::PrintToString(c.args);
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    EXPECT_EQ(r.out.empty(), c.outEmpty) << name << "\n" << r.out;
    EXPECT_EQ(r.err.empty(), c.errEmpty) << name << "\n" << r.err;
  }
}

TEST(CommandLineE2e, LogFileIsAppendedNotTruncated) {
  const auto dir = std::filesystem::temp_directory_path() / ("kvo_cli_e2e_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto log = dir / "run.log";
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // tool opens the same file.
  std::ofstream(log) << "earlier line\n";
  const auto r = runTool({"info", "-d", "/dev/kvo-no-such-device", "-dbgo", log.string(), "-dbgf",
                          "%(levelname)s:%(message)s"});
  EXPECT_EQ(r.status, 255);
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A search backwards from position 0 can match at the start only, which makes this a prefix
  // test. A log opened with truncation would lose the line and fail here.
  EXPECT_EQ(all.rfind("earlier line\n", 0), 0u) << all;
  EXPECT_NE(all.find("CRITICAL:Connect port fail\n"), std::string::npos) << all;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kvo::test

// The tool as it is used in the field: adapters that re-enumerate while they restart, stop
// requests from service managers, output that cannot be written, speeds the line cannot take, and
// the version of every program.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "kvo_version.hpp"
#include "support/bridge_on_loopback.hpp"
#include "support/console_text.hpp"
#include "support/package_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using std::chrono::seconds;

// Level and message alone, with no time or source position, so a record can be compared with fixed
// text such as "CRITICAL Connect port fail".
const std::string PLAIN_LOG = "%(levelname)s %(message)s";

std::string fileText(const TempDir& dir, const std::string& name) {
  const Bytes bytes = dir.read(name);
  return std::string(bytes.begin(), bytes.end());
}

// The emulator's flash dump head: "address=0x... length=N".
std::string dumpHead(const TempDir& dir) {
  const std::string text = fileText(dir, "flash.bin");
  // Whatever follows the first newline is dropped. Without a newline, find gives npos and the
  // whole text is returned.
  return text.substr(0, text.find('\n'));
}

// An adapter that leaves the bus at the install and comes back under another device, found again
// by the name the user gave: its link, locally or through a bridge, or its serial number.
TEST(FieldReenumeration, AnUpgradeFollowsTheAdapterToItsNewDevice) {
  struct Row {
    const char* how;
    bool bridge;
    bool alias;
  };
  // The alias flag is read in the bridge branch alone, so setting it in a local row would have no
  // effect.
  const Row rows[] = {
      {"local, by its link", false, false},
      {"through a bridge, by its link", true, false},
      {"through a bridge, by its serial number", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    TempDir dir;
    const std::string image = dir.write("image.bin", patternImage(3000, 5));
    const std::string link = dir.file("usb-Kavora_Adapter_KVO0002-if00");
    PtyAdapter adapter({"--link", link, "--after-install", "reappear", "--restart-ms", "300", "--flash-dump",
                        dir.file("flash.bin")});
    // Filled for the bridge rows and left empty for the local one. Being declared after the
    // adapter, it is destroyed before it, so the bridge goes first.
    std::optional<BridgeOnLoopback> bridge;
    std::string name = link;
    if (row.bridge) {
      bridge.emplace(std::vector<std::string>{"--no-system-ports", "--port-record",
                                              link + ",0x10C4,0xEA60,KVO0002,Emulated adapter"});
      // The part before "@" is looked up on the bridge's side: the serial number row gives
      // "uuid:KVO0002@" plus the bridge's host, the other one the link path plus the host.
      name = (row.alias ? std::string("uuid:KVO0002") : link) + "@" + bridge->host();
    }
    const auto r = runTool({"update", image, "-d", name, "-dbg", "INFO", "-dbgf", PLAIN_LOG}, seconds(60));
    EXPECT_EQ(r.status, 0) << r.err;
    // The two steps are searched as one string, so the port has to be closed directly after the
    // successful update with no other output between them.
    EXPECT_NE(r.out.find(step("UPDATE", "OK") + step("Close port", "OK")), std::string::npos) << r.out;
    // The record carries the name the user gave, not the device behind it, which shows that the
    // second open went through the link or serial number again.
    EXPECT_NE(r.err.find("INFO Opened " + name + " again while waiting for the adapter\n"), std::string::npos)
        << r.err;
    // The emulator told its second device: another one than the first.
    ASSERT_TRUE(adapter.process().waitForOutput("\n/dev/")) << adapter.process().outText();
    const std::string devices = adapter.process().outText();
    // The first device fills the first line, so the text after the first newline starts with the
    // second. For "/dev/pts/3" and "/dev/pts/5" on two lines, the next check compares /dev/pts/5
    // with the first device.
    const auto second = devices.substr(devices.find('\n') + 1);
    EXPECT_NE(second.substr(0, second.find('\n')), adapter.device());
    // The emulator has to end with status 0 before its flash dump is read below, so the dump is no
    // longer changing. The 3000 expected there is the size of the image written above.
    ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
    EXPECT_EQ(dumpHead(dir), "address=0x0007E000 length=3000");
  }
}

// SIGTERM and SIGHUP stop an upgrade as Ctrl-C does, each with its own status.
TEST(FieldSignals, StopRequestsEndTheUpgradeCleanly) {
  struct Row {
    const char* when;
    int signal;
    std::vector<std::string> emu;
    std::string shown;  // signal once the console shows it
    std::string says;
  };
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(3000, 4));
  // More data than the 3000 byte image leaves much of the transfer still to come when "(10%)"
  // appears, so the signal lands inside it.
  const std::string bigImage = dir.write("big.bin", patternImage(20000, 2));
  const Row rows[] = {
      {"SIGTERM during the image transfer", SIGTERM, {"--delay-ms", "20"}, "(10%)",
       "CRITICAL Stopped by SIGTERM during the image transfer; no install was requested\n"},
      {"SIGHUP during the reconnect wait", SIGHUP, {"--after-install", "never", "--restart-ms", "0"},
       "Waiting for update[",
       "CRITICAL Stopped by SIGHUP while waiting for the adapter; the install was requested but not confirmed\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.when);
    PtyAdapter adapter(row.emu);
    // The image follows from the signal: SIGTERM has to hit the transfer and gets the long one,
    // while the SIGHUP row has to get past the transfer and takes the short one. A new row with
    // another signal would get the short image too.
    const std::string& file = row.signal == SIGTERM ? bigImage : image;
    ChildProcess tool({toolPath(), "update", file, "-d", adapter.device(), "-dbgf", PLAIN_LOG});
    // The signal must wait for this text. Sent earlier, it would stop the run in another phase and
    // the expected message would not fit.
    ASSERT_TRUE(tool.waitForOutput(row.shown, seconds(20))) << tool.outText() << tool.errText();
    const auto status = tool.stop(row.signal, seconds(10));
    // The status is 128 plus the signal number, 143 for SIGTERM and 129 for SIGHUP. The check of
    // signaled() below tells this apart from a death by the signal: the tool must catch it and
    // exit by itself.
    EXPECT_EQ(status, std::optional<int>(128 + row.signal)) << tool.errText();
    EXPECT_FALSE(tool.signaled());
    EXPECT_FALSE(tool.leftovers());
    EXPECT_NE(tool.errText().find(row.says), std::string::npos) << tool.errText();
    const std::string out = tool.outText();
    // The progress display must be closed with a newline, or the shell's prompt would continue on
    // the same line.
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
  }
}

// A report that could not be written is no success.
TEST(FieldOutput, AnOutputThatCannotBeWrittenFailsTheRun) {
  // Writes to /dev/full fail with "No space left on device", which stands in for a full disk
  // without filling one.
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  PtyAdapter adapter;
  const std::string told = "kvo_open_thread: cannot write the standard output: No space left on device\n";
  const std::vector<std::string> runs[] = {{"info", "-d", adapter.device()}, {"-h"}, {"--version"}};
  for (const auto& args : runs) {
    // With sh -c, the first argument after the command text becomes $0 and the rest $1 onwards.
    // The tool's path is thus $0, and exec replaces the shell with the tool, so the status seen is
    // the tool's own.
    std::string command = "exec \"$0\"";
    // For the three info arguments the command becomes exec "$0" "$1" "$2" "$3". The quotes keep
    // each argument whole, whatever characters it holds.
    for (std::size_t i = 0; i < args.size(); ++i) command += " \"$" + std::to_string(i + 1) + "\"";
    std::vector<std::string> argv{"/bin/sh", "-c", command + " >/dev/full", toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = runProcess(argv, seconds(20));
    EXPECT_EQ(r.status, 255) << args.front();
    // Just the end of the error text is compared, so earlier records are allowed. The min keeps
    // the start position from wrapping below zero when the text is shorter than the expected
    // message.
    EXPECT_EQ(r.err.substr(r.err.size() - std::min(r.err.size(), told.size())), told) << r.err;
  }
}

// The adapter is never told a speed that this host's line cannot take afterwards.
TEST(FieldSpeeds, ASpeedIsCheckedBeforeAnythingIsSent) {
  struct Row {
    std::vector<std::string> args;  // before -d
    std::string says;
  };
  const std::string cannot = " bit/s cannot be used: ";
  const std::string tail = "; nothing was sent to the adapter\n";
  // The rows cover a value that fits 32 bits but has no line setting here, one above 4294967295,
  // zero and a negative one, given both as the target of uart and through -b. The last row names
  // an image this test does not create, so the speed has to be judged before a missing file is
  // reported.
  const Row rows[] = {
      {{"uart", "4608000"}, "CRITICAL Speed 4608000" + cannot + "a serial line of this system cannot be set to it" + tail},
      {{"uart", "99999999999"}, "CRITICAL Speed 99999999999" + cannot + "it does not fit 32 bits" + tail},
      {{"uart", "0"}, "CRITICAL Speed 0" + cannot + "a speed must be positive" + tail},
      {{"info", "-b", "4608000"}, "CRITICAL Speed 4608000" + cannot + "a serial line of this system cannot be set to it" + tail},
      {{"update", "image.bin", "-b", "-5"}, "CRITICAL Speed -5" + cannot + "a speed must be positive" + tail},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args.front() + " " + row.args.back());
    // A new directory for each row, so the request log holds the requests of that row alone.
    TempDir dir;
    PtyAdapter adapter({"--log-requests", dir.file("requests.log")});
    std::vector<std::string> args = row.args;
    args.insert(args.end(), {"-d", adapter.device(), "-dbgf", PLAIN_LOG});
    const auto r = runTool(args, seconds(20));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.says.substr(0, row.says.size()));
    ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
    // An empty request log is the proof that nothing was sent; the message alone would merely
    // claim it. The emulator has ended by now, so no late entry can follow.
    EXPECT_EQ(fileText(dir, "requests.log"), "");
  }
}

// A port that will not open is named with the reason and what to do about it, as the last record.
TEST(FieldErrors, APortThatWillNotOpenSaysWhyAndWhatToDo) {
  PtyAdapter held, locked;
  // Another program holds this one.
  const int holder = ::open(held.device().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(holder, 0);
  // The lock belongs to this open descriptor and lasts until it is closed after the loop, so the
  // holder must stay open while the rows run. LOCK_NB turns a lock that is already taken into a
  // failed check instead of a hang.
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(::chmod(locked.device().c_str(), 0), 0);
  std::vector<std::string> asUser;
  // Root ignores file modes, so mode 0 would not stop it from opening the locked device. Dropping
  // these two capabilities from the bounding set makes the permission check apply to the tool
  // again.
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to run without root's file access";
    asUser = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
  }
  struct Row {
    std::string device;
    std::string lastLine;
  };
  // Each expected text is a prefix of the last line. The uuid row stops at the opening
  // parenthesis, leaving what the tool writes inside it unchecked.
  const Row rows[] = {
      {"/dev/kvo-no-such-adapter",
       "ERROR Cannot open /dev/kvo-no-such-adapter: open: No such file or directory; kvo_open_thread ports lists the "
       "serial ports"},
      {held.device(), "ERROR Cannot open " + held.device() + ": " + held.device() +
                          ": device is in use by another process; close the program that holds it"},
      {locked.device(), "ERROR Cannot open " + locked.device() +
                            ": open: Permission denied; your user may open serial ports once it is in the dialout "
                            "group (sudo usermod -aG dialout $USER, then log in again)"},
      {"uuid:KVO-NOTHING-LIKE-IT", "ERROR Cannot open uuid:KVO-NOTHING-LIKE-IT: no port of this machine matches "
                                   "uuid:KVO-NOTHING-LIKE-IT ("},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    std::vector<std::string> argv = asUser;
    argv.insert(argv.end(), {toolPath(), "info", "-d", row.device, "-dbgf", PLAIN_LOG});
    const auto r = runProcess(argv, seconds(20));
    EXPECT_EQ(r.status, 255);
    ASSERT_FALSE(r.err.empty());
    // Starting two characters from the end skips the final newline and finds the one before it:
    // "a", newline, "b", newline gives "b" and its newline. With a single line rfind returns npos,
    // and adding 1 wraps to 0, so the whole text is taken.
    const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
    EXPECT_EQ(last.substr(0, row.lastLine.size()), row.lastLine) << r.err;
    // The general failure has to be logged as well, but before the ERROR record, which must stay
    // last because that is the line a user sees at the prompt.
    EXPECT_NE(r.err.find("CRITICAL Connect port fail\n"), std::string::npos) << r.err;
  }
  ::close(holder);
}

// The last line of a run that the line ended names the device and the reason.
TEST(FieldErrors, APortFailureNamesTheDeviceOnTheLastLine) {
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(3000, 4));
  PtyAdapter adapter({"--vanish-after", "20"});
  // No log format is passed here, so the last line is checked as a user gets it by default,
  // starting with the program's name instead of a level.
  const auto r = runTool({"update", image, "-d", adapter.device()}, seconds(20));
  EXPECT_EQ(r.status, 255);
  const std::string last = r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1);
  EXPECT_EQ(last.rfind("kvo_open_thread: Port failure: ", 0), 0u) << r.err;
  // The device stands in parentheses and is followed by a colon and the reason, as in
  // "(/dev/pts/4: ". The reason itself is not compared.
  EXPECT_NE(last.find("(" + adapter.device() + ": "), std::string::npos) << r.err;
}

TEST(FieldVersions, EveryProgramTellsTheOneVersion) {
  // Each path is paired with the name the program must print, because the path may carry
  // directories that do not belong in the version line.
  const std::pair<std::string, std::string> programs[] = {
      {toolPath(), "kvo_open_thread"}, {emulatorPath(), "kvo_adapter_emu"}, {bridgePath(), "kvo_serial_bridge"}};
  for (const auto& [path, name] : programs) {
    const auto r = runProcess({path, "--version"}, seconds(10));
    EXPECT_EQ(r.status, 0) << name;
    // One constant serves the three programs, so a binary built with a different version text
    // fails here. The output must be the name, a space, the version and a newline, with nothing
    // else.
    EXPECT_EQ(r.out, name + " " + KVO_VERSION_TEXT + "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace kvo::test

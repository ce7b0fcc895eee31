// What the tool does when the adapter, the bridge, the files or the log misbehave. Every fault
// must end in a defined exit status with a message that says why, before a stated deadline,
// without a core dump and without leaving a process of the run behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "support/bridge_on_loopback.hpp"
#include "support/console_text.hpp"
#include "support/package_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using std::chrono::seconds;

const std::string PLAIN_LOG = "%(levelname)s %(message)s";
const std::string CLOSE = step("Close port", "OK");

// What a fault must lead to: the exit status, a text that the console or the log shows (either
// stream), and the deadline the run must end by.
struct Outcome {
  int status;
  std::string says;
  seconds deadline;
};

void expectCleanEnd(const ProcResult& r, const Outcome& want) {
  EXPECT_FALSE(r.timedOut) << "still running after " << want.deadline.count() << " s";
  EXPECT_FALSE(r.signaled) << "ended by signal " << r.status - 128;
  EXPECT_FALSE(r.coreDumped);
  EXPECT_FALSE(r.leftovers) << "a process of the run outlived it";
  EXPECT_EQ(r.status, want.status) << r.err;
  EXPECT_NE((r.out + r.err).find(want.says), std::string::npos) << "out:\n" << r.out << "\nerr:\n" << r.err;
  // The reason is the system's, without the library's source location.
  EXPECT_EQ(r.err.find("/usr/include/"), std::string::npos) << r.err;
  // A progress bar left open would run into the shell's prompt.
  EXPECT_TRUE(r.out.empty() || r.out.back() == '\n') << r.out;
}

std::vector<std::string> withLog(std::vector<std::string> args) {
  args.insert(args.end(), {"-dbgf", PLAIN_LOG});
  return args;
}

// The emulator's flash dump head: "address=0x... length=N".
std::string dumpHead(const TempDir& dir) {
  const Bytes raw = dir.read("flash.bin");
  return std::string(raw.begin(), std::find(raw.begin(), raw.end(), '\n'));
}

// The bridge logs a failed device with the system's reason and closes the session that held it
// for that reason. Whether a read or the next write meets the failure first depends on the
// scheduler, so either counts.
void expectDeviceFailureClosedTheSession(ChildProcess& bridge) {
  ASSERT_TRUE(bridge.waitForError("closing the connection from ")) << bridge.errText();
  const std::string log = bridge.errText();
  static const std::regex failed(R"(ERROR .*\] +device \S+ failed: (read|write): \S)");
  static const std::regex closed(R"(closing the connection from [^:]+:\d+: device \S+ failed: (read|write): \S)");
  EXPECT_TRUE(std::regex_search(log, failed)) << log;
  EXPECT_TRUE(std::regex_search(log, closed)) << log;
}

class FaultMatrix : public ::testing::Test {
 protected:
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(3000, 4));
  const std::string empty = dir.write("empty.bin", Bytes{});
};

// The version text without the zero byte that ends it on the wire.
const std::string NCP_TEXT = "KVO-OT-RCP/1.2.3; EFR32MG24; Dec  1 2026 10:00:00";

// One fault of the adapter: the emulator's options, the tool's arguments before -d, the outcome.
struct AdapterFault {
  const char* fault;
  std::vector<std::string> emu;
  std::vector<std::string> tool;
  Outcome want;
};

// Faults of the adapter on its local line (a vanishing one: AVanishedAdapterFailsAlike... below).
TEST_F(FaultMatrix, AdapterFaultsEndWithAStatusAndAReason) {
  const AdapterFault rows[] = {
      // Answers that fail the FCS check are no answers: the first reset finds nobody.
      {"every answer fails the FCS check", {"--bad-fcs"}, {"info"},
       {255, "CRITICAL No valid answer from the adapter on ", seconds(10)}},
      // Bytes before the opening flag belong to the frame and spoil its check.
      {"stray bytes before every frame", {"--stray-bytes", "55AA00"}, {"info"},
       {255, "CRITICAL No valid answer from the adapter on ", seconds(10)}},
      // The refused chunk's result record is the message; nothing is retried or installed.
      {"flash writes refused from the 10th chunk on", {"--fail-writes-from", "10"}, {"update", image},
       {255, "status: 11 (STATUS_LAST_STATUS) raw: 81 06 00 01 key: 0 payload: status_setProp: 1\n", seconds(10)}},
      {"never answers the soft reset", {"--ignore-soft-reset", "--record-length", "29"}, {"update", image},
       {255, "CRITICAL Soft update reset - fail", seconds(15)}},
      {"restarts at another speed after uart and stays silent", {"--uart-stays"}, {"uart", "460800"},
       {255, "UART fail\n", seconds(15)}},
      {"the Serial API refuses every request", {"--sapi-nak-all"}, {"radiotest", "-m", "MODEM"},
       {255, "CRITICAL Failed to send string over radio", seconds(15)}},
      // Received frames streamed until the reset are no answers: the report is the whole one.
      {"streams received frames until the reset", {"--stream-before-reset", "200"}, {"info"},
       {0, "\t\tCHIP: \t\tEFR32MG24A020F1536IM40\n" + CLOSE, seconds(10)}},
      // Answers of another transaction are no answers: every get stays unanswered.
      {"answers with another transaction number", {"--wrong-tid"}, {"info"},
       {0, "\t\tSPINEL:          \t\n\t\tNCP:             \t\n\t\tGeneric Thread adapter\n" + CLOSE, seconds(15)}},
      // The version text's terminating zero byte stays in the text report only.
      {"the version text ends in a zero byte, structured report", {}, {"info", "--json"},
       {0, "\"ncp\":\"" + NCP_TEXT + "\",", seconds(10)}},
      {"the version text ends in a zero byte, log", {}, {"info", "-dbg", "INFO"},
       {0, "INFO Spinel protocol version '4.3', NCP version '" + NCP_TEXT + "'\n", seconds(10)}},
      {"the version text ends in a zero byte, text report", {}, {"info"},
       {0, "\t\tNCP:             \t" + NCP_TEXT + std::string(1, '\0') + "\n", seconds(10)}},
      {"the version text without its zero byte", {"--no-nul-terminator"}, {"info"},
       {0, "\t\tNCP:             \t" + NCP_TEXT + "\n\t\tBUILD DATETIME: ", seconds(10)}},
  };
  for (const AdapterFault& row : rows) {
    SCOPED_TRACE(row.fault);
    PtyAdapter adapter(row.emu);
    std::vector<std::string> args = row.tool;
    args.insert(args.end(), {"-d", adapter.device()});
    expectCleanEnd(runTool(withLog(args), row.want.deadline), row.want);
  }
}

// A co-processor that streams what it receives until the reset takes effect changes nothing the
// tool shows: every command gives the output it gives without the stream, locally and through the
// bridge. The soft resets and install triggers of the upgrades still find the restart notice.
TEST_F(FaultMatrix, StreamedFramesBeforeTheResetChangeNoOutput) {
  PackageSpec spec;
  spec.image = patternImage(2000, 9);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  const std::string package = dir.write("boot.pkkvo", writePackage(spec).file);
  const std::vector<std::vector<std::string>> commands = {
      {"info"}, {"update", image}, {"se", image}, {"bootloader", package}};
  for (const auto& command : commands) {
    for (const bool remote : {false, true}) {
      SCOPED_TRACE(command.front() + (remote ? ", through the bridge" : ", local"));
      ProcResult plain, streaming;
      for (const bool stream : {false, true}) {
        std::vector<std::string> emu{"--restart-ms", "0"};
        if (stream) emu.insert(emu.end(), {"--stream-before-reset", "200"});
        RemoteAdapter world(emu);
        std::vector<std::string> args = command;
        args.insert(args.end(), {"-d", remote ? world.name() : world.adapter.device()});
        (stream ? streaming : plain) = runTool(withLog(args), seconds(30));
        EXPECT_EQ(world.bridge.process().stop(SIGTERM), std::optional<int>(0));
      }
      expectCleanEnd(plain, {0, CLOSE, seconds(30)});
      expectCleanEnd(streaming, {0, CLOSE, seconds(30)});
      EXPECT_EQ(streaming.out, plain.out);
      EXPECT_EQ(streaming.err, plain.err);
    }
  }
}

// An empty image would install nothing: update and se refuse it before the port opens.
TEST_F(FaultMatrix, EmptyImageIsRefusedBeforeThePortOpens) {
  const std::string refused = "CRITICAL Image file '" + empty + "' is empty (0 bytes)\n";
  for (const char* command : {"update", "se"}) {
    SCOPED_TRACE(command);
    PtyAdapter adapter({"--log-requests", dir.file("requests.log")});
    const ProcResult r = runTool(withLog({command, empty, "-d", adapter.device()}), seconds(10));
    expectCleanEnd(r, {255, refused, seconds(10)});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, refused);
    ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
    EXPECT_EQ(dir.read("requests.log"), Bytes{});
  }
}

TEST_F(FaultMatrix, ImageFilesThatCannotBeReadAreRefusedBeforeAnyWrite) {
  const std::string unreadable = dir.write("locked.bin", patternImage(500));
  ASSERT_EQ(::chmod(unreadable.c_str(), 0), 0);
  std::filesystem::create_directory(dir.file("a_directory"));
  // root reads any file: it runs the tool without the capabilities that override file modes.
  std::vector<std::string> asUser;
  if (::geteuid() == 0) {
    if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "needs setpriv to run without root's file access";
    asUser = {"/usr/bin/setpriv", "--bounding-set", "-dac_override,-dac_read_search", "--"};
  }
  struct Row {
    const char* fault;
    std::string file;
  };
  const Row rows[] = {{"the image is a directory", dir.file("a_directory")}, {"the image is unreadable", unreadable}};
  PtyAdapter adapter({"--flash-dump", dir.file("flash.bin")});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    std::vector<std::string> argv = asUser;
    argv.push_back(toolPath());
    for (const auto& a : withLog({"update", row.file, "-d", adapter.device()})) argv.push_back(a);
    expectCleanEnd(runProcess(argv, seconds(10)), {255, "CRITICAL Invalid open file\n", seconds(10)});
  }
  ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
  EXPECT_EQ(dumpHead(dir), "address=0x00000000 length=0");
}

TEST_F(FaultMatrix, PackageCutAtAnyEnvelopeFieldIsRefusedBeforeAnyWrite) {
  PackageSpec spec;
  spec.image = patternImage(2000, 9);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  const WrittenPackage package = writePackage(spec);
  // The envelope header's fields, each section's type, length and value, the inner package's
  // header and a file one byte short.
  std::set<std::size_t> cuts = {0, 14, 30, 32, 34, 38, 42, 64};
  for (const SectionPlace& section : package.sections) {
    cuts.insert({section.head, section.head + 2, section.value, section.value + section.length});
  }
  const std::size_t inner = package.inner_offset;
  cuts.insert({inner + 4, inner + 8, inner + KVOProgSign::PKKVO_HEADER_SIZE, package.file.size() - 1});
  PtyAdapter adapter({"--flash-dump", dir.file("flash.bin")});
  for (const std::size_t cut : cuts) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    const std::string file = dir.write("cut.pkkvo", ByteView(package.file).first(cut));
    const auto r = runTool(withLog({"bootloader", file, "-d", adapter.device()}), seconds(10));
    expectCleanEnd(r, {255, "CRITICAL Invalid pkkvo file\n", seconds(10)});
  }
  ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
  EXPECT_EQ(dumpHead(dir), "address=0x00000000 length=0");
}

// A full disk under the log must not cost the upgrade: records are dropped and the standard
// error stream says so once.
TEST_F(FaultMatrix, LogFileOnAFullDiskDoesNotFailTheUpgrade) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  PtyAdapter adapter({"--restart-ms", "0", "--flash-dump", dir.file("flash.bin")});
  const auto r =
      runTool({"update", image, "-d", adapter.device(), "-dbg", "DEBUG", "-dbgo", "/dev/full"}, seconds(20));
  expectCleanEnd(r, {0, step("UPDATE", "OK") + CLOSE, seconds(20)});
  const std::string told = "The log file cannot be written (No space left on device); records are dropped\n";
  EXPECT_EQ(r.err, "--- Logging error ---\n" + told);
  ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
  EXPECT_EQ(dumpHead(dir), "address=0x0007E000 length=3000");
}

// Faults of the bridge between the tool and a remote adapter.
TEST_F(FaultMatrix, BridgeFaultsEndWithAStatusAndAReason) {
  struct Row {
    const char* fault;
    std::vector<std::string> bridge;
    std::vector<std::string> tool;
    Outcome want;
  };
  const Row rows[] = {
      {"drops the connection in the middle of the transfer", {"--drop-after-writes", "20"}, {"update", image},
       {255, "CRITICAL Port failure: Write", seconds(15)}},
      // The response wait is 2 s: an answer after 2.5 s is no answer.
      {"answers after 2.5 s", {"--answer-delay-ms", "2500"}, {"info"}, {255, "CRITICAL Connect port fail", seconds(15)}},
      {"sends a message that is no JSON", {"--not-json-at-write", "20"}, {"update", image},
       {255, "CRITICAL Port failure: Write", seconds(15)}},
      {"sends a 2 MiB message", {"--huge-at-write", "20"}, {"update", image},
       {255, "The WebSocket message exceeded the locally configured limit", seconds(15)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fault);
    RemoteAdapter world({}, row.bridge);
    std::vector<std::string> args = row.tool;
    args.insert(args.end(), {"-d", world.name()});
    expectCleanEnd(runTool(withLog(args), row.want.deadline), row.want);
    // The bridge outlives the faulty client.
    EXPECT_EQ(world.bridge.process().stop(SIGTERM), std::optional<int>(0));
  }
}

// An adapter that vanishes ends the same way whether its line is local or behind a bridge: the
// bridge ends the session of a device that failed instead of answering its writes with "done": false.
// In the middle of a command that is a port failure; while waiting for the restart the tool opens
// the name again until the wait runs out, as for an adapter that re-enumerates, and ends as with a
// silent adapter. The adapter is named by a link that leaves with it, as the links under
// /dev/serial/by-id do: a pseudo-terminal's own name is soon given to another one.
TEST_F(FaultMatrix, AVanishedAdapterFailsAlikeLocallyAndThroughTheBridge) {
  const AdapterFault rows[] = {
      {"info, vanishing after its second answer", {"--vanish-after", "2"}, {"info"},
       {255, "CRITICAL Port failure: ", seconds(15)}},
      {"update, vanishing in the middle of the transfer", {"--vanish-after", "20"}, {"update", image},
       {255, "CRITICAL Port failure: ", seconds(15)}},
      {"update, vanishing at the install", {"--after-install", "vanish", "--restart-ms", "0"}, {"update", image},
       {0, step("", "TIMEOUT"), seconds(45)}},
  };
  for (const AdapterFault& row : rows) {
    for (const bool remote : {false, true}) {
      SCOPED_TRACE(std::string(row.fault) + (remote ? ", through the bridge" : ", local"));
      const std::string link = dir.file("usb-Kavora_Adapter_KVO0002-if00");
      std::vector<std::string> emu = row.emu;
      emu.insert(emu.end(), {"--link", link});
      PtyAdapter adapter(emu);
      BridgeOnLoopback bridge({"--no-system-ports", "--port-record", link + ",0x10C4,0xEA60,KVO0002,Emulated adapter"});
      std::vector<std::string> args = row.tool;
      args.insert(args.end(), {"-d", remote ? link + "@" + bridge.host() : link});
      expectCleanEnd(runTool(withLog(args), row.want.deadline), row.want);
      if (remote) expectDeviceFailureClosedTheSession(bridge.process());
      EXPECT_EQ(bridge.process().stop(SIGTERM), std::optional<int>(0));
    }
  }
}

TEST_F(FaultMatrix, NothingListeningAtTheBridgeAddress) {
  const auto r = runTool(withLog({"info", "-d", "/dev/ttyUSB0@" + freeLoopbackHost()}), seconds(15));
  expectCleanEnd(r, {255, "CRITICAL Connect port fail", seconds(15)});
}

// The user's interrupt: the run stops at the next chunk or attempt, closes the port and says so.
struct Interrupted {
  int status;
  bool signaled;
  bool leftovers;
  std::string out, err;
};

Interrupted interruptWhenShown(const std::vector<std::string>& args, const std::string& shown) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess tool(argv);
  EXPECT_TRUE(tool.waitForOutput(shown, seconds(20))) << tool.outText() << tool.errText();
  const auto status = tool.stop(SIGINT, seconds(10));
  EXPECT_TRUE(status.has_value()) << "did not end within 10 s of the interrupt";
  return {status.value_or(-1), tool.signaled(), tool.leftovers(), tool.outText(), tool.errText()};
}

TEST_F(FaultMatrix, UserInterruptEndsTheRunCleanly) {
  struct Row {
    const char* when;
    std::vector<std::string> emu;
    std::vector<std::string> tool;
    std::string shown;  // interrupt once the console shows it
    int status;
    std::string says;
  };
  const std::string bigImage = dir.write("big.bin", patternImage(20000, 2));
  const Row rows[] = {
      {"during the image transfer", {"--delay-ms", "20"}, {"update", bigImage}, "(10%)", 130,
       "CRITICAL Interrupted by the user during the image transfer; no install was requested\n"},
      {"during the reconnect wait", {"--after-install", "never", "--restart-ms", "0"}, {"update", image},
       "Waiting for update[", 130,
       "CRITICAL Interrupted by the user while waiting for the adapter; the install was requested but not "
       "confirmed\n"},
      // The modem loop's normal end; the adapter's first answer is a CAN followed by its own frame.
      {"in the modem receive loop", {"--sapi-first", "can", "--sapi-interval-ms", "50"},
       {"radiotest", "-m", "MODEM"}, "Radio rx ok: 1\n", 0, CLOSE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.when);
    PtyAdapter adapter(row.emu);
    std::vector<std::string> args = row.tool;
    args.insert(args.end(), {"-d", adapter.device()});
    const Interrupted r = interruptWhenShown(withLog(args), row.shown);
    EXPECT_FALSE(r.signaled);
    EXPECT_FALSE(r.leftovers);
    EXPECT_EQ(r.status, row.status) << r.err;
    EXPECT_NE((r.out + r.err).find(row.says), std::string::npos) << r.out << "\n" << r.err;
  }
}

}  // namespace
}  // namespace kvo::test

// The remote port end to end: the real tool with "-d <device>@<host>" against the adapter emulator
// behind the real serial bridge server on loopback. Every command must give what it gives on the
// local line; aliases resolve on the bridge's host; failures end the run with a clear status.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "common/kvo_serialport.hpp"
#include "support/bridge_on_loopback.hpp"
#include "support/console_text.hpp"
#include "support/log_capture.hpp"
#include "support/package_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time during a test cannot distort the measured
// span.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const std::string OPEN = step("Openning port", "OK");
const std::string CLOSE = step("Close port", "OK");
// Leaves the time out of the log lines so that they can be compared as fixed text.
const std::string PLAIN_LOG = "%(levelname)s %(message)s";

// Turns the bytes into a string so that two files can be compared with one EXPECT_EQ.
std::string fileText(const TempDir& dir, const std::string& name) {
  const Bytes bytes = dir.read(name);
  return std::string(bytes.begin(), bytes.end());
}


// Runs each command twice, first on the emulator's own device and then through the bridge, and
// compares output and flash contents. The local run is the reference, so no expected text has to
// be kept here for each command.
TEST(RemoteCommands, EveryCommandGivesWhatItGivesLocally) {
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(1000, 7));
  PackageSpec spec;
  spec.image = patternImage(700, 3);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  const std::string package = dir.write("boot.pkkvo", writePackage(spec).file);
  struct Case {
    const char* name;
    std::vector<std::string> args;  // before -d
  };
  // The arguments after the command name stay in front of "-d", which the loop appends. The
  // radiotest entry shortens the default 1000 ms hold to 200 ms.
  const Case cases[] = {
      {"info", {"info"}},
      {"update", {"update", image}},
      {"bootloader", {"bootloader", package}},
      {"se", {"se", image}},
      {"uart", {"uart", "460800"}},
      {"radiotest", {"radiotest", "-t", "200"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcResult local, remote;
    for (bool throughBridge : {false, true}) {
      const std::string dump = dir.file(throughBridge ? "remote.bin" : "local.bin");
      // The dump names are reused by every command. A file left from the command before could make
      // the comparison below pass or fail for the wrong reason.
      std::remove(dump.c_str());
      {
        // Both runs get a new emulator and bridge, so the local run cannot leave state behind that
        // changes the remote one.
        RemoteAdapter world({"--flash-dump", dump, "--restart-ms", "0"});
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-d", throughBridge ? world.name() : world.adapter.device()});
        (throughBridge ? remote : local) = runTool(args, std::chrono::seconds(60));
        // Closing standard input asks the helper process to end, and the returned value is its
        // exit status. Both helpers have ended before the dumps are read after the loop.
        EXPECT_EQ(world.adapter.process().closeStdin(), std::optional<int>(0));
        EXPECT_EQ(world.bridge.process().closeStdin(), std::optional<int>(0));
      }
    }
    // Checked on its own because two runs that failed in the same way would also have equal
    // output.
    EXPECT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(remote.status, 0) << remote.err;
    EXPECT_FALSE(remote.timedOut);
    EXPECT_EQ(remote.out, local.out);
    EXPECT_EQ(remote.err, "");
    EXPECT_EQ(fileText(dir, "remote.bin"), fileText(dir, "local.bin"));
  }
}

TEST(RemoteCommands, InfoReportThroughTheBridge) {
  RemoteAdapter world;
  const auto r = runTool({"info", "-d", world.name()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = OPEN + "\n\tFIRMWARE:\n\t\tSPINEL:          \t4.3\n";
  // Without this check, output shorter than CLOSE would make the subtraction below wrap around and
  // substr throw.
  ASSERT_GE(r.out.size(), head.size() + CLOSE.size());
  // Only the start and the end of the report are fixed here; the comparison with the local run
  // covers what lies between.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.out.substr(r.out.size() - CLOSE.size()), CLOSE);
}

TEST(RemoteCommands, RadiotestModemReceivesThroughTheBridge) {
  RemoteAdapter world({"--sapi-notify", "rail,rail", "--sapi-interval-ms", "50"});
  ChildProcess tool({toolPath(), "radiotest", "-d", world.name(), "-m", "MODEM"});
  // The text stops just before the count, so the same piece serves for both notifications.
  const std::string rail = "Radio channelHoppingChannelIndex: 0xA\nRadio rssi: 196\n 01 A2 3F\nRadio rx ok: ";
  const std::string expected = OPEN + CLOSE + OPEN + rail + "1\n\n" + rail + "2\n\n";
  // As on the local line, the signal may only be sent once both notifications are printed,
  // otherwise the final output would depend on timing.
  ASSERT_TRUE(tool.waitForOutput(expected)) << tool.outText() << tool.errText();
  EXPECT_EQ(tool.stop(SIGINT, std::chrono::seconds(10)), std::optional<int>(0));
  EXPECT_EQ(tool.outText(), expected + CLOSE);
  EXPECT_EQ(tool.errText(), "");
}

// Records on the bridge's host: the emulator between two other ports of its USB type in sorted
// order, and COM9/COM10 of another type.
class RemoteAliases : public ::testing::Test {
 protected:
  // The first list goes to the emulator and the second to the bridge. A record holds device name,
  // vendor id, product id, serial number and description, separated by commas; an empty serial
  // number, as for COM9, is listed as none.
  RemoteAliases()
      : world({}, {"--port-record", "/dev/aaa-kvo,0x10C4,0xEA60,KVO0001,Other",
                   "--port-record", "/dev/zzz-kvo,0x10C4,0xEA60,KVO0003,Other",
                   "--port-record", "COM9,0x1234,0x5678,,Nine",
                   "--port-record", "COM10,0x1234,0x5678,,Ten"}) {}
  // Builds the "device@host" form that the tool and Port take, for aliases as well as for plain
  // device names.
  std::string on(const std::string& device) const { return device + "@" + world.bridge.host(); }
  RemoteAdapter world;
};

TEST_F(RemoteAliases, AliasesPickTheDeviceOnTheBridgeHost) {
  struct Case {
    std::string name;
    int status;
  };
  // The index after "#" counts from 0 in name order, and a negative one counts from the end. Of
  // the three ports of this type the emulator is in the middle, so both #1 and #-2 reach it.
  // 281340512 is 0x10C4EA60 in decimal. A serial number matches without regard to case and with or
  // without a leading 0x.
  const Case cases[] = {
      {on("vidpid:0x10C4EA60#1"), 0},
      {on("vidpid:281340512#-2"), 0},
      {on("uuid:kvo0002"), 0},
      {on("uuid:0xKVO0002#0"), 0},
      {on("vidpid:0x10C4EA60#-1"), 255},  // /dev/zzz-kvo: listed, but no such device
      {on("vidpid:0x10C4EA60#3"), 255},   // past the end: unresolved
      {on("uuid:nothing"), 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = runTool({"info", "-d", c.name, "-dbgf", PLAIN_LOG});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_FALSE(r.timedOut);
    // The listing runs on the main thread's own event loop, which it reports making.
    EXPECT_EQ(r.err.rfind("ERROR *** (Thread:MainThread) New event loop:", 0), 0u) << r.err;
    if (c.status == 0) {
      EXPECT_EQ(r.out.substr(0, OPEN.size()), OPEN);
    } else {
      // Searched for rather than compared whole, because the event loop line comes first in the
      // error output.
      EXPECT_NE(r.err.find("CRITICAL Connect port fail\n"), std::string::npos) << r.err;
    }
  }
}

TEST_F(RemoteAliases, NamesSortByCharacterCodeOnTheHostToo) {
  LogCapture log(LOG_CRITICAL);  // the main thread's new event loop is reported once per process
  // Character order puts COM10 before COM9, since '1' sorts before '9'. Without an index the first
  // match is taken, and #-3 of three ports is again the first.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {on("vidpid:0x12345678"), "COM10"},
      {on("vidpid:0x12345678#1"), "COM9"},
      {on("vidpid:0x12345678#2"), std::nullopt},
      {on("vidpid:0x10C4EA60#-3"), "/dev/aaa-kvo"},
  };
  for (const auto& [name, device] : cases) {
    const auto resolved = Port::_extractWebSerialAddr(name);
    // An index past the end leaves the device empty, while the host is still returned.
    EXPECT_EQ(resolved.first, device) << name;
    EXPECT_EQ(resolved.second, std::optional<std::string>(world.bridge.host())) << name;
  }
  // The raw listing is not sorted; sorting belongs to alias resolution and to the ports command.
  const PortListing listed = Port::portList(world.bridge.host());
  // The bridge's order: the records as it was told them, the emulator's last.
  ASSERT_EQ(listed.size(), 5u);
  // The size check above has to be fatal, because these lines index into the list.
  EXPECT_EQ(listed[0], (PortRecord{"/dev/aaa-kvo", 0x10C4, 0xEA60, "KVO0001", "Other"}));
  EXPECT_EQ(listed[3], (PortRecord{"COM10", 0x1234, 0x5678, std::nullopt, "Ten"}));
  EXPECT_EQ(listed[4], (PortRecord{world.adapter.device(), 0x10C4, 0xEA60, "KVO0002", "Emulated adapter"}));
}

TEST_F(RemoteAliases, PortsListsTheHostSortedByName) {
  const auto r = runTool({"ports", "--host", world.bridge.host()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Sorted by character code, "/dev" comes before "COM" because '/' is lower than 'C'. The ids are
  // printed as lowercase hex, and a missing serial number as "(none)".
  EXPECT_EQ(r.out, "/dev/aaa-kvo\t10c4:ea60\tKVO0001\tOther\n" + world.adapter.device() +
                       "\t10c4:ea60\tKVO0002\tEmulated adapter\n"
                       "/dev/zzz-kvo\t10c4:ea60\tKVO0003\tOther\n"
                       "COM10\t1234:5678\t(none)\tTen\n"
                       "COM9\t1234:5678\t(none)\tNine\n");
}

TEST(RemotePorts, ListingFailures) {
  // freeLoopbackHost() supplies an address where no bridge answers.
  const auto nobody = runTool({"ports", "-H", freeLoopbackHost(), "-dbgf", PLAIN_LOG});
  EXPECT_EQ(nobody.status, 255);
  EXPECT_EQ(nobody.out, "");
  EXPECT_NE(nobody.err.find("CRITICAL No port listing from host:"), std::string::npos) << nobody.err;
  // This machine: whatever it has, one line per port and success.
  const auto local = runTool({"ports"});
  EXPECT_EQ(local.status, 0) << local.err;
}

TEST(RemoteFailures, NothingListeningFailsAfterTheConnectionWait) {
  const auto start = Clock::now();
  const auto r = runTool({"info", "-d", "/dev/ttyUSB0@" + freeLoopbackHost(), "-dbgf", PLAIN_LOG});
  const double took = secondsSince(start);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.out, "");
  // The lower bound shows that the tool keeps waiting for a connection instead of giving up at
  // once; the upper bound shows that the wait is limited.
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 8.0);
  EXPECT_NE(r.err.find("CRITICAL Connect port fail\n"), std::string::npos) << r.err;
}

TEST(RemoteFailures, ResponseWithoutDoneFailsTheOpen) {
  RemoteAdapter world({}, {"--omit-done"});
  const auto start = Clock::now();
  const auto r = runTool({"info", "-d", world.name(), "-dbgf", PLAIN_LOG});
  // Here the bridge does answer, so the failure must come sooner than the 3 s wait for a missing
  // bridge.
  EXPECT_LT(secondsSince(start), 3.0);
  EXPECT_EQ(r.status, 255);
  // The opening step is not reported at all, as the failure happens before the port counts as
  // open.
  EXPECT_EQ(r.out, "");
  // The order matters: first the incomplete response, then the failed connection, then the device
  // that could not be opened.
  EXPECT_EQ(r.err, "ERROR send_ws_request (" + world.adapter.device() + ", " + world.bridge.host() +
                       "):response without \"done\"\nCRITICAL Connect port fail\nERROR Cannot open " + world.name() +
                       ": no answer from the bridge at ws://" + world.bridge.host() + "\n");
}

TEST(RemoteFailures, ConnectionDroppedMidTransferEndsTheRun) {
  TempDir dir;
  const std::string image = dir.write("image.bin", patternImage(5000, 1));
  // The limit of 20 writes has to fall inside the transfer: late enough for the port to open,
  // early enough to cut the 5000-byte image short.
  RemoteAdapter world({}, {"--drop-after-writes", "20"});
  const auto start = Clock::now();
  const auto r = runTool({"update", image, "-d", world.name(), "-dbgf", PLAIN_LOG}, std::chrono::seconds(30));
  EXPECT_FALSE(r.timedOut);
  // Well under the 30 s given to runTool, so the tool must notice the lost connection itself.
  EXPECT_LT(secondsSince(start), 10.0);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out.substr(0, OPEN.size()), OPEN);
  EXPECT_NE(r.err.find("***Exception Port.Write:Sock closed\n"), std::string::npos) << r.err;
}

TEST(BridgeServer, ADeviceServesOneClientAtATime) {
  RemoteAdapter world;
  Port first(world.name());
  Port second(world.name());
  ASSERT_TRUE(first.Open());
  // The refused object stays usable: the same one opens the device after the first has closed it.
  EXPECT_FALSE(second.Open());  // refused, not waited for
  first.Close();
  EXPECT_TRUE(second.Open());
  // Forced, a client takes the device over; the one that had it can no longer write to it.
  Port third(world.name());
  // Passing true takes the device away from second, which still believes it is open. The two
  // writes below show that the old holder has lost it and the new one has it.
  EXPECT_TRUE(third.Open(true));
  EXPECT_FALSE(second.Write(Bytes{0x7E}));
  EXPECT_TRUE(third.Write(Bytes{0x7E}));
  // Closing the displaced port must work as well, although the device is no longer its own.
  second.Close();
  third.Close();
}

TEST(BridgeServer, SurvivesAClientThatVanishes) {
  RemoteAdapter world({"--silent"});
  {
    ChildProcess tool({toolPath(), "info", "-d", world.name()});
    // The tool has the device open and waits for the silent adapter's answer.
    ASSERT_TRUE(world.bridge.process().waitForError(" opened " + world.adapter.device() + " at 115200 bit/s"))
        << world.bridge.process().errText();
    // SIGKILL cannot be caught, so the tool has no chance to close the port and the bridge only
    // sees the connection disappear. The status is 128 + 9 = 137.
    EXPECT_EQ(tool.stop(SIGKILL), std::optional<int>(128 + SIGKILL));
  }
  // The bridge frees the device once it sees the connection gone.
  Port port(world.name());
  // The bridge may take a moment to notice the loss, and until then an open is refused at once.
  // The loop below therefore retries, for at most 5 s.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  bool opened = false;
  while (!opened && Clock::now() < deadline) opened = static_cast<bool>(port.Open());
  EXPECT_TRUE(opened);
  port.Close();
  // A normal stop with status 0 shows that the bridge was still running after losing its client.
  EXPECT_EQ(world.bridge.process().stop(SIGTERM), std::optional<int>(0));
}

// Covers the three ways to end the bridge, each with status 0: SIGTERM, SIGINT and the end of its
// standard input.
TEST(BridgeServer, ListensOnLoopbackUnlessToldAndStopsCleanly) {
  {
    BridgeOnLoopback bridge;
    // rfind with position 0 can only match at the start, so this is a prefix test; the port number
    // after the colon varies.
    EXPECT_EQ(bridge.host().rfind("127.0.0.1:", 0), 0u) << bridge.host();
    EXPECT_EQ(bridge.process().stop(SIGTERM), std::optional<int>(0));
  }
  {
    BridgeOnLoopback bridge({"--listen", "127.0.0.2"});
    EXPECT_EQ(bridge.host().rfind("127.0.0.2:", 0), 0u) << bridge.host();
    EXPECT_EQ(bridge.process().stop(SIGINT), std::optional<int>(0));
  }
  BridgeOnLoopback bridge;
  EXPECT_EQ(bridge.process().closeStdin(), std::optional<int>(0));
}

}  // namespace
}  // namespace kvo::test

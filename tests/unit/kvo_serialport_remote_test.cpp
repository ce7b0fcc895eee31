// The remote kind of Port against a bridge played by the test: the messages on the wire, the
// records of the caller's thread and of the worker, the buffers' semantics, the settings, the
// close and the info exchange. Failures are in kvo_serialport_remote_failure_test; the real bridge
// server is exercised end to end in remote_test.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "common/kvo_bridge/client.hpp"
#include "common/kvo_bridge/protocol.hpp"
#include "common/kvo_serialport.hpp"
#include "support/log_capture.hpp"
#include "support/port_helpers.hpp"
#include "support/remote_port_helpers.hpp"
#include "support/scripted_bridge.hpp"

namespace kvo {
namespace {

using namespace std::chrono_literals;
using test::byThread;
using test::Clock;
using test::eventually;
using test::LogCapture;
using test::Records;
using test::RemotePortTest;
using test::ScriptedBridge;
using test::secondsSince;
using test::SilentListener;
using test::startsWith;
using test::thrownBy;

TEST_F(RemotePortTest, OpenWriteReadCloseOnTheWireAndInTheLog) {
  ScriptedBridge bridge;
  const std::string h = bridge.host();
  LogCapture log(LOG_DEBUG, true);
  {
    Port port(nameOn(bridge), 115200, false, true);
    EXPECT_FALSE(port.hasWorker());
    ASSERT_TRUE(port.Open());
    EXPECT_TRUE(port.isOpened());
    EXPECT_TRUE(port.hasWorker());
    EXPECT_TRUE(port.Write(Bytes{0x7E, 0x01}));
    bridge.send(R"({"action": "input", "params": {"device": "COM3", "buff": [170, 85]}})");
    EXPECT_EQ(port.Read(2), (Bytes{0xAA, 0x55}));
    port.Close();
    EXPECT_FALSE(port.isOpened());
    EXPECT_FALSE(port.hasWorker());
  }
  EXPECT_TRUE(bridge.waitAllEnded());
  const std::string open = bridge::openRequest("COM3", 115200, false, false);
  const std::string write = bridge::writeRequest("COM3", Bytes{0x7E, 0x01});
  const std::string close = bridge::closeRequest("COM3");
  EXPECT_EQ(bridge.received(), (std::vector<std::string>{open, write, close}));
  const auto records = byThread(log.records());
  EXPECT_EQ(records.caller, (Records{
                                "DEBUG:Port: Init serial:COM3 baud:115200",
                                "INFO:Started thread for (COM3 " + h + ")",
                                "INFO:sending request:" + open,
                                "INFO:SerialPort.Write(COM3):" + splitHexBuff(Bytes{0x7E, 0x01}),
                                "INFO:sending request:" + write,
                                "INFO:SerialPort.Read(COM3):" + splitHexBuff(Bytes{0xAA, 0x55}),
                                "INFO:sending request:" + close,
                                "INFO:Port COM3 has been closed!",
                            }));
  const std::string who = "(COM3, " + h + ")";
  EXPECT_EQ(records.worker, (Records{
                                "INFO:connecting to service:ws://" + h,
                                "INFO:connected to websocket service:ws://" + h + " (127.0.0.1:* -> " + h + ")",
                                "INFO:SOCK.SEND" + who + ":" + open,
                                "INFO:SOCK.SEND" + who + ":" + write,
                                "INFO:SOCK.SEND" + who + ":" + close,
                                "INFO:SOCK.CLOSE" + who,
                                "INFO:Translate requests stopped!",
                                "INFO:loop completed " + who,
                            }));
}

// The marks the latency benchmark reads: one write exchange and one input passes the caller's and
// the worker's points in the order the data travels.
std::mutex g_hopsMutex;
std::vector<Hop> g_hops;

void recordHop(Hop hop) {
  std::lock_guard guard(g_hopsMutex);
  g_hops.push_back(hop);
}

TEST_F(RemotePortTest, AnExchangePassesItsMarksInOrder) {
  ScriptedBridge bridge;
  Port port(nameOn(bridge), 115200, false, true);
  ASSERT_TRUE(port.Open());
  g_hops.clear();
  kvoSetHopRecorder(recordHop);
  EXPECT_TRUE(port.Write(Bytes{0x7E, 0x01}));
  bridge.send(R"({"action": "input", "params": {"device": "COM3", "buff": [170, 85]}})");
  EXPECT_EQ(port.Read(2), (Bytes{0xAA, 0x55}));
  kvoSetHopRecorder(nullptr);
  port.Close();
  std::lock_guard guard(g_hopsMutex);
  EXPECT_EQ(g_hops, (std::vector<Hop>{Hop::RequestQueued, Hop::RequestSent, Hop::WorkerResponse, Hop::CallerResponse,
                                      Hop::WorkerInput, Hop::CallerInput}));
}

TEST_F(RemotePortTest, ReadTakesExactlySizeOrNothing) {
  // The open answer also carries input: one message that is both response and notification.
  ScriptedBridge bridge([](const nlohmann::json& m) -> std::vector<std::string> {
    if (m["action"] == "open") {
      return {R"({"response": "open", "done": true, "action": "input", "params": {"buff": [1, 2, 3]}})"};
    }
    return ScriptedBridge::answerAll()(m);
  });
  Port port(nameOn(bridge), 115200, false, true);
  EXPECT_EQ(port.getReadTimeout(), 3.0);
  ASSERT_TRUE(port.Open());
  EXPECT_EQ(port.inWaiting(), 3u);
  port.setReadTimeout(0.3);
  LogCapture log(LOG_INFO);
  auto start = Clock::now();
  EXPECT_EQ(port.Read(5), Bytes{});
  double waited = secondsSince(start);
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 1.5);
  EXPECT_EQ(port.inWaiting(), 3u);  // left for a later Read
  start = Clock::now();
  EXPECT_EQ(port.Read(3), (Bytes{1, 2, 3}));
  EXPECT_LT(secondsSince(start), 0.25);  // already there: no wait
  EXPECT_EQ(port.Read(0), Bytes{});
  EXPECT_EQ(log.records(), (Records{"INFO:timeout read from port:COM3", "INFO:SerialPort.Read(COM3):",
                                    "INFO:SerialPort.Read(COM3):" + splitHexBuff(Bytes{1, 2, 3})}));
  // The read time-out at creation is 3.0 s.
  port.setReadTimeout(3.0);
  start = Clock::now();
  EXPECT_EQ(port.Read(1), Bytes{});
  waited = secondsSince(start);
  EXPECT_GE(waited, 3.0);
  EXPECT_LT(waited, 4.5);
}

TEST_F(RemotePortTest, SettingsReachTheNextOpenRequest) {
  ScriptedBridge bridge;
  Port port(nameOn(bridge));
  port.set9bMode(true);
  port.setBaudrate(9600);
  ASSERT_TRUE(port.Open(true));
  port.Close();
  EXPECT_EQ(bridge.received(), (std::vector<std::string>{bridge::openRequest("COM3", 9600, true, true),
                                                         bridge::closeRequest("COM3")}));
}

TEST_F(RemotePortTest, CloseOfANeverOpenedPortDoesNothing) {
  LogCapture log;
  Port port("COM3@127.0.0.1:1");
  log.clear();
  port.Close();
  port.Close(true);
  EXPECT_EQ(log.records(), Records{});
  EXPECT_EQ(port.Read(0), Bytes{});
  EXPECT_FALSE(port.Write(Bytes{1}));
}

TEST_F(RemotePortTest, DestructionClosesAndAQueuedRequestStillGoesOut) {
  ScriptedBridge bridge([](const nlohmann::json& m) -> std::vector<std::string> {
    if (m["action"] == "open") return {R"({"response": "open", "done": true})"};
    return {};  // the close request is never answered
  });
  LogCapture log(LOG_ERROR);
  {
    Port port(nameOn(bridge), 115200, false, true);
    ASSERT_TRUE(port.Open());
    port.setNetworkResponseTimeout(0);  // the exchange gives up at once, the request stays queued
  }
  EXPECT_TRUE(bridge.waitAllEnded());
  EXPECT_EQ(bridge.received(), (std::vector<std::string>{bridge::openRequest("COM3", 115200, false, false),
                                                         bridge::closeRequest("COM3")}));
  EXPECT_EQ(log.records(), (Records{"ERROR:NO response for request:" + bridge::closeRequest("COM3") +
                                    " (Timeout:0.00)"}));
}

// The info exchange of the port listing, on a connection of its own.
TEST_F(RemotePortTest, HostInfoTakesTheFirstAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // to the info request
    std::optional<PortListing> listing;
  };
  const std::string good = R"({"info": [{"name": "COM9", "vid": 1, "pid": 2, "uuid": 255, "description": "d"}]})";
  const Case cases[] = {
      {"records", {good}, PortListing{{"COM9", 1, 2, "ff", "d"}}},
      {"empty listing", {R"({"info": []})"}, PortListing{}},
      {"first message without info", {R"({"response": "info", "done": true})", good}, std::nullopt},
      {"not JSON", {"[oops"}, std::nullopt},
      {"no answer", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge([&](const nlohmann::json&) { return c.answers; });
    LogCapture log(LOG_INFO);
    const auto start = Clock::now();
    EXPECT_EQ(Port::extractHostInfo(bridge.host()), c.listing);
    EXPECT_LT(secondsSince(start), 3.0);  // the answer wait is bounded
    EXPECT_EQ(bridge.received(), (std::vector<std::string>{R"({"action": "info"})"}));
    EXPECT_TRUE(bridge.waitAllEnded());
    // The main thread's new event loop is reported once per process, by whichever test lists first.
    Records records = log.records();
    std::erase_if(records, [](const std::string& r) { return startsWith(r, "ERROR:*** (Thread:MainThread) New event loop:"); });
    const Records expected = c.listing ? Records{"INFO:Port metadata for host:" + bridge.host() + " MD:" + c.answers[0]}
                                       : Records{};
    EXPECT_EQ(records, expected);
  }
  SilentListener nobody(false);
  EXPECT_EQ(Port::extractHostInfo(nobody.host()), std::nullopt);
  EXPECT_EQ(Port::portList(nobody.host()), PortListing{});
}

}  // namespace
}  // namespace kvo

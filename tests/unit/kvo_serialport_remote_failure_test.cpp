// The remote kind of Port when the bridge refuses, stays silent, is not there, ends or drops the
// connection, or sends what cannot be read: every failure reaches the caller as a result or as the
// operation's own exception, never as a hang.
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

TEST_F(RemotePortTest, OpenFailsOnARefusalOrAFaultyAnswer) {
  struct Case {
    const char* name;
    std::string answer;  // to the open request
    std::string error;   // the exchange's record, "" for none
  };
  const Case cases[] = {
      {"refused", R"({"response": "open", "done": false})", ""},
      {"no done", R"({"response": "open"})", "response without \"done\""},
      {"done not a flag", R"({"response": "open", "done": 1})", "response whose \"done\" is not true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge([&](const nlohmann::json&) { return std::vector<std::string>{c.answer}; });
    LogCapture log(LOG_ERROR);
    for (bool raise : {false, true}) {
      Port port(nameOn(bridge), 115200, false, raise);
      EXPECT_FALSE(port.Open());  // never throws, also under the policy
      EXPECT_FALSE(port.isOpened());
      EXPECT_FALSE(port.hasWorker());
    }
    // The port never opened: no close request follows the open request.
    const std::string open = bridge::openRequest("COM3", 115200, false, false);
    EXPECT_EQ(bridge.received(), (std::vector<std::string>{open, open}));
    const std::string record = "ERROR:send_ws_request (COM3, " + bridge.host() + "):" + c.error;
    EXPECT_EQ(log.records(), c.error.empty() ? Records{} : (Records{record, record}));
  }
}

TEST_F(RemotePortTest, UnansweredRequestsFailAfterTheResponseTimeout) {
  // The bridge answers the open request of COM3 only.
  ScriptedBridge bridge([](const nlohmann::json& m) -> std::vector<std::string> {
    if (m["action"] == "open" && m["params"]["device"] == "COM3") return {R"({"response": "open", "done": true})"};
    return {};
  });
  Port port(nameOn(bridge));
  ASSERT_TRUE(port.Open());
  port.setNetworkResponseTimeout(0.3);
  LogCapture log(LOG_ERROR);
  const auto start = Clock::now();
  EXPECT_FALSE(port.Write(Bytes{1}));
  EXPECT_GE(secondsSince(start), 0.3);
  EXPECT_TRUE(port.isOpened());  // the connection is still there
  port.Close();                   // unanswered too: the worker stops all the same
  EXPECT_FALSE(port.hasWorker());
  EXPECT_FALSE(port.isOpened());
  EXPECT_TRUE(bridge.waitAllEnded());
  EXPECT_EQ(log.records(),
            (Records{"ERROR:NO response for request:" + bridge::writeRequest("COM3", Bytes{1}) + " (Timeout:0.30)",
                     "ERROR:NO response for request:" + bridge::closeRequest("COM3") + " (Timeout:0.30)"}));

  // No answer to the open request: Open false, with the default time-out of 2.0 s in the record.
  LogCapture second(LOG_ERROR);
  Port silent("COM4@" + bridge.host(), 115200, false, true);
  EXPECT_FALSE(silent.Open());
  EXPECT_FALSE(silent.hasWorker());
  EXPECT_EQ(second.records(), (Records{"ERROR:NO response for request:" +
                                       bridge::openRequest("COM4", 115200, false, false) + " (Timeout:2.00)"}));
}

TEST_F(RemotePortTest, NothingListeningGivesFalseAfterTheConnectionWait) {
  SilentListener nobody(false);
  LogCapture log(LOG_ERROR, true);
  for (bool raise : {false, true}) {
    Port port("COM3@" + nobody.host(), 115200, false, raise);
    const auto start = Clock::now();
    EXPECT_FALSE(port.Open());
    const double waited = secondsSince(start);
    EXPECT_GE(waited, 2.9);
    EXPECT_LT(waited, 4.5);
    EXPECT_FALSE(port.hasWorker());
    EXPECT_FALSE(port.isOpened());
  }
  const auto records = byThread(log.records());
  EXPECT_EQ(records.caller, Records{});
  const std::string refused =
      "ERROR:_process_websock (COM3, " + nobody.host() + "):connect: Connection refused";
  EXPECT_EQ(records.worker, (Records{refused, refused}));
}

TEST_F(RemotePortTest, EmptyHostNeverConnects) {
  LogCapture log(LOG_ERROR);
  Port port("COM3@");
  EXPECT_EQ(port.host(), std::optional<std::string>(""));
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.hasWorker());
  EXPECT_EQ(log.records(), (Records{"ERROR:_process_websock (COM3, ):address: Invalid argument"}));
}

TEST_F(RemotePortTest, StoppingWhileConnectingLeavesNothingOpen) {
  SilentListener stalled(true);
  bridge::BridgeClient line("COM3", stalled.host());
  line._createWSThread();
  ASSERT_TRUE(stalled.acceptClient());  // TCP is up, the handshake never completes
  const auto start = Clock::now();
  line._stopWSThread();
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_FALSE(line.hasWorker());
  EXPECT_FALSE(line.connected());
  EXPECT_TRUE(stalled.clientClosed());
}

TEST_F(RemotePortTest, ConnectionEndedByTheBridgeLeavesThePortNotOpen) {
  ScriptedBridge bridge;
  Port port(nameOn(bridge), 115200, false, true);
  ASSERT_TRUE(port.Open());
  bridge.closeNormally();
  ASSERT_TRUE(eventually([&] { return !port.isOpened(); }));
  LogCapture log(LOG_INFO, true);
  EXPECT_EQ(thrownBy([&] { port.Read(1); }), "Port is not open");
  EXPECT_EQ(thrownBy([&] { port.Write(Bytes{1}); }), "Port is not open");
  EXPECT_EQ(thrownBy([&] { port.inWaiting(); }), "Port is not open");
  port.setRaiseException(false);
  EXPECT_FALSE(port.Write(Bytes{1}));
  EXPECT_EQ(port.inWaiting(), 0u);
  EXPECT_TRUE(port.hasWorker());  // the worker stays until Close
  port.Close();                   // no connection: no close request
  EXPECT_FALSE(port.hasWorker());
  EXPECT_EQ(byThread(log.records()).caller, (Records{"INFO:Port COM3 has been closed!"}));
  EXPECT_EQ(bridge.received().size(), 1u);
}

TEST_F(RemotePortTest, ConnectionLostDuringAWaitFailsTheOperationAtOnce) {
  struct Case {
    const char* name;
    bool raise;
    std::string thrown;
    Records records;
  };
  const Case cases[] = {
      {"policy", true, "Read", {"ERROR:***Exception Port.Read:Sock closed"}},
      {"no policy", false, "", {"INFO:timeout read from port:COM3", "INFO:SerialPort.Read(COM3):"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge;
    Port port(nameOn(bridge), 115200, false, c.raise);
    ASSERT_TRUE(port.Open());
    LogCapture log(LOG_INFO, true);
    bridge.dropAfter(300ms);
    const auto start = Clock::now();
    EXPECT_EQ(thrownBy([&] { EXPECT_EQ(port.Read(1), Bytes{}); }), c.thrown);
    EXPECT_LT(secondsSince(start), 2.0);  // not the 3.0 s read time-out
    EXPECT_FALSE(port.isOpened());
    const auto records = byThread(log.records());
    EXPECT_EQ(records.caller, c.records);
    // The worker names the lost connection.
    ASSERT_EQ(records.worker.size(), 1u);
    EXPECT_TRUE(startsWith(records.worker[0], "ERROR:_process_websock (COM3, " + bridge.host() + "):read: "))
        << records.worker[0];
  }
}

TEST_F(RemotePortTest, MalformedOrOversizedMessagesEndTheConnection) {
  struct Case {
    const char* name;
    std::string message;
    std::string failure;
  };
  const Case cases[] = {
      {"not JSON", "{oops", "message is not JSON"},
      {"input without buff", R"({"action": "input", "params": {}})", "input notification without \"buff\""},
      {"over 1 MiB", R"({"response": ")" + std::string(bridge::BRIDGE_MESSAGE_MAX, 'x') + R"("})",
       "read: The WebSocket message exceeded the locally configured limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBridge bridge;
    Port port(nameOn(bridge));
    ASSERT_TRUE(port.Open());
    LogCapture log(LOG_ERROR);
    bridge.send(c.message);
    ASSERT_TRUE(eventually([&] { return !port.isOpened(); }));
    EXPECT_TRUE(bridge.waitAllEnded());
    port.Close();
    EXPECT_EQ(log.records(), (Records{"ERROR:_process_websock (COM3, " + bridge.host() + "):" + c.failure}));
  }
}

TEST_F(RemotePortTest, OpenAfterALostConnectionNeedsACloseOrTheConnectionWait) {
  ScriptedBridge bridge;
  LogCapture log(LOG_CRITICAL);  // the lost connection's record is another test's
  Port port(nameOn(bridge));
  ASSERT_TRUE(port.Open());
  bridge.drop();
  ASSERT_TRUE(eventually([&] { return !port.isOpened(); }));
  // The old worker has no connection and makes none: 3.0 s, false, and the port closes itself.
  const auto start = Clock::now();
  EXPECT_FALSE(port.Open());
  EXPECT_GE(secondsSince(start), 2.9);
  EXPECT_FALSE(port.hasWorker());
  EXPECT_TRUE(port.Open());  // a fresh worker
  port.Close();
  EXPECT_EQ(bridge.accepted(), 2);
}

}  // namespace
}  // namespace kvo

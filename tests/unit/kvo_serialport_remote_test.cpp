// The remote kind of Port against a bridge played by the test: the messages on the wire, the
// records of the caller's thread and of the worker, the buffers' semantics and every failure the
// connection can have. The real bridge server is exercised end to end in remote_test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/kvo_serialport.hpp"
#include "common/kvo_serialport/bridge_protocol.hpp"
#include "common/kvo_serialport/remote_line.hpp"
#include "support/log_capture.hpp"
#include "support/port_helpers.hpp"
#include "support/scripted_bridge.hpp"

namespace kvo {
namespace {

using namespace std::chrono_literals;
using test::Clock;
using test::LogCapture;
using test::Records;
using test::ScriptedBridge;
using test::secondsSince;
using test::startsWith;
using test::thrownBy;

// Records of the caller's thread and of the worker, each in its own order. The worker's view of
// its connection names an ephemeral local port, shown as "*".
struct ByThread {
  Records caller, worker;
};
ByThread byThread(const Records& records) {
  ByThread split;
  static const std::regex ephemeral(R"(\(127\.0\.0\.1:\d+ -> )");
  for (const auto& r : records) {
    const auto bar = r.find('|');
    const std::string text = r.substr(bar + 1);
    if (r.compare(0, bar, "MainThread") == 0) {
      split.caller.push_back(text);
    } else {
      split.worker.push_back(std::regex_replace(text, ephemeral, "(127.0.0.1:* -> "));
    }
  }
  return split;
}

// Waits until cond holds, testing it again after each short pause, for at most deadline.
template <typename Cond>
bool eventually(Cond cond, std::chrono::milliseconds deadline = 5s) {
  const auto end = Clock::now() + deadline;
  while (!cond()) {
    if (Clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A loopback port where nothing listens, and a listener that accepts but never answers.
class SilentListener {
 public:
  explicit SilentListener(bool listen) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    _host = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    if (listen) {
      ::listen(_fd, 4);
    } else {
      ::close(_fd);  // the port stays free for a while: nothing listens there
      _fd = -1;
    }
  }
  ~SilentListener() {
    if (_peer >= 0) ::close(_peer);
    if (_fd >= 0) ::close(_fd);
  }
  const std::string& host() const { return _host; }
  // Accepts the client's TCP connection (bounded wait).
  bool acceptClient() {
    pollfd p{_fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    _peer = ::accept4(_fd, nullptr, nullptr, SOCK_CLOEXEC);
    return _peer >= 0;
  }
  // True once the client closed its side (end of file), within the deadline.
  bool clientClosed(int deadlineMs = 5000) {
    const auto end = Clock::now() + std::chrono::milliseconds(deadlineMs);
    while (Clock::now() < end) {
      pollfd p{_peer, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char sink[512];
      const ssize_t n = ::read(_peer, sink, sizeof sink);
      if (n <= 0) return true;  // the handshake request is read and dropped
    }
    return false;
  }

 private:
  int _fd = -1;
  int _peer = -1;
  std::string _host;
};

class RemotePortTest : public ::testing::Test {
 protected:
  std::string nameOn(const ScriptedBridge& bridge) const { return "COM3@" + bridge.host(); }
};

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
  RemoteLine line("COM3", stalled.host());
  line._createWSThread();
  ASSERT_TRUE(stalled.acceptClient());  // TCP is up, the handshake never completes
  const auto start = Clock::now();
  line._stopWSThread();
  EXPECT_LT(secondsSince(start), 1.0);
  EXPECT_FALSE(line.hasWorker());
  EXPECT_FALSE(line.connected());
  EXPECT_TRUE(stalled.clientClosed());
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

// The serial bridge's messages as text (both ways) and the locked buffers between a remote port's
// caller and its worker.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "common/kvo_bridge/protocol.hpp"
#include "support/log_capture.hpp"
#include "support/port_helpers.hpp"

namespace kvo {
namespace {

using namespace bridge;
using test::Clock;
using test::secondsSince;

// Compares whole strings, so the member order and the space after each colon and comma are part of
// what is checked. A change that only alters spacing or order fails here even though the JSON
// would still mean the same.
TEST(BridgeRequests, TextsHaveTheBridgeLayout) {
  struct Case {
    const char* name;
    std::string text, expected;
  };
  const Case cases[] = {
      {"open", openRequest("/dev/ttyUSB0", 115200, false, false),
       R"({"action": "open", "params": {"device": "/dev/ttyUSB0", "baudrate": 115200, "b_force": false, "b_9bit": false}})"},
      {"open forced, 9-bit", openRequest("COM3", 9600, true, true),
       R"({"action": "open", "params": {"device": "COM3", "baudrate": 9600, "b_force": true, "b_9bit": true}})"},
      {"write", writeRequest("COM3", Bytes{0x7E, 0x00, 0xFF}),
       R"({"action": "write", "params": {"device": "COM3", "buff": [126, 0, 255]}})"},
      {"write nothing", writeRequest("COM3", Bytes{}), R"({"action": "write", "params": {"device": "COM3", "buff": []}})"},
      {"close", closeRequest("/dev/ttyACM1"), R"({"action": "close", "params": {"device": "/dev/ttyACM1"}})"},
      {"info", infoRequest(), R"({"action": "info"})"},
      // Device names are JSON text like any other: quotes, backslashes, controls and non-ASCII escaped.
      {"escaped device", closeRequest("a\"b\\c\nd\x01\xC3\xA9"),
       R"({"action": "close", "params": {"device": "a\"b\\c\nd\u0001\u00e9"}})"},
      {"invalid UTF-8 replaced", closeRequest("x\xFFy"), R"({"action": "close", "params": {"device": "x\ufffdy"}})"},
      {"response", response("write", true), R"({"response": "write", "done": true})"},
      {"input", inputNotification("COM3", Bytes{1, 2}),
       R"({"action": "input", "params": {"device": "COM3", "buff": [1, 2]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;
}

// The keys go in as z, a, m, which is not alphabetical, so a JSON type that sorts its keys would
// put "a" first and fail. The nested object and the mixed array check that the same spacing is
// used at each depth.
TEST(BridgeRequests, DumpKeepsMemberOrderAndNests) {
  OrderedJson value;
  value["z"] = 1;
  value["a"] = OrderedJson::array({true, nullptr, "t"});
  value["m"] = OrderedJson::object();
  value["m"]["k"] = -2;
  EXPECT_EQ(dumpMessage(value), R"({"z": 1, "a": [true, null, "t"], "m": {"k": -2}})");
}

// Covers the client's reader, decodeMessage, which gives either a BridgeMessage or a MessageError.
// A message may be a response, an input notification, both, or neither: {"other": 1} is accepted
// with nothing set, while a notification with unusable params is refused as a whole.
TEST(BridgeMessages, DecodedIntoBuffersOrRefused) {
  struct Case {
    const char* text;
    bool ok;
    // Set by the presence of the "response" key, not by its value, so {"response": null} still
    // counts as a response.
    bool response;  // the whole object kept as a response
    // Set when "action" is present, whatever its value: the number 7 is taken as input too. It can
    // be true together with response, as in the row that carries both "response" and "action" and
    // yields the buffer {9}.
    bool input;
    Bytes buff;
    // Compared only for refused rows. For a bad element it ends with the offending value, such as
    // 256 or 1.5, but for a nested array it ends with the type's name, "array".
    std::string error;
  };
  // An element must be a whole number from 0 to 255. The row with 18446744073709551615 guards the
  // unsigned 64-bit range: read as a signed number it would turn into -1, yet the error has to
  // show it as it was sent.
  const Case cases[] = {
      {R"({"response": "open", "done": true})", true, true, false, {}, ""},
      {R"({"response": null})", true, true, false, {}, ""},
      {R"({"action": "input", "params": {"buff": [1, 2, 255]}})", true, false, true, {1, 2, 255}, ""},
      {R"({"action": 7, "params": {"device": "x", "buff": []}})", true, false, true, {}, ""},
      {R"({"response": "w", "done": true, "action": "in", "params": {"buff": [9]}})", true, true, true, {9}, ""},
      {R"({"other": 1})", true, false, false, {}, ""},
      {"not json", false, false, false, {}, "message is not JSON"},
      {R"([1, 2])", false, false, false, {}, "message is not a JSON object"},
      {R"({"action": "input"})", false, false, false, {}, "input notification without \"params\""},
      {R"({"action": "input", "params": []})", false, false, false, {}, "input notification without \"params\""},
      {R"({"action": "input", "params": {}})", false, false, false, {}, "input notification without \"buff\""},
      {R"({"action": "input", "params": {"buff": 5}})", false, false, false, {}, "input notification without \"buff\""},
      {R"({"action": "input", "params": {"buff": [256]}})", false, false, false, {},
       "input notification with a value that is no byte: 256"},
      {R"({"action": "input", "params": {"buff": [-1]}})", false, false, false, {},
       "input notification with a value that is no byte: -1"},
      {R"({"action": "input", "params": {"buff": [1.5]}})", false, false, false, {},
       "input notification with a value that is no byte: 1.5"},
      {R"({"action": "input", "params": {"buff": [[1]]}})", false, false, false, {},
       "input notification with a value that is no byte: array"},
      {R"({"action": "input", "params": {"buff": [18446744073709551615]}})", false, false, false, {},
       "input notification with a value that is no byte: 18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto decoded = decodeMessage(c.text);
    // Must be an ASSERT: with the wrong alternative held, the std::get calls below would throw
    // std::bad_variant_access instead of reporting a mismatch.
    ASSERT_EQ(std::holds_alternative<BridgeMessage>(decoded), c.ok);
    if (!c.ok) {
      EXPECT_EQ(std::get<MessageError>(decoded).what, c.error);
      continue;
    }
    const auto& message = std::get<BridgeMessage>(decoded);
    EXPECT_EQ(message.response.has_value(), c.response);
    if (message.response) {
      // The expected value is parsed afresh from the row's text, which shows that the entire
      // object is kept, including members such as "done" and even "action", and not just the value
      // of "response".
      EXPECT_EQ(*message.response, nlohmann::json::parse(c.text));
    }
    EXPECT_EQ(message.input, c.input);
    EXPECT_EQ(message.buff, c.buff);
  }
}

// Seven array entries go in and four records come out. An entry needs a text "name" to count, so
// {"vid": 1}, the bare 5 and {"name": 3} are dropped without spoiling the others. Other members
// are judged one at a time: the text "x" as vid leaves only vid unset, and COM12 keeps its uuid.
TEST(BridgeMessages, InfoAnswerBecomesPortRecords) {
  const auto ports = decodeInfoAnswer(
      R"({"info": [{"name": "COM9", "vid": 4292, "pid": 60000, "uuid": "AB12", "description": "CP2102N"},)"
      R"( {"name": "COM10", "vid": 0, "pid": 0, "uuid": 255, "description": ""},)"
      R"( {"name": "COM11"}, {"vid": 1}, 5, {"name": 3}, {"name": "COM12", "vid": "x", "uuid": -255}]})");
  ASSERT_TRUE(ports.has_value());
  // A numeric uuid is turned into lower-case hex with its sign in front, so 255 gives "ff" and
  // -255 gives "-ff". Members that were sent as 0 or "" stay as such, and only missing or unusable
  // ones become nullopt. The records keep the order of the answer.
  const PortListing expected = {
      {"COM9", 4292, 60000, "AB12", "CP2102N"},
      {"COM10", 0, 0, "ff", ""},
      {"COM11", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"COM12", std::nullopt, std::nullopt, "-ff", std::nullopt},
  };
  EXPECT_EQ(*ports, expected);
  // Without an "info" array the result is nullopt, not an empty listing, so a caller can tell a
  // useless answer from one that lists no ports. The empty text and the top-level array show that
  // bad input is reported the same way and does not throw.
  for (const char* nothing : {"", "{}", R"({"info": 3})", "[]", R"({"response": 1})"}) {
    EXPECT_FALSE(decodeInfoAnswer(nothing).has_value()) << nothing;
  }
}

// The ids are given in hex and appear in decimal, for example 0x10C4 as 4292 and 0xEA60 as 60000.
// The third port has no uuid, and the member is left out of the text instead of being written as
// null, while 0 and "" are written for the second port.
TEST(BridgeMessages, InfoAnswerRoundTrip) {
  const PortListing ports = {{"/dev/ttyUSB0", 0x10C4, 0xEA60, "0001", "CP2102N USB to UART"},
                             {"/dev/ttyS0", 0, 0, "-", ""},
                             {"/dev/ttyACM0", 0x1915, 0x520F, std::nullopt, "nRF"}};
  const std::string text = infoAnswer(ports);
  EXPECT_EQ(text,
            R"({"info": [{"name": "/dev/ttyUSB0", "vid": 4292, "pid": 60000, "uuid": "0001", "description": )"
            R"("CP2102N USB to UART"}, {"name": "/dev/ttyS0", "vid": 0, "pid": 0, "uuid": "-", "description": ""}, )"
            R"({"name": "/dev/ttyACM0", "vid": 6421, "pid": 21007, "description": "nRF"}]})");
  // Decoding must give back an equal listing, which works only because the writer omits unset
  // members and the reader turns omitted members into nullopt. Change one side and the other has
  // to follow.
  EXPECT_EQ(decodeInfoAnswer(text), std::optional<PortListing>(ports));
}

// Shows the defaults and the refusals of parseWsAddress. Without a port the service is "80", and
// without a path the target is "/". IPv6 brackets are removed from the host. An empty host, a port
// that is not a number, a port above 65535 and an unclosed bracket give no address at all.
TEST(BridgeAddress, HostTextSplitForConnecting) {
  struct Case {
    const char* text;
    bool ok;
    // For refused rows the three expected texts are placeholders: the loop moves on before it
    // compares them.
    const char* host;
    const char* service;
    const char* target;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", true, "127.0.0.1", "8765", "/"},
      {"bridge.local", true, "bridge.local", "80", "/"},
      {"bridge.local:81/serial", true, "bridge.local", "81", "/serial"},
      {"[::1]:9000", true, "::1", "9000", "/"},
      {"[::1]", true, "::1", "80", "/"},
      {"", false, "", "", ""},
      {":8765", false, "", "", ""},
      {"host:port", false, "", "", ""},
      {"host:70000", false, "", "", ""},
      {"[::1", false, "", "", ""},
      {"wss://bridge.local:8765/s", true, "bridge.local", "8765", "/s"},
      {"ws://[::1]:9000", true, "::1", "9000", "/"},
      {"wss://", false, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parseWsAddress(c.text);
    ASSERT_EQ(address.has_value(), c.ok);
    if (!address) continue;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->service, c.service);
    EXPECT_EQ(address->target, c.target);
  }
}

TEST(BridgeAddress, SchemeAsksForTlsOrPlainAndStaysOutOfTheAuthority) {
  struct Case {
    const char* text;
    WsScheme scheme;
    const char* authority;
  };
  const Case cases[] = {
      {"wss://bridge.local:8765/s", WsScheme::Tls, "bridge.local:8765"},
      {"ws://[::1]:9000", WsScheme::Plain, "[::1]:9000"},
      {"127.0.0.1:8765/s", WsScheme::Unspecified, "127.0.0.1:8765"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto address = parseWsAddress(c.text);
    ASSERT_TRUE(address);
    EXPECT_EQ(address->scheme, c.scheme);
    EXPECT_EQ(address->authority, c.authority);
  }
}

// ---- Locked buffers -------------------------------------------------------------------------

TEST(LockedBuffers, TakeIsAllOrNothingInOrder) {
  LockedQueue<std::uint8_t> buff;
  buff.push(Bytes{1, 2, 3});
  EXPECT_EQ(buff.size(), 3u);
  // Three items are held and four are asked for, so nothing is handed out. The size check after it
  // proves that the failed take did not remove the three.
  EXPECT_EQ(buff.tryPop(4), std::nullopt);
  EXPECT_EQ(buff.size(), 3u);
  EXPECT_EQ(buff.tryPop(2), std::optional<Bytes>({1, 2}));
  buff.push(Bytes{4});
  // After the first take only 3 is left, so this pair comes from two different pushes: the queue
  // joins them in order and does not keep push boundaries. Both items are already there, so a
  // timeout of zero is enough.
  EXPECT_EQ(buff.pop(2, 0.0), std::optional<Bytes>({3, 4}));
  buff.push(Bytes{5});
  buff.clear();
  EXPECT_EQ(buff.size(), 0u);
}

// One item is present and two are asked for, so the take has to use up its full 0.3 s and then
// fail. The lower bound catches a take that returns early, and the upper bound of 1.0 s leaves
// room for a slow scheduler.
TEST(LockedBuffers, BlockingTakeWaitsItsTimeoutThenLeavesWhatIsThere) {
  LockedQueue<std::string> buff;
  buff.push({"a"});
  const auto start = Clock::now();
  EXPECT_EQ(buff.pop(2, 0.3), std::nullopt);
  const double waited = secondsSince(start);
  EXPECT_GE(waited, 0.3);
  EXPECT_LT(waited, 1.0);
  // The failed take must have left "a" in place, otherwise this one would find an empty queue.
  EXPECT_EQ(buff.pop(1, 0.0), std::optional<std::vector<std::string>>({"a"}));
}

TEST(LockedBuffers, BlockingTakeWakesWhenItemsArrive) {
  LockedQueue<std::uint8_t> buff;
  std::thread worker([&] {
    // Two pushes: the take needs both.
    buff.push(Bytes{7});
    // If the waiter wakes after the first push it finds one item of the two it needs and has to go
    // on waiting. The worker may also finish both pushes before the take begins, and the result is
    // the same either way.
    buff.push(Bytes{8});
  });
  const auto start = Clock::now();
  const auto taken = buff.pop(2, 10.0);
  const double waited = secondsSince(start);
  // The thread must be joined before it goes out of scope, since destroying a joinable std::thread
  // ends the program. It also uses the queue by reference, so the queue has to outlive it.
  worker.join();
  EXPECT_EQ(taken, std::optional<Bytes>({7, 8}));
  EXPECT_LT(waited, 2.0);  // woken by the push, not by the 10 s timeout
}

TEST(LockedBuffers, GiveUpEndsTheWaitButTakesWhatCameBefore) {
  LockedQueue<std::uint8_t> buff;
  // Atomic because the worker writes it while the waiting thread reads it from inside the
  // predicate.
  std::atomic<bool> gone{false};
  std::thread worker([&] {
    // The flag is set before the wake-up. The other way round, the waiter could wake, still read
    // false and go back to sleep with no further wake-up coming, until the 10 s had passed.
    gone = true;
    buff.wakeWaiters();
  });
  const auto start = Clock::now();
  EXPECT_EQ(buff.pop(1, 10.0, [&] { return gone.load(); }), std::nullopt);
  EXPECT_LT(secondsSince(start), 2.0);
  worker.join();
  buff.push(Bytes{1});
  // The predicate is true from the start, yet the byte is returned: what is already queued is
  // taken before giving up is considered. A reader can therefore still collect data that arrived
  // before the connection went away.
  EXPECT_EQ(buff.pop(1, 10.0, [] { return true; }), std::optional<Bytes>(Bytes{1}));
}

// Uses a new thread because the loop belongs to the thread that asks for it, and the test's own
// thread might already have one. The first call creates the loop and logs it, and the second must
// return the same loop without another record.
TEST(EventLoops, AThreadWithoutALoopGetsOneAndItIsReported) {
  test::LogCapture log(LOG_ERROR);
  // Filled in by the thread and read after join, which makes the writes visible here. By then the
  // thread has ended, so the pointers are only compared and must not be dereferenced.
  boost::asio::io_context* first = nullptr;
  boost::asio::io_context* second = nullptr;
  std::thread([&] {
    first = &kvoSyncEventLoop();
    second = &kvoSyncEventLoop();
  }).join();
  EXPECT_EQ(first, second);  // kept for the thread's life
  const auto records = log.records();
  // Exactly one record for two calls. The ASSERT also protects the records[0] accesses that
  // follow.
  ASSERT_EQ(records.size(), 1u);
  // Only the fixed parts of the record are matched, because the thread's number and the loop's
  // address differ from run to run.
  EXPECT_TRUE(test::startsWith(records[0], "ERROR:*** (Thread:Thread-")) << records[0];
  EXPECT_NE(records[0].find(") New event loop:0x"), std::string::npos) << records[0];
}

// ---- The bridge's side: requests in, refusals out, peer text in log records --------------------

// Every member of a decoded request, so a failure shows which one differs.
void expectSameRequest(const BridgeRequest& actual, const BridgeRequest& expected) {
  EXPECT_EQ(actual.action, expected.action);
  EXPECT_EQ(actual.device, expected.device);
  EXPECT_EQ(actual.baudrate, expected.baudrate);
  EXPECT_EQ(actual.bForce, expected.bForce);
  EXPECT_EQ(actual.b9bit, expected.b9bit);
  // An absent buffer and an empty one are different values here, which is how a refused "buff" is
  // told apart from a valid write of no bytes.
  EXPECT_EQ(actual.buff, expected.buff);
}

// One row for decodeRequest. The alternative held by expected also says which outcome is wanted: a
// BridgeRequest for accepted text, a RequestError for a refusal.
struct RequestCase {
  const char* name;
  std::string text;
  std::variant<BridgeRequest, RequestError> expected;
};

// A failed ASSERT returns from this function only, so the calling loop still runs its remaining
// rows. The trace adds the row's name and text to each failure.
void expectDecoded(const RequestCase& c) {
  SCOPED_TRACE(std::string(c.name) + ": " + c.text);
  const auto decoded = decodeRequest(c.text);
  // Equal indexes mean that both sides hold the same kind of result, which the std::get calls
  // below rely on.
  ASSERT_EQ(decoded.index(), c.expected.index());
  if (const auto* error = std::get_if<RequestError>(&c.expected)) {
    EXPECT_EQ(std::get<RequestError>(decoded).action, error->action);
    EXPECT_EQ(std::get<RequestError>(decoded).what, error->what);
  } else {
    expectSameRequest(std::get<BridgeRequest>(decoded), std::get<BridgeRequest>(c.expected));
  }
}

// Feeds the client's own request builders into the bridge's decoder, so the two sides are checked
// against each other and not against hand-written text. Members left out of an expected request
// keep their defaults, and for the two flags that default equals an explicit false.
TEST(BridgeServerRequests, ClientTextsDecodeIntoTheirMembers) {
  Bytes everyByte(256);
  // Covers 0 to 255, so a value above 127 that was treated as signed on the way would show up.
  for (std::size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<std::uint8_t>(i);
  const RequestCase cases[] = {
      {"open", openRequest("/dev/ttyUSB0", 115200, false, false),
       BridgeRequest{.action = "open", .device = "/dev/ttyUSB0", .baudrate = 115200}},
      {"open forced, 9-bit", openRequest("COM3", 9600, true, true),
       BridgeRequest{.action = "open", .device = "COM3", .baudrate = 9600, .bForce = true, .b9bit = true}},
      {"open forced only", openRequest("COM3", 460800, true, false),
       BridgeRequest{.action = "open", .device = "COM3", .baudrate = 460800, .bForce = true}},
      {"write", writeRequest("COM3", Bytes{0x7E, 0x00, 0xFF}),
       BridgeRequest{.action = "write", .device = "COM3", .buff = Bytes{0x7E, 0x00, 0xFF}}},
      {"write every byte value", writeRequest("/dev/ttyACM0", everyByte),
       BridgeRequest{.action = "write", .device = "/dev/ttyACM0", .buff = everyByte}},
      // An empty write still carries a buffer: present and empty, not absent.
      {"write nothing", writeRequest("COM3", Bytes{}), BridgeRequest{.action = "write", .device = "COM3", .buff = Bytes{}}},
      {"close", closeRequest("/dev/ttyACM1"), BridgeRequest{.action = "close", .device = "/dev/ttyACM1"}},
      // The client escapes quotes, backslashes, controls and non-ASCII; the bridge gets the same bytes back.
      {"close, escaped device", closeRequest("a\"b\\c\nd\x01\xC3\xA9"),
       BridgeRequest{.action = "close", .device = "a\"b\\c\nd\x01\xC3\xA9"}},
      {"info", infoRequest(), BridgeRequest{.action = "info"}},
  };
  for (const auto& c : cases) expectDecoded(c);
}

// Only three faults refuse a request: text that is not JSON, JSON that is not an object, and an
// "action" that is missing or not text. Any other bad member is treated as if it had not been sent
// and its neighbours are kept, so "b_force": "true" is dropped while "b_9bit": true still counts.
TEST(BridgeServerRequests, BadTextsRefusedAndBadMembersAbsent) {
  // With no usable action to name, each of these refusals carries "error" in its place.
  const RequestError notJson{"error", "request is not JSON"};
  const RequestError notObject{"error", "request is not a JSON object"};
  const RequestError noAction{"error", "request without \"action\""};
  // A buffer counts as a whole or not at all: [1, 256] leaves buff absent and does not shorten it
  // to [1]. For baudrate the limit is the signed 64-bit range, so 9223372036854775807 is kept and
  // 9223372036854775808 is absent, neither clamped nor wrapped to a negative number.
  const RequestCase cases[] = {
      {"not JSON", "open COM3", notJson},
      {"empty", "", notJson},
      {"cut short", R"({"action": "open", "params": {"device": "COM3")", notJson},
      {"array", R"([{"action": "open"}])", notObject},
      {"text", R"("open")", notObject},
      {"no action", R"({"params": {"device": "COM3"}})", noAction},
      {"action a number", R"({"action": 7, "params": {"device": "COM3"}})", noAction},
      {"action null", R"({"action": null})", noAction},
      // Not a refusal: an action the bridge does not know is for the bridge to answer.
      {"unknown action", R"({"action": "reboot"})", BridgeRequest{.action = "reboot"}},
      {"params an array", R"({"action": "open", "params": ["COM3", 9600]})", BridgeRequest{.action = "open"}},
      {"params text", R"({"action": "close", "params": "COM3"})", BridgeRequest{.action = "close"}},
      {"device a number", R"({"action": "close", "params": {"device": 3}})", BridgeRequest{.action = "close"}},
      {"device null", R"({"action": "close", "params": {"device": null}})", BridgeRequest{.action = "close"}},
      {"baudrate text", R"({"action": "open", "params": {"device": "COM3", "baudrate": "9600"}})",
       BridgeRequest{.action = "open", .device = "COM3"}},
      {"baudrate fraction", R"({"action": "open", "params": {"device": "COM3", "baudrate": 9600.5}})",
       BridgeRequest{.action = "open", .device = "COM3"}},
      {"baudrate past int64", R"({"action": "open", "params": {"device": "COM3", "baudrate": 9223372036854775808}})",
       BridgeRequest{.action = "open", .device = "COM3"}},
      {"baudrate largest unsigned",
       R"({"action": "open", "params": {"device": "COM3", "baudrate": 18446744073709551615}})",
       BridgeRequest{.action = "open", .device = "COM3"}},
      // Integers are passed on as they are; judging the speed is the bridge's business.
      {"baudrate negative", R"({"action": "open", "params": {"device": "COM3", "baudrate": -1}})",
       BridgeRequest{.action = "open", .device = "COM3", .baudrate = -1}},
      {"baudrate largest int64", R"({"action": "open", "params": {"baudrate": 9223372036854775807}})",
       BridgeRequest{.action = "open", .baudrate = INT64_MAX}},
      {"b_force the text true", R"({"action": "open", "params": {"device": "COM3", "b_force": "true", "b_9bit": true}})",
       BridgeRequest{.action = "open", .device = "COM3", .b9bit = true}},
      {"b_9bit a number", R"({"action": "open", "params": {"device": "COM3", "b_force": true, "b_9bit": 1}})",
       BridgeRequest{.action = "open", .device = "COM3", .bForce = true}},
      {"buff with 256", R"({"action": "write", "params": {"device": "COM3", "buff": [1, 256]}})",
       BridgeRequest{.action = "write", .device = "COM3"}},
      {"buff with -1", R"({"action": "write", "params": {"device": "COM3", "buff": [-1, 2]}})",
       BridgeRequest{.action = "write", .device = "COM3"}},
      {"buff with 1.5", R"({"action": "write", "params": {"device": "COM3", "buff": [1.5]}})",
       BridgeRequest{.action = "write", .device = "COM3"}},
      {"buff with text", R"({"action": "write", "params": {"device": "COM3", "buff": [1, "2"]}})",
       BridgeRequest{.action = "write", .device = "COM3"}},
      {"buff with an array", R"({"action": "write", "params": {"device": "COM3", "buff": [[1], 2]}})",
       BridgeRequest{.action = "write", .device = "COM3"}},
      {"buff with largest unsigned", R"({"action": "write", "params": {"buff": [18446744073709551615]}})",
       BridgeRequest{.action = "write"}},
      {"buff text", R"({"action": "write", "params": {"device": "COM3", "buff": "AQI="}})",
       BridgeRequest{.action = "write", .device = "COM3"}},
      {"buff an object", R"({"action": "write", "params": {"device": "COM3", "buff": {"0": 1}}})",
       BridgeRequest{.action = "write", .device = "COM3"}},
  };
  for (const auto& c : cases) expectDecoded(c);
}

// A name given twice counts with its last value, whatever the first was; members of nested objects
// other than "params" and members inside the values of params are never taken for the request's.
TEST(BridgeServerRequests, RepeatedAndNestedMembersReadAsOneObject) {
  const RequestError noAction{"error", "request without \"action\""};
  // The later value replaces the earlier one entirely. With "params" given twice, the speed and
  // b_force of the first do not survive into the result. With "buff" given twice, [1, 300]
  // followed by [7] yields {7}, while [7] followed by [1, {}] yields no buffer, so both a bad mark
  // and good bytes must be reset when the name comes again.
  const RequestCase cases[] = {
      {"action twice", R"({"action": "open", "action": "close"})", BridgeRequest{.action = "close"}},
      {"action text then number", R"({"action": "open", "action": 3})", noAction},
      {"action number then text", R"({"action": 3, "action": "info"})", BridgeRequest{.action = "info"}},
      {"action only in params", R"({"params": {"action": "open", "device": "COM3"}})", noAction},
      {"action an object", R"({"action": {"action": "open"}})", noAction},
      {"params twice: the last one", R"({"action": "open", "params": {"device": "A", "baudrate": 9600, "b_force": true},
          "params": {"device": "B"}})",
       BridgeRequest{.action = "open", .device = "B"}},
      {"params then not an object", R"({"action": "write", "params": {"device": "A", "buff": [1]}, "params": 5})",
       BridgeRequest{.action = "write"}},
      {"params before action", R"({"params": {"device": "COM3", "buff": [1, 2]}, "action": "write"})",
       BridgeRequest{.action = "write", .device = "COM3", .buff = Bytes{1, 2}}},
      {"device twice, last not text", R"({"action": "close", "params": {"device": "A", "device": [1]}})",
       BridgeRequest{.action = "close"}},
      {"buff twice: the last one", R"({"action": "write", "params": {"buff": [1, 300], "buff": [7]}})",
       BridgeRequest{.action = "write", .buff = Bytes{7}}},
      {"buff good then bad", R"({"action": "write", "params": {"buff": [7], "buff": [1, {}]}})",
       BridgeRequest{.action = "write"}},
      {"b_force true then false", R"({"action": "open", "params": {"b_force": true, "b_force": false}})",
       BridgeRequest{.action = "open"}},
      {"baudrate twice", R"({"action": "open", "params": {"baudrate": 9600, "baudrate": 115200}})",
       BridgeRequest{.action = "open", .baudrate = 115200}},
      {"members of other objects", R"({"x": {"device": "A", "buff": [1]}, "action": "write", "y": [{"params": {}}],
          "params": {"device": "B", "z": {"device": "C", "buff": [9]}, "w": [["device"]]}})",
       BridgeRequest{.action = "write", .device = "B"}},
      {"nesting inside buff", R"({"action": "write", "params": {"buff": [1, [2, [3]], 4]}})",
       BridgeRequest{.action = "write"}},
      {"empty buff after nested values", R"({"action": "write", "params": {"device": {"a": [1]}, "buff": []}})",
       BridgeRequest{.action = "write", .buff = Bytes{}}},
      {"minus zero is a byte", R"({"action": "write", "params": {"buff": [-0, 0]}})",
       BridgeRequest{.action = "write", .buff = Bytes{0, 0}}},
      {"trailing text", R"({"action": "info"} x)", RequestError{"error", "request is not JSON"}},
  };
  for (const auto& c : cases) expectDecoded(c);
}

// Checks a refusal from both ends: the exact text that refusal builds, then what decodeMessage
// makes of it. Quotes, newlines and non-ASCII in the reason must survive the trip, and an empty
// reason is still sent as "error": "".
TEST(BridgeServerResponses, RefusalTextAndWhatTheClientReadsFromIt) {
  struct Case {
    std::string action, error, expected;
  };
  const Case cases[] = {
      {"open", "no such device", R"({"response": "open", "done": false, "error": "no such device"})"},
      {"write", "bad \"buff\"\nsecond line", R"({"response": "write", "done": false, "error": "bad \"buff\"\nsecond line"})"},
      {"error", "request is not JSON", R"({"response": "error", "done": false, "error": "request is not JSON"})"},
      {"close", "device C:\\x \xC3\xA9 gone\t", R"({"response": "close", "done": false, "error": "device C:\\x \u00e9 gone\t"})"},
      {"re\"boot", "", R"({"response": "re\"boot", "done": false, "error": ""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    const std::string text = refusal(c.action, c.error);
    EXPECT_EQ(text, c.expected);
    // The client's reader keeps it as a response with the action, done and the reason as sent.
    const auto decoded = decodeMessage(text);
    ASSERT_TRUE(std::holds_alternative<BridgeMessage>(decoded));
    const auto& message = std::get<BridgeMessage>(decoded);
    ASSERT_TRUE(message.response.has_value());
    EXPECT_FALSE(message.input);
    EXPECT_EQ(*message.response, (nlohmann::json{{"response", c.action}, {"done", false}, {"error", c.error}}));
  }
}

// Text from the other side goes on one log line: line breaks and other unprintable bytes become
// escapes, so they cannot start a new record or reach a terminal as control codes. Doubling the
// backslash keeps a literal \x41 distinct from an escaped byte.
TEST(BridgeLogText, PeerTextEscapedAndCut) {
  struct Case {
    const char* name;
    // A std::string and not a char pointer, because one row has a NUL in the middle and needs its
    // explicit length of 5.
    std::string text;
    std::size_t limit;
    std::string expected;
  };
  // With limit 2, three newlines show as two escapes, four characters, followed by dots. The dots
  // appear only when something was cut: "abcd" with limit 4 has none, while "abcde" does.
  const Case cases[] = {
      {"printable stays", "COM3 open: ok ~ {\"a\"}", 200, "COM3 open: ok ~ {\"a\"}"},
      {"empty", "", 200, ""},
      {"line controls", "a\nb\rc\td", 200, R"(a\nb\rc\td)"},
      {"backslash doubled", "C:\\dev\\x41", 200, R"(C:\\dev\\x41)"},
      {"escape sequence", "\x1b[31mred\x1b[0m", 200, R"(\x1b[31mred\x1b[0m)"},
      {"UTF-8 bytes", "caf\xC3\xA9", 200, R"(caf\xc3\xa9)"},
      {"NUL, DEL and 0xFF", std::string("a\0b\x7F\xFF", 5), 200, R"(a\x00b\x7f\xff)"},
      {"exactly the limit", "abcd", 4, "abcd"},
      {"one past the limit", "abcde", 4, "abcd..."},
      // The limit counts the peer's bytes, not the escaped text.
      {"cut among escapes", "\n\n\n", 2, R"(\n\n...)"},
      {"limit zero", "x", 0, "..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapedForLog(c.text, c.limit), c.expected) << c.name;
  }
  // Without a limit, 200 bytes are shown.
  EXPECT_EQ(escapedForLog(std::string(201, 'x')), std::string(200, 'x') + "...");
  // The boundary itself: 200 bytes fit and get no dots, while the 201 above are cut.
  EXPECT_EQ(escapedForLog(std::string(200, 'x')), std::string(200, 'x'));
}

TEST(BridgeLogText, HostSecretHidden) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"gw:8765", "gw:8765"},
      {"gw:8765/", "gw:8765/"},
      {"gw:8765/SECRET", "gw:8765/***"},
      {"[::1]:1/a/b", "[::1]:1/***"},
      {"127.0.0.1/k", "127.0.0.1/***"},
      {"wss://gw:8765/SECRET", "wss://gw:8765/***"},
      {"ws://gw:8765", "ws://gw:8765"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(hostForLog(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace kvo

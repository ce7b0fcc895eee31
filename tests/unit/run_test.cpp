// The run a handler is given: its stop source ends a flow without any signal, and a port that does
// not open gets the advice of its failure's kind, reported to the run's reporter.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "adapter_model.hpp"
#include "cli/commands.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"
#include "open_thread/open_thread.hpp"
#include "support/console_capture.hpp"
#include "support/log_capture.hpp"
#include "support/spinel_peer.hpp"
#include "support/temp_dir.hpp"

namespace kvo {
namespace {

// Keeps the outcomes a flow reports; shows nothing.
class OutcomeReporter final : public Reporter {
 public:
  void stepPending(std::string_view, std::string_view) override {}
  void stepFinished(std::string_view, std::string_view) override {}
  void progress(std::string_view, std::uint64_t, std::uint64_t) override {}
  void transferStopped(std::string_view, std::uint64_t done) override { stoppedAt = done; }
  void endLine(bool) override {}
  void record(std::string_view, const nlohmann::json&) override {}
  void outcome(std::string_view outcome, std::string_view reason) override {
    outcomes.push_back(std::string(outcome) + ": " + std::string(reason));
  }
  std::vector<std::string> outcomes;
  std::optional<std::uint64_t> stoppedAt;
};

Args argsFor(Command command, const std::string& logPath) {
  Args args;
  args.command = command;
  args.device = "mem0";
  args.debug = "CRITICAL";
  args.debug_filename = logPath;
  args.debug_format = "~~%(levelname)s:%(message)s";  // the capture's own layout
  return args;
}

// The adapter model on the in-memory line; the run's own stop flag is set once the adapter has
// taken two chunks of the image. No signal is raised: the flow must see the stop through its run.
TEST(RunStop, UpdateStopsBetweenChunksAtTheRunsStopSource) {
  constexpr std::size_t CHUNK_REQUEST_MIN = 96;  // a flash write carries a whole chunk
  emu::AdapterModel model{emu::AdapterConfig{}};
  StopFlag stop;
  int chunks = 0;
  test::SpinelPeer peer;
  peer.respond([&](const Bytes& request) -> std::optional<Bytes> {
    if (request.size() > CHUNK_REQUEST_MIN && ++chunks == 2) stop.request();
    Bytes wire;
    for (const Bytes& answer : model.handle(request)) {
      const Bytes frame = hdlcEncode(answer);
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    if (wire.empty()) return std::nullopt;
    return wire;
  });
  test::TempDir dir;
  const std::string image = dir.write("app.bin", Bytes(4 * IMAGE_CHUNK, 0x5A));
  test::LogCapture log(LOG_CRITICAL);
  test::ConsoleCapture console;
  Args args = argsFor(Command::Update, log.path());
  args.filename = image;
  OutcomeReporter reporter;
  kvo::Run run(reporter, stop.source());

  EXPECT_EQ(updateFunc(run, args), 130);
  EXPECT_EQ(chunks, 2);
  EXPECT_EQ(reporter.stoppedAt, std::optional<std::uint64_t>(2 * IMAGE_CHUNK));
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"CRITICAL:Interrupted by the user during the image transfer; no install was requested"});
  // The report went to the run's reporter, not to the console.
  EXPECT_EQ(console.text(), "");
  EXPECT_FALSE(signalStopSource().stopRequested());
}

// A stop that came before the run began ends info before it reports anything about the adapter.
TEST(RunStop, InfoGivesNoReportAfterTheRunsStop) {
  emu::AdapterModel model{emu::AdapterConfig{}};
  StopFlag stop;
  test::SpinelPeer peer;
  peer.respond([&](const Bytes& request) -> std::optional<Bytes> {
    stop.request(platform::StopRequest::TERMINATE);
    Bytes wire;
    for (const Bytes& answer : model.handle(request)) {
      const Bytes frame = hdlcEncode(answer);
      wire.insert(wire.end(), frame.begin(), frame.end());
    }
    return wire;
  });
  test::LogCapture log(LOG_CRITICAL);
  test::ConsoleCapture console;
  OutcomeReporter reporter;
  kvo::Run run(reporter, stop.source());
  EXPECT_EQ(infoFunc(run, argsFor(Command::Info, log.path())), -1);
  EXPECT_EQ(run.stop.cause(), "Stopped by SIGTERM");
  EXPECT_EQ(console.text(), "");
  EXPECT_TRUE(reporter.outcomes.empty());
}

// A line whose open fails with a given kind and text.
class FailingLine final : public SerialLine {
 public:
  FailingLine(OpenFailureKind kind, std::string text, bool refusal)
      : _kind(kind), _text(std::move(text)), _refusal(refusal) {}
  void open() override {
    if (_refusal) throw LineRefusal(_text, _kind);
    throw LineOpenError(_text, _kind);
  }
  bool close() override { return false; }
  bool isOpen() const override { return false; }
  Bytes read(std::size_t, double, const StopSource&) override { return {}; }
  bool write(ByteView) override { return false; }
  std::size_t bytesWaiting() override { return 0; }
  void drain() override {}
  void setBaudrate(int) override {}
  void setEvenParity(bool) override {}

 private:
  OpenFailureKind _kind;
  std::string _text;
  bool _refusal;
};

struct OpenCase {
  const char* name;
  OpenFailureKind kind;
  const char* text;
  bool refusal;  // declined by the peer that holds the device (a bridge), not failed
  const char* record;
};

class OpenFailureAdvice : public ::testing::TestWithParam<OpenCase> {};

// The advice follows the kind the line gave, whatever its text says: a text that names another
// failure gets no other advice.
TEST_P(OpenFailureAdvice, FollowsTheKind) {
  const OpenCase& c = GetParam();
  kvoSetLineFactory([&c](const std::string&, const LineSettings&) {
    return std::make_unique<FailingLine>(c.kind, c.text, c.refusal);
  });
  test::LogCapture log(LOG_ERROR);
  OutcomeReporter reporter;
  HdlcLiteProtocolInterface framer;
  OpenThreadClass ot(&framer, &reporter);
  const bool connected = connectAdapter(reporter, ot, "mem0", 115200);
  kvoSetLineFactory({});
  EXPECT_FALSE(connected);
  ASSERT_TRUE(ot.openFailure().has_value());
  EXPECT_EQ(ot.openFailure()->kind, c.kind);
  EXPECT_EQ(ot.openFailure()->text, c.text);
  const std::string reason = std::string("Cannot open mem0: ") + c.record;
  EXPECT_EQ(reporter.outcomes, std::vector<std::string>{"failed: " + reason});
  // A failed open is also reported as the port's exception; a refusal is not.
  std::vector<std::string> want;
  if (!c.refusal) want.push_back(std::string("ERROR:***Exception Port.Open:") + c.text);
  want.push_back("CRITICAL:Connect port fail");
  want.push_back("ERROR:" + reason);
  EXPECT_EQ(log.records(), want);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, OpenFailureAdvice,
    ::testing::Values(
        OpenCase{"NoDevice", OpenFailureKind::NO_DEVICE, "open: gone", false,
                 "open: gone; kvo_open_thread ports lists the serial ports"},
        OpenCase{"NoPermission", OpenFailureKind::NO_PERMISSION, "open: not yours", false,
                 "open: not yours; your user may open serial ports once it is in the dialout group (sudo usermod "
                 "-aG dialout $USER, then log in again)"},
        OpenCase{"InUse", OpenFailureKind::IN_USE, "mem0: held", false, "mem0: held; close the program that holds it"},
        OpenCase{"OtherDespiteItsWords", OpenFailureKind::OTHER, "open: Permission denied, no such device, in use",
                 false, "open: Permission denied, no such device, in use"},
        OpenCase{"RefusedInUse", OpenFailureKind::IN_USE, "refused by the bridge: busy", true,
                 "refused by the bridge: busy; close the program that holds it"},
        OpenCase{"RefusedOther", OpenFailureKind::OTHER, "no answer from the bridge at ws://h:1", true,
                 "no answer from the bridge at ws://h:1"}),
    [](const ::testing::TestParamInfo<OpenCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvo

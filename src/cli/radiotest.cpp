// radiotest: request a RAIL test over Spinel, restart the adapter, then talk to it over the Serial
// API link on the same port; in the modem mode send the test string and print every reception
// until the user interrupts.
#include "cli/radiotest.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "cli/commands.hpp"
#include "cli/run_adapter.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_sapi.hpp"
#include "open_thread/open_thread.hpp"
#include "programmer/radio.hpp"

namespace kvo {
namespace {

using S = SerialAPICommand;

// How often the receive loop looks for the interrupt while it waits for a frame to begin.
constexpr double LOOP_SOF_TIMEOUT = 0.1;

constexpr std::uint8_t MODEM_STRING_TAIL[] = {0x0F, 0x0E, 0x11, 0x22, 0x33, 0x44, 0x55, 0x0F,
                                              0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

// The run ends with the stop's status; the record stays a warning (the user asked for it) and the
// structured result names the stop.
int endInterrupted(const Run& run) {
  kvoLogWarning("Radio test interrupted");
  run.reporter.outcome("interrupted", run.stop.cause() + " during the radio test");
  return run.stop.exitStatus();
}

int interruptedAfterClosing(const Run& run, Port& port) {
  port.Close();
  return endInterrupted(run);
}

int interruptedAfterClosing(const Run& run, OpenThreadClass& ot) {
  ot.disconnect();
  return endInterrupted(run);
}

// Prints every reception until the interrupt, or until a frame cannot be printed.
void receiveLoop(const Run& run, SerialAPICommand& link) {
  const double sofTimeout = link.getRcvSofTimeout();
  link.setRcvSofTimeout(LOOP_SOF_TIMEOUT);
  int decoded = 0, undecoded = 0;
  while (!run.stop.stopRequested()) {
    const SerialAPIResult frame = link.recvIncomingRequest();
    if (frame.empty() || frame[0] != S::RECV_OK) continue;  // nothing in time, or a damaged frame
    NotificationReport report = describeNotification(frame);
    if (!report.decoded) {
      // Too short to print: what it showed stays, and the loop ends as the interrupt ends it.
      run.reporter.record(report.text, nullptr);
      break;
    }
    if (*report.decoded) {
      report.text += fmt::format("Radio rx ok: {}\n\n", ++decoded);
    } else {
      report.text += fmt::format("Radio rx fail: {}\n\n", ++undecoded);
    }
    report.record["received_ok"] = decoded;
    report.record["received_fail"] = undecoded;
    run.reporter.record(report.text, report.record);
  }
  link.setRcvSofTimeout(sofTimeout);
}

// Step 9 of the flow: test string, receptions, soft reset. Gives -1 when the request fails.
int runModem(const Run& run, SerialAPICommand& link, std::uint8_t channel) {
  if (!sleepUnlessInterrupted(run.stop, RADIOTEST_PAUSE)) return interruptedAfterClosing(run, link.port());
  const SerialAPIResult sent = link.sendCommandUnSz(FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER, radiotestModemRequest(channel));
  if (sent.empty() || sent[0] != S::RECV_OK) {
    kvoLogCritical("Failed to send string over radio");
    return -1;
  }
  // An interrupt from here on is the normal end: the adapter must leave the modem mode.
  receiveLoop(run, link);
  link.sendCommandUnSz(FUNC_ID_SERIAL_API_SOFT_RESET, {});
  std::this_thread::sleep_for(std::chrono::duration<double>(RADIOTEST_PAUSE));
  return 0;
}

}  // namespace

Bytes intToBytearrayMsbLsb(std::uint64_t data, std::size_t size) {
  Bytes out;
  appendBe(out, data, size);
  return out;
}

Bytes radiotestModemString(std::uint8_t channel) {
  Bytes text(1 + std::size(MODEM_STRING_TAIL));
  text[0] = channel;
  std::copy(std::begin(MODEM_STRING_TAIL), std::end(MODEM_STRING_TAIL), text.begin() + 1);
  return text;
}

Bytes radiotestModemRequest(std::uint8_t channel) {
  const Bytes text = radiotestModemString(channel);
  Bytes data = intToBytearrayMsbLsb(RADIOTEST_MODEM_ADDR, 3);
  const Bytes length = intToBytearrayMsbLsb(text.size(), 2);
  data.insert(data.end(), length.begin(), length.end());
  data.insert(data.end(), text.begin(), text.end());
  return data;
}

NotificationReport describeNotification(ByteView frame) {
  constexpr std::size_t CMD = 3, CHANNEL_INDEX = 5, RSSI = 6, DATA = 7;
  NotificationReport report;
  report.record = {{"event", "reception"}};
  if (frame.size() <= CMD) return report;
  if (frame[CMD] != RAIL_TEST_NOTIFICATION_CMD) {
    report.text = "Unknown notification\n";
    report.decoded = false;
    report.record["decoded"] = false;
    report.record["command"] = frame[CMD];
    return report;
  }
  if (frame.size() <= CHANNEL_INDEX) return report;
  report.text += fmt::format("Radio channelHoppingChannelIndex: 0x{:X}\n", frame[CHANNEL_INDEX]);
  if (frame.size() <= RSSI) return report;
  report.text += fmt::format("Radio rssi: {}\n", frame[RSSI]);
  const ByteView data = frame.size() > DATA ? frame.subspan(DATA) : ByteView{};
  report.text += splitHexBuff(data) + "\n";
  report.decoded = true;
  report.record["decoded"] = true;
  report.record["channel_index"] = frame[CHANNEL_INDEX];
  // The adapter sends the RSSI as a two's complement byte.
  report.record["rssi_dbm"] = static_cast<std::int8_t>(frame[RSSI]);
  report.record["rssi_raw"] = frame[RSSI];
  report.record["data"] = hexDigits(data);
  return report;
}

std::optional<bool> RailTestFuncPrintNotification(Reporter& reporter, ByteView frame) {
  const NotificationReport report = describeNotification(frame);
  reporter.record(report.text, nullptr);
  return report.decoded;
}

int radiotestFunc(Run& run, const Args& args) {
  Reporter& reporter = run.reporter;
  if (!setupLogging(reporter, args) || !speedUsable(args.baudrate)) return -1;
  // Ctrl-C ends the modem mode; anywhere else it ends the flow once the port is closed.
  InterruptScope interrupt;
  const int baudrate = lineSpeed(args.baudrate);

  RunAdapter adapter(run);
  OpenThreadClass& ot = adapter.ot();
  if (!connectAdapter(reporter, ot, args.device, baudrate)) {
    // The stop came while connecting: it ended the run, not the adapter.
    return run.stop.stopRequested() ? endInterrupted(run) : -1;
  }
  if (run.stop.stopRequested()) return interruptedAfterClosing(run, ot);
  if (!ot.test()) {
    reporter.record("\t\tGeneric Ble adapter\n", {{"event", "info"}, {"generic", true}});
    logGenericFirmware(args.device, "radiotest");
    return -1;
  }
  reporter.stepFinished("Openning port", "OK");

  const auto mode = KVOProgRadio::getRailTestMode(args.mode);
  const auto region = KVOProgRadio::getFreqRadiotest2_4Gig(args.freq);
  if (!mode || !region) {
    // The parser lets only the tables' names through; a record made elsewhere may hold others.
    kvoLogCritical("Unknown radio test mode or PHY: {} {}", args.mode, args.freq);
    return -1;
  }
  const auto channel = static_cast<std::uint8_t>(args.channel);
  if (!ot.radiotest(*mode, *region, channel, static_cast<int>(args.power), args.timeout)) return -1;
  if (run.stop.stopRequested()) return interruptedAfterClosing(run, ot);
  ot.softReset();
  if (!ot.disconnect()) return -1;
  reporter.stepFinished("Close port", "OK");
  if (run.stop.stopRequested()) return endInterrupted(run);

  // Same port and speed, second protocol: the adapter restarted into the Serial API.
  SerialAPICommand link(args.device, baudrate);
  link.port().setStopSource(run.stop);
  if (!link.port().Open()) {
    kvoLogCritical("Unable to connect to device");
    return -1;
  }
  reporter.stepFinished("Openning port", "OK");

  if (*mode == SerialAPIUtilities::RAIL_MODE_MODEM) {
    const int status = runModem(run, link, channel);
    if (status != 0) return status;
  } else if (!sleepUnlessInterrupted(run.stop, static_cast<double>(args.timeout) / 1000.0 + RADIOTEST_PAUSE)) {
    return interruptedAfterClosing(run, link.port());
  }
  link.port().Close();
  reporter.stepFinished("Close port", "OK");
  return 0;
}

}  // namespace kvo

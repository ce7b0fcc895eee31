// The radio test as the adapter's firmware runs it: Spinel arms it, a restart starts it, and the
// modem mode speaks the Serial API until its soft reset.
#include "sapi_model.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "common/kvo_sapi.hpp"
#include "open_thread/spinel.hpp"

namespace kvo::emu {
namespace {

using S = SerialAPICommand;
using Sp = SpinelProtocolInterface;

constexpr std::uint64_t CMD_SET = 3;
constexpr std::size_t RADIO_TEST_REQUEST_LEN = 8;
constexpr std::uint8_t RAIL_MODE_MODEM = 5;
constexpr std::uint8_t CMD_SYSTEM = 8;  // no data: soft reset
constexpr std::uint8_t CMD_NVM_EXT_WRITE_LONG_BUFFER = 0x2B;
constexpr std::uint8_t CMD_RAIL_TEST_NOTIFICATION = 0x2A;
constexpr std::uint8_t CMD_OTHER_NOTIFICATION = 0x49;
// A frame whose bytes stop coming for this long is forgotten, as a device's receiver does.
constexpr auto FRAME_GAP = std::chrono::milliseconds(1000);

std::string hexLine(ByteView bytes) { return splitHexBuff(bytes, bytes.size() + 1); }

void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

void RequestLog::record(std::string_view kind, ByteView bytes) const {
  if (!_path) return;
  std::ofstream out(*_path, std::ios::app);
  out << kind << hexLine(bytes) << "\n";
}

std::optional<std::vector<NotificationKind>> parseNotificationKinds(std::string_view text) {
  std::vector<NotificationKind> kinds;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view word = text.substr(0, comma);
    if (word == "rail") kinds.push_back(NotificationKind::Rail);
    else if (word == "unknown") kinds.push_back(NotificationKind::Unknown);
    else if (word == "badsum") kinds.push_back(NotificationKind::BadChecksum);
    else if (word == "short") kinds.push_back(NotificationKind::Short);
    else return std::nullopt;
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
  }
  return kinds;
}

void SerialApiModel::afterSpinelRequest(ByteView request, Clock::time_point now) {
  if (!_firmware || request.size() < 2) return;
  const auto cmd = spinelUnpackUint(request.subspan(1));
  if (!cmd || cmd->value != CMD_SET) return;
  const auto key = spinelUnpackUint(cmd->data);
  if (!key) return;
  if (key->value == Sp::SPINEL_PROP_VENDOR_RAIL_MODEM && key->data.size() == RADIO_TEST_REQUEST_LEN) {
    // mode, region, channel, power, then the duration most significant byte first
    _armed = Test{key->data[0], readBe32(key->data, 4)};
    return;
  }
  if (key->value != Sp::SPINEL_PROP_VENDOR_SOFT_RESET || !_armed) return;
  const Test test = *_armed;
  _armed.reset();
  _firstRequestSeen = false;
  _frame.reset();
  if (test.mode == RAIL_MODE_MODEM) {
    _link = Link::SerialApi;
  } else {
    _link = Link::RunningTest;
    _testEnd = now + std::chrono::milliseconds(test.durationMs);
  }
  if (_verbose) std::fprintf(stderr, "emu: radio test mode %u started\n", test.mode);
}

SerialApiModel::Link SerialApiModel::link(Clock::time_point now) {
  if (_link == Link::RunningTest && now >= _testEnd) {
    if (_verbose) std::fprintf(stderr, "emu: radio test over, back to Spinel\n");
    backToSpinel();
  }
  return _link;
}

void SerialApiModel::backToSpinel() {
  _link = Link::Spinel;
  _frame.reset();
  _nextNotification.reset();
  _sent = 0;
}

Bytes SerialApiModel::receive(ByteView bytes, Clock::time_point now) {
  if (link(now) != Link::SerialApi) return {};
  if (_frame && now - _lastByte > FRAME_GAP) _frame.reset();
  _lastByte = now;
  Bytes out;
  for (std::uint8_t byte : bytes) {
    if (_link != Link::SerialApi) break;  // a soft reset ended the Serial API mid-buffer
    if (!_frame) {
      // ACK, NAK or CAN for a notification, or noise: nothing to do.
      if (byte == S::SOF_CODE) _frame.emplace(false);
      continue;
    }
    _frame->feed(ByteView(&byte, 1));
    if (_frame->state() == SapiFrameReceiver::State::Receiving) continue;
    const SapiFrameReceiver rx = std::move(*_frame);
    _frame.reset();
    append(out, handleFrame(rx, now));
  }
  return out;
}

Bytes SerialApiModel::handleFrame(const SapiFrameReceiver& rx, Clock::time_point now) {
  const Bytes& frame = rx.frame();
  _log.record("sapi", frame);
  // A LEN of 0 (an extended frame, not spoken here) is refused before anything else.
  if (rx.state() == SapiFrameReceiver::State::BadLength) return {S::NACK_CODE};
  if (_verbose) std::fprintf(stderr, "emu: sapi <<%s\n", hexLine(frame).c_str());
  if (rx.state() != SapiFrameReceiver::State::Complete) return {S::NACK_CODE};
  // A frame whose LEN leaves no room for a type and a command (LEN 1 or 2) carries no request.
  if (frame.size() < 5) return {S::NACK_CODE};
  if (_config.nakAll) return {S::NACK_CODE};
  if (!_firstRequestSeen) {
    _firstRequestSeen = true;
    switch (_config.firstAnswer) {
      case SapiConfig::FirstAnswer::Ack: break;
      case SapiConfig::FirstAnswer::Nak: return {S::NACK_CODE};
      case SapiConfig::FirstAnswer::Silence: return {};
      case SapiConfig::FirstAnswer::Can: {
        // A reception collided with the request: the device's own frame goes first.
        Bytes out{S::CAN_CODE};
        append(out, notification(NotificationKind::Rail));
        return out;
      }
    }
  }
  const std::uint8_t cmd = frame[3];
  const ByteView data = ByteView(frame).subspan(4, frame.size() - 5);
  Bytes out{S::ACK_CODE};
  if (cmd == CMD_SYSTEM && data.empty()) {
    append(out, sapiNormalFrame(S::RESPONSE_CODE, cmd, {}));
    if (_verbose) std::fprintf(stderr, "emu: Serial API soft reset, back to Spinel\n");
    backToSpinel();
    return out;
  }
  if (cmd == CMD_NVM_EXT_WRITE_LONG_BUFFER) {
    // The test string goes over the radio; receptions are reported from now on.
    append(out, sapiNormalFrame(S::RESPONSE_CODE, cmd, Bytes{0x01}));
    _nextNotification = now + std::chrono::milliseconds(_config.intervalMs);
    _sent = 0;
    return out;
  }
  append(out, sapiNormalFrame(S::RESPONSE_CODE, cmd, {}));
  return out;
}

Bytes SerialApiModel::notification(NotificationKind kind) const {
  Bytes data{0x00, _config.channelIndex, _config.rssi};
  append(data, _config.data);
  switch (kind) {
    case NotificationKind::Rail: break;
    case NotificationKind::Unknown: return sapiNormalFrame(S::REQUEST_CODE, CMD_OTHER_NOTIFICATION, data);
    case NotificationKind::BadChecksum: {
      Bytes frame = sapiNormalFrame(S::REQUEST_CODE, CMD_RAIL_TEST_NOTIFICATION, data);
      frame.back() ^= 0x5A;
      return frame;
    }
    case NotificationKind::Short: return sapiNormalFrame(S::REQUEST_CODE, CMD_RAIL_TEST_NOTIFICATION, {});
  }
  return sapiNormalFrame(S::REQUEST_CODE, CMD_RAIL_TEST_NOTIFICATION, data);
}

Bytes SerialApiModel::poll(Clock::time_point now) {
  if (link(now) != Link::SerialApi || !_nextNotification || now < *_nextNotification) return {};
  const auto& list = _config.notifications;
  if (list && _sent >= list->size()) {
    _nextNotification.reset();
    return {};
  }
  const NotificationKind kind = list ? (*list)[_sent] : NotificationKind::Rail;
  ++_sent;
  *_nextNotification += std::chrono::milliseconds(_config.intervalMs);
  const Bytes frame = notification(kind);
  if (_verbose) std::fprintf(stderr, "emu: sapi >>%s\n", hexLine(frame).c_str());
  return frame;
}

int SerialApiModel::waitMs(Clock::time_point now, int maxMs) const {
  Clock::time_point due = now + std::chrono::milliseconds(maxMs);
  if (_link == Link::SerialApi && _nextNotification) due = std::min(due, *_nextNotification);
  if (_link == Link::RunningTest) due = std::min(due, _testEnd);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::clamp<long long>(left + (due > now ? 1 : 0), 0, maxMs));
}

}  // namespace kvo::emu

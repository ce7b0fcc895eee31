#include "open_thread/spinel.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

namespace kvo {

Bytes spinelPackUint(std::uint64_t value) {
  Bytes out;
  do {
    auto group = static_cast<std::uint8_t>(value & 0x7F);
    value >>= 7;
    if (value != 0) group |= 0x80;
    out.push_back(group);
  } while (value != 0);
  return out;
}

std::optional<SpinelUnpacked> spinelUnpackUint(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  std::uint64_t value = 0;
  unsigned shift = 0;
  std::size_t used = 0;
  while (used < bytes.size()) {
    const std::uint8_t byte = bytes[used++];
    // Groups past bit 63 cannot be held; they are dropped rather than shifted out of range.
    if (shift < 64) value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    shift += 7;
    if ((byte & 0x80) == 0) break;
  }
  return SpinelUnpacked{value,
                        Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(used), bytes.end())};
}

Bytes SpinelProtocolInterface::keyAndData(std::uint64_t key, ByteView data) const {
  Bytes out = _encode(key);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

namespace {

using Spinel = SpinelProtocolInterface;

// The most of a skipped frame a DEBUG record shows: a peer may send frames of any length.
constexpr std::size_t SKIPPED_FRAME_SHOWN = 24;

// Why frame is not the answer to the request with this header, or nothing when it is. A frame
// too short to hold a header cannot be told apart from the answer and is taken as it.
std::optional<std::string> notTheAnswer(ByteView frame, std::uint8_t requestHeader, bool restarts) {
  if (frame.empty()) return std::nullopt;
  const std::uint8_t header = frame[0];
  if ((header & SPINEL_HEADER_FLAG_MASK) != SPINEL_HEADER_FLAG) return "not a Spinel frame";
  if ((header & SPINEL_HEADER_IID_MASK) != (requestHeader & SPINEL_HEADER_IID_MASK)) {
    return fmt::format("interface {}", (header & SPINEL_HEADER_IID_MASK) >> 4);
  }
  const unsigned tid = header & SPINEL_HEADER_TID_MASK;
  if (tid == 0) {
    if (restarts && spinelIsRestartNotice(frame)) return std::nullopt;
    // The reset itself takes any status a co-processor answers it with, an error value included;
    // received frames and property notices are still no answer to it.
    if (restarts && (requestHeader & SPINEL_HEADER_TID_MASK) == 0 && spinelIsLastStatus(frame)) return std::nullopt;
    return std::string("unsolicited, transaction 0");
  }
  if (tid != (requestHeader & SPINEL_HEADER_TID_MASK)) return fmt::format("transaction {}", tid);
  return std::nullopt;
}

void logSkipped(ByteView frame, std::uint8_t requestHeader, bool restarts, const std::string& why) {
  if (!kvoLogEnabled(LOG_DEBUG)) return;
  const unsigned tid = requestHeader & SPINEL_HEADER_TID_MASK;
  std::string awaited = tid == 0 ? std::string("the restart notice") : fmt::format("the answer to transaction {}", tid);
  if (restarts && tid != 0) awaited += " or the restart notice";
  std::string shown =
      splitHexBuff(frame.first(std::min(frame.size(), SKIPPED_FRAME_SHOWN)), SKIPPED_FRAME_SHOWN, "", true);
  if (frame.size() > SKIPPED_FRAME_SHOWN) shown += fmt::format(" ... ({} bytes)", frame.size());
  kvoLogDebug("Skipped a frame while waiting for {} ({}):{}", awaited, why, shown);
}

}  // namespace

namespace {

// The LAST_STATUS value of a transaction-0 PROP_VALUE_IS LAST_STATUS frame; nothing for any other.
std::optional<std::uint64_t> unsolicitedLastStatus(ByteView frame) {
  if (frame.empty() || (frame[0] & SPINEL_HEADER_FLAG_MASK) != SPINEL_HEADER_FLAG ||
      (frame[0] & SPINEL_HEADER_TID_MASK) != 0) {
    return std::nullopt;
  }
  const auto command = spinelUnpackUint(frame.subspan(1));
  if (!command || command->value != Spinel::CMD_PROP_VALUE_IS) return std::nullopt;
  const auto key = spinelUnpackUint(command->data);
  if (!key || key->value != Spinel::SPINEL_PROP_LAST_STATUS) return std::nullopt;
  const auto status = spinelUnpackUint(key->data);
  if (!status) return std::nullopt;
  return status->value;
}

}  // namespace

bool spinelIsLastStatus(ByteView frame) { return unsolicitedLastStatus(frame).has_value(); }

bool spinelIsRestartNotice(ByteView frame) {
  const auto status = unsolicitedLastStatus(frame);
  return status && *status >= Spinel::SPINEL_STATUS_RESET_BEGIN && *status <= Spinel::SPINEL_STATUS_RESET_END;
}

SpinelResult spinelParseAnswer(Bytes raw) {
  SpinelResult result{STATUS_SUCCESS, std::move(raw), std::nullopt, std::nullopt, std::nullopt};
  const Bytes& answer = *result.raw;
  if (answer.size() < 3) {
    result.status = STATUS_WRONG_LEN;
    return result;
  }
  auto command = spinelUnpackUint(ByteView(answer).subspan(1));
  if (!command) {
    result.status = STATUS_DECODE_CMD;  // unreachable after the length check
    return result;
  }
  if (command->data.empty()) {
    result.status = STATUS_PAYLOAD_NONE;
    return result;
  }
  if (command->value != Spinel::CMD_PROP_VALUE_IS) {
    result.payload = std::move(command->data);
    return result;
  }
  auto key = spinelUnpackUint(command->data);
  if (!key) {
    result.status = STATUS_DECODE_KEY;  // unreachable: data was not empty
    return result;
  }
  if (key->data.empty()) {
    result.status = STATUS_PAYLOAD_NONE;
    return result;
  }
  result.key = key->value;
  result.payload = std::move(key->data);
  return result;
}

SpinelResult SpinelProtocolInterface::_send_cmd(std::uint8_t header, std::uint64_t cmd, ByteView data,
                                                const std::function<void()>& sent, bool restarts) {
  Bytes message{header};
  const Bytes packedCmd = _encode(cmd);
  message.insert(message.end(), packedCmd.begin(), packedCmd.end());
  message.insert(message.end(), data.begin(), data.end());
  if (sent) {
    // What sent shows must not depend on the line: it runs also when the port refused the bytes.
    try {
      _hdlc.send(message);
    } catch (...) {
      sent();
      throw;
    }
    sent();
  } else {
    _hdlc.send(message);
  }

  // One deadline for the request: frames that are not its answer do not lengthen the wait, so a
  // co-processor that streams notices cannot hold the tool any longer than a silent one.
  const auto deadline = _hdlc.responseDeadline();
  for (;;) {
    HdlcResult answer = _hdlc.response(deadline);
    if (answer.status != STATUS_SUCCESS) return {answer.status, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (const auto why = notTheAnswer(*answer.raw, header, restarts)) {
      logSkipped(*answer.raw, header, restarts, *why);
      continue;
    }
    return spinelParseAnswer(std::move(*answer.raw));
  }
}

bool SpinelProtocolInterface::reset() {
  return _send_cmd(HEADER_ASYNC, CMD_RESET, {}, {}, true).status == STATUS_SUCCESS;
}

SpinelResult SpinelProtocolInterface::getProp(std::uint64_t key, ByteView data,
                                              std::optional<std::size_t> lenght) {
  SpinelResult result = _send_cmd(HEADER_DEFAULT, CMD_PROP_VALUE_GET, keyAndData(key, data));
  if (result.status != STATUS_SUCCESS) return result;
  if (!result.key || *result.key != key) result.status = STATUS_NO_CMP_KEY;
  if (lenght && result.payload->size() != *lenght) result.status = STATUS_WRONG_LEN_PAYLOAD;
  return result;
}

SpinelResult SpinelProtocolInterface::setProp(std::uint64_t key, ByteView data,
                                              const std::function<void()>& sent) {
  const bool restarts = std::find(std::begin(RESTARTING_SETS), std::end(RESTARTING_SETS), key) != std::end(RESTARTING_SETS);
  SpinelResult result = _send_cmd(HEADER_DEFAULT, CMD_PROP_VALUE_SET, keyAndData(key, data), sent, restarts);
  if (result.status != STATUS_SUCCESS) return result;
  // A set is answered with LAST_STATUS, never with the property's own value.
  if (!result.key || *result.key != SPINEL_PROP_LAST_STATUS) result.status = STATUS_NO_CMP_KEY;
  auto lastStatus = _decode(*result.payload);
  if (!lastStatus) {
    result.status = STATUS_DECODE_CMD;  // unreachable: a successful exchange has a payload byte
    return result;
  }
  result.payload = std::move(lastStatus->data);
  if (!result.payload->empty()) result.status = STATUS_WRONG_LEN_PAYLOAD;
  result.status_setProp = lastStatus->value;
  if (lastStatus->value != SPINEL_STATUS_OK) result.status = STATUS_LAST_STATUS;
  return result;
}

}  // namespace kvo

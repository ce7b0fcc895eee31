#include "open_thread/spinel.hpp"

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

SpinelResult SpinelProtocolInterface::_send_cmd(std::uint8_t header, std::uint64_t cmd,
                                                ByteView data, const std::function<void()>& sent) {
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

  HdlcResult answer = _hdlc.response();
  SpinelResult result{answer.status, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  if (answer.status != STATUS_SUCCESS) return result;
  result.raw = std::move(answer.raw);
  const Bytes& raw = *result.raw;
  if (raw.size() < 3) {
    result.status = STATUS_WRONG_LEN;
    return result;
  }
  // The header byte is not examined: answers are not matched to requests.
  auto command = _decode(ByteView(raw).subspan(1));
  if (!command) {
    result.status = STATUS_DECODE_CMD;  // unreachable after the length check
    return result;
  }
  if (command->data.empty()) {
    result.status = STATUS_PAYLOAD_NONE;
    return result;
  }
  if (command->value != CMD_PROP_VALUE_IS) {
    result.payload = std::move(command->data);
    result.status = STATUS_SUCCESS;
    return result;
  }
  auto key = _decode(command->data);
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
  result.status = STATUS_SUCCESS;
  return result;
}

bool SpinelProtocolInterface::reset() {
  return _send_cmd(HEADER_ASYNC, CMD_RESET, {}).status == STATUS_SUCCESS;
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
  SpinelResult result = _send_cmd(HEADER_DEFAULT, CMD_PROP_VALUE_SET, keyAndData(key, data), sent);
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

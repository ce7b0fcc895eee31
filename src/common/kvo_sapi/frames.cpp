// Serial API frame codecs: normal frames with the XOR checksum, extended frames with the CRC-16,
// and the receiver that checks them.
#include <algorithm>

#include "common/kvo_sapi.hpp"

namespace kvo {
namespace {

using S = SerialAPICommand;

// CRC start value for the receiving side: the register after the marker byte 0x00 from 0x1D0F.
constexpr std::uint16_t CRC_START = 0x1D0F;
constexpr std::uint16_t CRC_AFTER_MARKER = 0xCC9C;
constexpr std::size_t MIN_EXT_LEN = 3;   // L of an extended frame with an empty payload
constexpr std::size_t EXT_HEADER = 4;    // SOF, 0, L high, L low
constexpr std::size_t CRC_SIZE = 2;

}  // namespace

Bytes sapiNormalFrame(std::uint8_t type, std::uint8_t cmd, ByteView data, std::optional<std::uint8_t> seq) {
  const std::size_t len = data.size() + S::ADDITIONAL_SIZE + (seq ? 1 : 0);
  Bytes frame{S::SOF_CODE, static_cast<std::uint8_t>(len), type, cmd};
  frame.insert(frame.end(), data.begin(), data.end());
  if (seq) frame.push_back(*seq);
  frame.push_back(Checksum(ByteView(frame).subspan(1)));
  return frame;
}

Bytes sapiExtendedRequest(std::uint8_t cmd, ByteView data, std::optional<std::uint8_t> seq) {
  const std::size_t len = data.size() + S::ADDITIONAL_SIZE + (seq ? 1 : 0);
  // The CRC covers the marker and TYPE..SEQ but not the two length bytes: build that run first.
  Bytes covered{0x00, S::REQUEST_CODE, cmd};
  covered.insert(covered.end(), data.begin(), data.end());
  if (seq) covered.push_back(*seq);
  const std::uint16_t crc = calcSigmaCRC16(CRC_START, covered, 0, covered.size());
  Bytes frame{S::SOF_CODE, 0x00};
  appendBe(frame, len, 2);
  frame.insert(frame.end(), covered.begin() + 1, covered.end());
  appendBe(frame, crc, 2);
  return frame;
}

Bytes sapiExtendedResponse(ByteView payload) {
  Bytes frame{S::SOF_CODE, 0x00};
  appendBe(frame, payload.size() + 3, 2);
  frame.insert(frame.end(), payload.begin(), payload.end());
  appendBe(frame, calcSigmaCRC16(CRC_AFTER_MARKER, payload, 0, payload.size()), 2);
  return frame;
}

SapiFrameReceiver::SapiFrameReceiver(bool extended) : _extended(extended), _frame{S::SOF_CODE} {}

std::size_t SapiFrameReceiver::feed(ByteView bytes) {
  std::size_t taken = 0;
  while (taken < bytes.size() && wanted() > 0) {
    const std::size_t n = std::min(wanted(), bytes.size() - taken);
    _frame.insert(_frame.end(), bytes.begin() + static_cast<std::ptrdiff_t>(taken),
                  bytes.begin() + static_cast<std::ptrdiff_t>(taken + n));
    taken += n;
    if (wanted() == 0) judgeStep();
  }
  return taken;
}

void SapiFrameReceiver::cut() {
  if (_state == State::Receiving) _state = State::BadLength;
}

void SapiFrameReceiver::judgeStep() {
  if (_frame.size() == 2) {
    const std::uint8_t len = _frame[1];
    if (len == 0 && _extended) {
      _isExtended = true;
      _need = EXT_HEADER;
    } else if (len == 0) {
      _state = State::BadLength;
    } else {
      _need = 2 + std::size_t{len};
    }
    return;
  }
  if (_isExtended && _frame.size() == EXT_HEADER) {
    // L counts the bytes after it plus one.
    const std::size_t l = readBe16(_frame, 2);
    if (l < MIN_EXT_LEN) {
      _state = State::BadLength;
    } else {
      _need = EXT_HEADER + l - 1;
    }
    return;
  }
  _state = checksumGood() ? State::Complete : State::BadChecksum;
}

bool SapiFrameReceiver::checksumGood() const {
  const ByteView frame(_frame);
  if (!_isExtended) return Checksum(frame.subspan(1, frame.size() - 2)) == frame.back();
  const ByteView payload = frame.subspan(EXT_HEADER, frame.size() - EXT_HEADER - CRC_SIZE);
  return calcSigmaCRC16(CRC_AFTER_MARKER, payload, 0, payload.size()) == readBe16(frame, frame.size() - CRC_SIZE);
}

ByteView SapiFrameReceiver::content() const {
  const std::size_t check = _isExtended ? CRC_SIZE : 1;
  return ByteView(_frame).subspan(1, _frame.size() - 1 - check);
}

}  // namespace kvo

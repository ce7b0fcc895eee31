#include "open_thread/hdlc.hpp"

#include <algorithm>
#include <chrono>

namespace kvo {

using namespace hdlc_detail;

namespace {

using Clock = HdlcLiteProtocolInterface::Clock;

// Deadline seconds from now; NaN, negative and absurdly large values must not overflow the clock.
Clock::time_point deadlineAfter(double seconds) {
  const auto now = Clock::now();
  if (!(seconds > 0)) return now;
  seconds = std::min(seconds, 1e9);
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void appendStuffed(std::uint8_t byte, Bytes& packet) {
  if (byte == FLAG || byte == ESCAPE) {
    packet.push_back(ESCAPE);
    packet.push_back(static_cast<std::uint8_t>(byte ^ ESCAPE_XOR));
  } else {
    packet.push_back(byte);
  }
}

}  // namespace

std::uint16_t hdlcFcs16(std::uint16_t fcs, std::uint8_t byte) {
  return static_cast<std::uint16_t>((fcs >> 8) ^ FCS_TABLE[(fcs ^ byte) & 0xFF]);
}

Bytes hdlcEncode(ByteView payload) {
  Bytes frame;
  frame.reserve(payload.size() + payload.size() / 8 + 6);
  frame.push_back(FLAG);
  std::uint16_t fcs = FCS_INIT;
  for (std::uint8_t byte : payload) {
    fcs = hdlcFcs16(fcs, byte);
    appendStuffed(byte, frame);
  }
  fcs ^= 0xFFFF;
  appendStuffed(static_cast<std::uint8_t>(fcs & 0xFF), frame);
  appendStuffed(static_cast<std::uint8_t>(fcs >> 8), frame);
  frame.push_back(FLAG);
  return frame;
}

std::optional<Bytes> HdlcDecoder::feed(std::uint8_t byte) {
  if (_escaped) {
    // Like the tool's framer: the byte after an escape is data, even a flag.
    _escaped = false;
    byte = static_cast<std::uint8_t>(byte ^ ESCAPE_XOR);
  } else if (byte == FLAG) {
    if (_buffer.empty()) return std::nullopt;
    const bool good = _fcs == FCS_GOOD;
    Bytes frame = std::move(_buffer);
    reset();
    if (!good) {
      ++_badFrames;
      return std::nullopt;
    }
    // A good residue needs at least the two FCS bytes.
    frame.resize(frame.size() - 2);
    return frame;
  } else if (byte == ESCAPE) {
    _escaped = true;
    return std::nullopt;
  }
  _buffer.push_back(byte);
  _fcs = hdlcFcs16(_fcs, byte);
  return std::nullopt;
}

void HdlcDecoder::reset() {
  _buffer.clear();
  _fcs = FCS_INIT;
  _escaped = false;
}

HdlcLiteProtocolInterface::HdlcLiteProtocolInterface() { _mkfcstab(); }

void HdlcLiteProtocolInterface::_mkfcstab() { _fcstab = makeFcsTable(); }

std::uint16_t HdlcLiteProtocolInterface::_fcs16(std::uint8_t byte, std::uint16_t fcs) const {
  return static_cast<std::uint16_t>((fcs >> 8) ^ _fcstab[(fcs ^ byte) & 0xFF]);
}

void HdlcLiteProtocolInterface::_encode_byte(std::uint8_t byte, Bytes& packet) const {
  appendStuffed(byte, packet);
}

Bytes HdlcLiteProtocolInterface::_encode(ByteView payload) const {
  // One encoder for the tool and the emulator; the framer's table holds the same values.
  return hdlcEncode(payload);
}

bool HdlcLiteProtocolInterface::connect(const std::string& portname, int baudrate) {
  try {
    // The previous port goes first: its destruction closes the line before the new one opens.
    _port.reset();
    _port = std::make_unique<Port>(portname, baudrate, false, true);
    return _port->Open();
  } catch (const KVOSerialPortException&) {
    return false;
  }
}

bool HdlcLiteProtocolInterface::disconnect() {
  if (!_port) return false;
  try {
    _port->Close();
  } catch (const KVOSerialPortException&) {
    return false;
  }
  return true;
}

Port& HdlcLiteProtocolInterface::requirePort() {
  // Same answer as a Port that was never opened.
  if (!_port) throw KVOSerialPortException("Port is not open");
  return *_port;
}

void HdlcLiteProtocolInterface::send(ByteView data) { requirePort().Write(_encode(data)); }

Clock::time_point HdlcLiteProtocolInterface::responseDeadline() const { return deadlineAfter(_timeout); }

HdlcResult HdlcLiteProtocolInterface::response() { return response(responseDeadline()); }

HdlcResult HdlcLiteProtocolInterface::response(Clock::time_point deadline) {
  Port& port = requirePort();
  std::uint16_t fcs = HDLC_FCS_INIT;
  Bytes buffer;
  while (Clock::now() < deadline) {
    const Bytes got = port.Read(1);
    // Where the flow allows it, a stop request ends the wait for an answer at once.
    if (got.empty() && InterruptScope::interrupted() && InterruptScope::waitsEndAtInterrupt()) break;
    if (got.empty()) continue;
    std::uint8_t byte = got.front();
    if (byte == HDLC_FLAG) {
      if (buffer.empty()) continue;
      break;
    }
    if (byte == HDLC_ESCAPE) {
      const Bytes next = port.Read(1);
      if (next.empty()) continue;  // the escape is dropped
      byte = static_cast<std::uint8_t>(next.front() ^ ESCAPE_XOR);
    }
    buffer.push_back(byte);
    fcs = _fcs16(byte, fcs);
  }
  if (buffer.empty()) return {STATUS_TIMEOUT, std::nullopt};
  if (fcs != HDLC_FCS_GOOD) return {STATUS_INVALID_CRC, std::nullopt};
  buffer.resize(buffer.size() - 2);
  return {STATUS_SUCCESS, std::move(buffer)};
}

}  // namespace kvo

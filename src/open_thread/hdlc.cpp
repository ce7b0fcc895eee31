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

void appendStuffed(std::uint8_t byte, Bytes& packet, ByteView alsoEscaped = {}) {
  const bool escaped = byte == FLAG || byte == ESCAPE ||
                       std::find(alsoEscaped.begin(), alsoEscaped.end(), byte) != alsoEscaped.end();
  if (escaped) {
    packet.push_back(ESCAPE);
    packet.push_back(static_cast<std::uint8_t>(byte ^ ESCAPE_XOR));
  } else {
    packet.push_back(byte);
  }
}

}  // namespace

std::uint16_t hdlcFcs16(std::uint16_t fcs, std::uint8_t byte) { return fcs16Step(FCS_TABLE, fcs, byte); }

Bytes hdlcEncode(ByteView payload, ByteView alsoEscaped) {
  Bytes frame;
  frame.reserve(payload.size() + payload.size() / 8 + 6);
  frame.push_back(FLAG);
  std::uint16_t fcs = FCS_INIT;
  for (std::uint8_t byte : payload) {
    fcs = hdlcFcs16(fcs, byte);
    appendStuffed(byte, frame, alsoEscaped);
  }
  fcs ^= 0xFFFF;
  appendStuffed(static_cast<std::uint8_t>(fcs & 0xFF), frame, alsoEscaped);
  appendStuffed(static_cast<std::uint8_t>(fcs >> 8), frame, alsoEscaped);
  frame.push_back(FLAG);
  return frame;
}

HdlcDecoder::Event HdlcDecoder::push(std::uint8_t byte) {
  if (_escaped) {
    // The byte after an escape is data, even a flag.
    _escaped = false;
    byte = static_cast<std::uint8_t>(byte ^ ESCAPE_XOR);
  } else if (byte == FLAG) {
    return finish();
  } else if (byte == ESCAPE) {
    _escaped = true;
    return Event::None;
  }
  _buffer.push_back(byte);
  _fcs = fcs16Step(*_table, _fcs, byte);
  return Event::None;
}

HdlcDecoder::Event HdlcDecoder::finish() {
  if (_buffer.empty()) return Event::None;
  // A good residue needs the two FCS bytes at least.
  const bool good = _fcs == FCS_GOOD && _buffer.size() >= 2;
  _frame = std::move(_buffer);
  reset();
  if (!good) {
    ++_badFrames;
    _frame.clear();
    return Event::BadFrame;
  }
  _frame.resize(_frame.size() - 2);
  return Event::Frame;
}

void HdlcDecoder::reset() {
  _buffer.clear();
  _fcs = FCS_INIT;
  _escaped = false;
}

HdlcLiteProtocolInterface::HdlcLiteProtocolInterface(WaitEnds waitEnds, StopSource stop)
    : _waitEnds(std::move(waitEnds)), _stop(stop) {
  _mkfcstab();
}

void HdlcLiteProtocolInterface::_mkfcstab() { _fcstab = makeFcsTable(); }

std::uint16_t HdlcLiteProtocolInterface::_fcs16(std::uint8_t byte, std::uint16_t fcs) const {
  return fcs16Step(_fcstab, fcs, byte);
}
void HdlcLiteProtocolInterface::_encode_byte(std::uint8_t byte, Bytes& packet) const {
  appendStuffed(byte, packet);
}

Bytes HdlcLiteProtocolInterface::_encode(ByteView payload) const {
  // One encoder for the tool and the emulator; the framer's table holds the same values.
  return hdlcEncode(payload);
}

bool HdlcLiteProtocolInterface::connect(const std::string& portname, int baudrate) {
  _openFailure.reset();
  try {
    // The previous port goes first: its destruction closes the line before the new one opens.
    _port.reset();
    // The open gives its failure as a value; every later operation raises.
    _port = std::make_unique<Port>(portname, baudrate, false, false);
    _port->setStopSource(_stop);
    _openFailure = _port->Open().failure;
    _port->setRaiseException(true);
    return !_openFailure;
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
  using Event = HdlcDecoder::Event;
  Port& port = requirePort();
  // A fresh decoder per call: bytes of a frame cut by the deadline never join the next one.
  HdlcDecoder decoder(_fcstab);
  Event event = Event::None;
  while (event == Event::None && Clock::now() < deadline) {
    const Bytes got = port.Read(1);
    if (got.empty() && _waitEnds && _waitEnds()) break;
    if (got.empty()) continue;
    event = decoder.push(got.front());
    if (decoder.escapePending()) event = pushEscaped(port, decoder);
  }
  if (event == Event::None) event = decoder.finish();
  if (event == Event::Frame) return {STATUS_SUCCESS, decoder.takeFrame()};
  return {event == Event::BadFrame ? STATUS_INVALID_CRC : STATUS_TIMEOUT, std::nullopt};
}

HdlcDecoder::Event HdlcLiteProtocolInterface::pushEscaped(Port& port, HdlcDecoder& decoder) const {
  const Bytes next = port.Read(1);
  if (next.empty()) {
    decoder.dropEscape();
    return HdlcDecoder::Event::None;
  }
  return decoder.push(next.front());
}

}  // namespace kvo

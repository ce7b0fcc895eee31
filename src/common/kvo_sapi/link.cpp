// SerialAPICommand: creation, sending one request frame, and receiving one frame with its
// acknowledgement.
#include <algorithm>
#include <chrono>
#include <thread>

#include "common/kvo_sapi.hpp"

namespace kvo {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int DEFAULT_BAUD = 115200;  // what a speed of -1 stands for
constexpr std::uint16_t CRC_AFTER_MARKER = 0xCC9C;
constexpr std::size_t MIN_EXT_LEN = 3;  // L of an extended frame with an empty payload

SerialAPIResult failure(std::uint8_t code) { return {code}; }

}  // namespace

SerialAPICommand::SerialAPICommand(const std::string& mport, int baud, bool dtr)
    : _port_name(mport), _port_baud(baud == -1 ? DEFAULT_BAUD : baud), _port_dtr(dtr) {
  _port = std::make_unique<Port>(_port_name, _port_baud, false, false, _port_dtr);
}

std::size_t SerialAPICommand::_getQuantumSize() const {
  if (_use_ext_api) return _send_quant_size;
  return std::min(_send_quant_size, DEFAULT_QUANTUM);
}

void SerialAPICommand::setBaudOnTheGo(int new_baudrate) {
  if (_port->isOpened()) _port->Close();
  _port = std::make_unique<Port>(_port_name, new_baudrate, false, false, _port_dtr);
  _port_baud = new_baudrate;
  _port->Open(true);
}

void SerialAPICommand::sendData(std::uint8_t cmd, ByteView databuff, bool have_callback) {
  const std::optional<std::uint8_t> seq = have_callback ? std::optional(_seqNo) : std::nullopt;
  const std::size_t len = databuff.size() + ADDITIONAL_SIZE + (have_callback ? 1 : 0);
  if (len > 0xFF && _use_ext_api) {
    const Bytes frame = sapiExtendedRequest(cmd, databuff, seq);
    printBuffHex(">> (E):", frame);
    _port->Write(frame);
    ++_seqNo;  // wraps from 255 to 0
    // Extended frames are long; the next read waits for the line anyway.
    return;
  }
  const Bytes frame = sapiNormalFrame(REQUEST_CODE, cmd, databuff, seq);
  ++_seqNo;
  printBuffHex(">> ", frame);
  _port->Write(frame);
  _port->Flush();
}

bool SerialAPICommand::waitSOF() {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(_rcv_sof_timeout));
  while (Clock::now() < deadline) {
    if (_port->inWaiting() > 0) {
      kvoLogDebug(">> SOF RD");
      const Bytes byte = _port->Read(1);
      if (!byte.empty() && byte[0] == SOF_CODE) return true;
      continue;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

void SerialAPICommand::sendAck() {
  kvoLogDebug(">> ACK");
  _port->Write(Bytes{ACK_CODE});
  _port->Flush();
}

void SerialAPICommand::sendNack() {
  kvoLogDebug(">> NACK");
  _port->Write(Bytes{NACK_CODE});
  _port->Flush();
}

SerialAPIResult SerialAPICommand::recvIncomingRequest() {
  if (!waitSOF()) return failure(RECV_NOSOF);
  const Bytes len = _port->Read(1);
  if (len.empty()) return failure(RECV_NOSOF);
  if (len[0] == 0 && _use_ext_api) return recvExtended();
  return recvNormal(len[0]);
}

SerialAPIResult SerialAPICommand::recvNormal(std::uint8_t len) {
  const Bytes body = _port->Read(len);
  if (kvoLogEnabled(LOG_DEBUG)) {
    Bytes seen{SOF_CODE, len};
    seen.insert(seen.end(), body.begin(), body.end());
    printBuffHex("<< ", seen);
  }
  if (len == 0 || body.size() < len) {
    sendNack();
    return failure(RECV_INVALIDDATALEN);
  }
  Bytes covered{len};
  covered.insert(covered.end(), body.begin(), body.end() - 1);
  if (Checksum(covered) != body.back()) {
    sendNack();
    return failure(RECV_INVALIDCRC);
  }
  sendAck();
  SerialAPIResult result{RECV_OK};
  result.insert(result.end(), covered.begin(), covered.end());
  return result;
}

SerialAPIResult SerialAPICommand::recvExtended() {
  const Bytes lenBytes = _port->Read(2);
  if (lenBytes.size() < 2) {
    sendNack();
    return failure(RECV_INVALIDDATALEN_EXT);
  }
  const std::size_t l = (static_cast<std::size_t>(lenBytes[0]) << 8) | lenBytes[1];
  if (l < MIN_EXT_LEN) {
    sendNack();
    return failure(RECV_INVALIDDATALEN_EXT);
  }
  const Bytes rest = _port->Read(l - 1);
  if (kvoLogEnabled(LOG_DEBUG)) {
    Bytes seen{SOF_CODE, 0x00, lenBytes[0], lenBytes[1]};
    seen.insert(seen.end(), rest.begin(), rest.end());
    printBuffHex("<< (E):", seen);
  }
  if (rest.size() < l - 1) {
    sendNack();
    return failure(RECV_INVALIDDATALEN_EXT);
  }
  const ByteView payload = ByteView(rest).first(rest.size() - 2);
  const std::uint16_t crc = calcSigmaCRC16(CRC_AFTER_MARKER, payload, 0, payload.size());
  const std::uint16_t sent = static_cast<std::uint16_t>((rest[rest.size() - 2] << 8) | rest.back());
  if (crc != sent) {
    sendNack();
    return failure(RECV_INVALIDCRC);
  }
  sendAck();
  SerialAPIResult result{RECV_OK, 0x00, lenBytes[0], lenBytes[1]};
  result.insert(result.end(), payload.begin(), payload.end());
  return result;
}

}  // namespace kvo

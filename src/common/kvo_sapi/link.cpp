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

SerialAPIResult failure(std::uint8_t code) { return {code}; }

}  // namespace

SerialAPICommand::SerialAPICommand(const std::string& mport, int baud, bool dtr)
    : _port_name(mport), _port_baud(baud == -1 ? DEFAULT_BAUD : baud), _port_dtr(dtr) {
  // Made in the body because _port is declared before the name, speed and DTR members: in the
  // initializer list it would be built from members not yet set.
  _port = std::make_unique<Port>(_port_name, _port_baud, false, false, _port_dtr);
}

std::size_t SerialAPICommand::_getQuantumSize() const {
  if (_use_ext_api) return _send_quant_size;
  // The cap leaves the stored value alone: a quantum of 1000 reads as 240 now and as 1000 once
  // extended frames are enabled.
  return std::min(_send_quant_size, DEFAULT_QUANTUM);
}

void SerialAPICommand::setBaudOnTheGo(int new_baudrate) {
  if (_port->isOpened()) _port->Close();
  // The old Port is destroyed here, so references taken from port() become invalid, and settings
  // made on it, such as the read time-out, do not carry over. The -1 shorthand is the
  // constructor's alone; pass a real speed.
  _port = std::make_unique<Port>(_port_name, new_baudrate, false, false, _port_dtr);
  _port_baud = new_baudrate;
  _port->Open(true);
}

void SerialAPICommand::sendData(std::uint8_t cmd, ByteView databuff, bool have_callback) {
  const std::optional<std::uint8_t> seq = have_callback ? std::optional(_seqNo) : std::nullopt;
  const std::size_t len = databuff.size() + ADDITIONAL_SIZE + (have_callback ? 1 : 0);
  // Without a sequence number 252 data bytes give 255 and still fit a normal frame, while 253 give
  // 256 and need an extended one. With extended frames off, the caller must stay within the limit.
  if (len > 0xFF && _use_ext_api) {
    const Bytes frame = sapiExtendedRequest(cmd, databuff, seq);
    printBuffHex(">> (E):", frame);
    _port->Write(frame);
    ++_seqNo;  // wraps from 255 to 0
    // Extended frames are long; the next read waits for the line anyway.
    return;
  }
  const Bytes frame = sapiNormalFrame(REQUEST_CODE, cmd, databuff, seq);
  // The frame already holds its copy of the number. The counter moves even when no number was
  // sent, and a resend by sendCommandUnSz builds a new frame with the next one.
  ++_seqNo;
  printBuffHex(">> ", frame);
  _port->Write(frame);
  _port->Flush();
}

bool SerialAPICommand::waitSOF() {
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(_rcv_sof_timeout));
  // A time-out of 0 or less gives false without looking at the line.
  while (Clock::now() < deadline) {
    if (_port->inWaiting() > 0) {
      kvoLogDebug(">> SOF RD");
      // Read only when a byte waits, so that this call does not sit out the port's read time-out
      // and overrun the deadline.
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
  using State = SapiFrameReceiver::State;
  if (!waitSOF()) return failure(RECV_NOSOF);
  SapiFrameReceiver rx(_use_ext_api);
  // Silence right after the SOF is reported like a missing frame, and no NAK is sent.
  if (readFor(rx) == 0) return failure(RECV_NOSOF);  // no LEN
  if (rx.isExtended() && rx.state() == State::Receiving) readFor(rx);  // L
  // The rest in one read, and the frame as it came into the log. A normal frame's rest is read
  // even after a LEN of 0 (an empty read).
  if (rx.state() == State::Receiving || !rx.isExtended()) {
    // For LEN 4 this asks for 4 bytes: TYPE, CMD, one data byte and the checksum.
    readFor(rx);
    printBuffHex(rx.isExtended() ? "<< (E):" : "<< ", rx.frame());
  }
  return answerFrame(rx);
}

std::size_t SerialAPICommand::readFor(SapiFrameReceiver& rx) {
  const std::size_t want = rx.wanted();
  // Asking for exactly what the frame still needs leaves the bytes of a following frame on the
  // line.
  const Bytes got = _port->Read(want);
  rx.feed(got);
  if (got.size() < want) rx.cut();
  return got.size();
}

SerialAPIResult SerialAPICommand::answerFrame(const SapiFrameReceiver& rx) {
  using State = SapiFrameReceiver::State;
  // A frame cut short by silence arrives here as BadLength, so it gets the same code as a wrong
  // LEN or L.
  if (rx.state() != State::Complete) {
    sendNack();
    if (rx.state() == State::BadChecksum) return failure(RECV_INVALIDCRC);
    return failure(rx.isExtended() ? RECV_INVALIDDATALEN_EXT : RECV_INVALIDDATALEN);
  }
  sendAck();
  SerialAPIResult result{RECV_OK};
  // content() strips the checksum or CRC by position, so it is taken only from a complete frame.
  // It is a view into rx, hence the copy into the list.
  const ByteView content = rx.content();
  result.insert(result.end(), content.begin(), content.end());
  return result;
}

}  // namespace kvo

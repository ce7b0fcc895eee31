// The Serial API link: SOF-framed requests, single-byte acknowledgements and responses, spoken by
// the adapter after a radio test. SerialAPICommand owns a Port of its own (created without the
// raise-on-error policy, so line failures come back as result codes). Also the RAIL test mode
// numbers of the Serial API board utilities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"

namespace kvo {

// Result list: a result code first (SerialAPICommand::RECV_OK on success), then the frame's bytes:
// for a normal frame LEN, TYPE, CMD, DATA (no SOF, no checksum), so that item i is byte i of the
// frame on the wire; for an extended frame 0, L high, L low, TYPE, CMD, DATA. A successful list
// may be shorter than four items (a frame with LEN 1): check the size before reading TYPE or CMD.
using SerialAPIResult = Bytes;

// ---------------------------------------------------------------------------------------------
// Frame codecs, without I/O.

// Normal frame: SOF, LEN, TYPE, CMD, DATA, SEQ (only when given), checksum over LEN..SEQ. LEN is
// the count of bytes after it; callers keep it within one byte (at most 252 data bytes, 251 with
// SEQ).
Bytes sapiNormalFrame(std::uint8_t type, std::uint8_t cmd, ByteView data,
                      std::optional<std::uint8_t> seq = std::nullopt);
// Extended request: SOF, 0x00, L (most significant first; the count of bytes after L minus 1),
// TYPE 0x00, CMD, DATA, SEQ (only when given), CRC-16 most significant first. The CRC runs from
// 0x1D0F over the marker 0x00 and every byte between L and the CRC, SEQ included: the same bytes
// a receiver checks, so a request with a callback number reads back as sent.
Bytes sapiExtendedRequest(std::uint8_t cmd, ByteView data, std::optional<std::uint8_t> seq = std::nullopt);
// Extended frame as a device sends it: SOF, 0x00, L (the count of bytes after L plus 1), the
// payload (TYPE, CMD, DATA) and its CRC-16 from 0xCC9C, most significant first.
Bytes sapiExtendedResponse(ByteView payload);

// The one Serial API frame receiver, shared by the tool's link and the adapter emulator. Fed the
// bytes that follow a SOF, it says how many more the frame needs before its next step, and judges
// the frame once they came: the length first, then the checksum of a normal frame or the CRC-16
// (from 0xCC9C) of an extended one. It knows nothing of time, ports or answers: a reader whose
// line fell silent says so with cut.
class SapiFrameReceiver {
 public:
  enum class State {
    Receiving,    // wanted() more bytes are needed
    Complete,     // frame() is whole and its checksum or CRC is right
    BadLength,    // LEN 0 without extended frames, an extended L below 3, or a frame cut short
    BadChecksum,  // the checksum or CRC is wrong
  };

  // extended: a LEN of 0 starts an extended frame, whose L follows in two bytes; otherwise
  // LEN 0 is a bad length. The frame's SOF counts as received.
  explicit SapiFrameReceiver(bool extended);

  // Bytes needed before the next step: 1 for LEN, 2 for an extended L, then the rest of the
  // frame; 0 once the frame is judged.
  std::size_t wanted() const { return _state == State::Receiving ? _need - _frame.size() : 0; }
  // Takes up to wanted() bytes, judging the frame when it is whole; gives the count taken.
  std::size_t feed(ByteView bytes);
  // The line fell silent: a frame still receiving has a bad length.
  void cut();
  State state() const { return _state; }
  // True once LEN 0 started an extended frame.
  bool isExtended() const { return _isExtended; }
  // Every byte received, from the SOF.
  const Bytes& frame() const { return _frame; }
  // A complete frame without its SOF and its checksum or CRC: LEN, TYPE, CMD, DATA (normal) or
  // 0, L high, L low, TYPE, CMD, DATA (extended), as the link's result list holds them.
  ByteView content() const;

 private:
  void judgeStep();
  bool checksumGood() const;

  bool _extended;
  bool _isExtended = false;
  State _state = State::Receiving;
  Bytes _frame;
  std::size_t _need = 2;  // frame bytes before the next step: SOF and LEN
};

// ---------------------------------------------------------------------------------------------

class SerialAPICommand {
 public:
  static constexpr std::uint8_t SOF_CODE = 0x01;
  static constexpr std::uint8_t ACK_CODE = 0x06;
  static constexpr std::uint8_t NACK_CODE = 0x15;
  static constexpr std::uint8_t CAN_CODE = 0x18;  // the device has a frame of its own pending
  static constexpr std::uint8_t REQUEST_CODE = 0x00;
  static constexpr std::uint8_t RESPONSE_CODE = 0x01;
  static constexpr std::uint8_t SUCCESS_CODE = 0x31;
  static constexpr std::uint8_t FAIL_CODE = 0x30;
  static constexpr std::uint8_t WRITECYCLE_OK_CODE = 0x0D;
  static constexpr std::size_t ADDITIONAL_SIZE = 3;  // TYPE, CMD and checksum

  // Result codes, the first item of every result list.
  static constexpr std::uint8_t RECV_OK = 0;
  static constexpr std::uint8_t RECV_NOACK = 1;
  static constexpr std::uint8_t RECV_INVALIDDATALEN = 2;
  static constexpr std::uint8_t RECV_INVALIDCRC = 3;
  static constexpr std::uint8_t RECV_WRONGDATA = 4;  // reserved
  static constexpr std::uint8_t RECV_NOSOF = 5;
  static constexpr std::uint8_t RECV_INVALIDDATALEN_EXT = 6;

  static constexpr double DEFAULT_SOF_TIMEOUT = 3.5;     // seconds
  static constexpr std::size_t DEFAULT_QUANTUM = 240;    // bytes
  static constexpr std::uint32_t DEFAULT_BOOT_IMAGE_ADDR = 0x3A000;

  // Creates the port (not opened: open it through port()). A baud of -1 stands for 115200.
  explicit SerialAPICommand(const std::string& mport, int baud = 230400, bool dtr = true);

  Port& port() { return *_port; }

  // One transaction: drops bytes already waiting, sends the request and reads one byte for its
  // acknowledgement within the port's read time-out. Silence gives RECV_NOACK at once; NAK, CAN
  // (after receiving and dropping the device's pending frame) or any other byte use up one of
  // retries attempts (at least one frame goes out) and resend; after an ACK the device's next
  // frame is the response. add_retcode puts 0 in front of the list.
  SerialAPIResult sendCommandUnSz(std::uint8_t cmd, ByteView databuff, bool enabled_callback = false,
                                  bool add_retcode = false, int retries = 3);
  // Receives one frame the device sends of its own accord: waits up to the SOF time-out for its
  // start and one read time-out for each read; answers ACK to a good frame and NAK to a damaged one.
  SerialAPIResult recvIncomingRequest();
  // Sends one request frame carrying seqNo when have_callback is set (extended when it does not
  // fit one LEN byte and extended frames are on); seqNo advances after every frame.
  void sendData(std::uint8_t cmd, ByteView databuff, bool have_callback = false);
  // True when a SOF arrived within the SOF time-out; other bytes are dropped.
  bool waitSOF();
  void sendAck();
  void sendNack();

  void setRcvSofTimeout(double seconds) { _rcv_sof_timeout = seconds; }
  double getRcvSofTimeout() const { return _rcv_sof_timeout; }
  // The port's read time-out, seconds.
  void setReadTimeout(double value) { _port->setReadTimeout(value); }
  void setPortExcPolicy(bool bRaise) { _port->setRaiseException(bRaise); }
  void enableExtAPI(bool en = true) { _use_ext_api = en; }
  void setDataQuantum(std::size_t sz) { _send_quant_size = sz; }
  // The data quantum, capped at 240 while extended frames are off.
  std::size_t _getQuantumSize() const;
  // Closes the port if open, creates it anew at new_baudrate (name and DTR kept, no raise-on-error
  // policy) and opens it.
  void setBaudOnTheGo(int new_baudrate);

  // Callback sequence number the next frame carries (1 in a new object; 0 follows 255).
  std::uint8_t seqNo() const { return _seqNo; }
  bool extAPIEnabled() const { return _use_ext_api; }

  // Command operations: one transaction each, multi-byte fields most significant byte first.
  SerialAPIResult readNVM(std::uint32_t addr, std::uint16_t size);
  SerialAPIResult writeNVM(std::uint32_t addr, ByteView buff);
  SerialAPIResult softReset();
  // The SOF time-out is 100 s for this transaction (the device checks the program's CRC first).
  SerialAPIResult pushSketch(std::uint32_t addr, std::uint16_t size, std::uint16_t crc16);
  // Holds the device in its system mode: up to retries transactions at a read time-out of 0.1 s,
  // calling retry_func with the attempts left after each failure. The read time-out is 2.0 s
  // afterwards either way.
  bool freezeSketch(int retries = 50, const std::function<void(int)>& retry_func = {});
  SerialAPIResult checkBootImage(std::uint32_t addr = DEFAULT_BOOT_IMAGE_ADDR);
  SerialAPIResult eraseDevNVM();
  SerialAPIResult rescueLearnMode(int timeout, int security);
  SerialAPIResult rescueSendData(int src_node_id, int dst_node_id, int tx_opts, int s2_key, ByteView data_buff);
  SerialAPIResult rescueSetEventOutput(int on);
  SerialAPIResult rescueInit();
  SerialAPIResult getControllerInfo();
  SerialAPIResult sendNIF(int node, int rxopts, int req_num);
  // With add_retcode: item 1 is the result code, and the first data byte the code in force.
  SerialAPIResult setFrequency(int freq);
  SerialAPIResult railTest(int mode, int region, int channel, int power, std::uint32_t timeout);

  // For a retry_func of freezeSketch: a running status line with a spinning star, on reporter.
  static void simpRTryFun(Reporter& reporter, int rtr);
  // The running line's text for attempt rtr.
  static std::string simpRTryText(int rtr);

 private:
  // Reads what rx wants next in one port call and feeds it; a short read cuts the frame. Gives
  // the count of bytes read.
  std::size_t readFor(SapiFrameReceiver& rx);
  // ACK and the result list for a complete frame, NAK and the failure's code for any other.
  SerialAPIResult answerFrame(const SapiFrameReceiver& rx);

  std::unique_ptr<Port> _port;
  std::uint8_t _seqNo = 1;
  double _rcv_sof_timeout = DEFAULT_SOF_TIMEOUT;
  std::string _port_name;
  int _port_baud;
  bool _port_dtr;
  bool _use_ext_api = false;
  std::size_t _send_quant_size = DEFAULT_QUANTUM;
};

// The Serial API board utilities' RAIL test mode numbers (the only part of them this tool uses).
class SerialAPIUtilities {
 public:
  static constexpr std::uint8_t RAIL_MODE_CARRIER = 1;
  static constexpr std::uint8_t RAIL_MODE_PN9_STREAM = 2;
  static constexpr std::uint8_t RAIL_MODE_10_STREAM = 3;
  static constexpr std::uint8_t RAIL_MODE_PKG_STREAM = 4;
  static constexpr std::uint8_t RAIL_MODE_MODEM = 5;
};

}  // namespace kvo

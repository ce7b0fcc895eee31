// HDLC-lite framing of the Thread link: flag-delimited frames with byte stuffing and the 16-bit
// frame check sequence of RFC 1662. The pure codec pieces (hdlcEncode, hdlcFcs16, HdlcDecoder) are
// shared with the adapter emulator; HdlcLiteProtocolInterface is the tool's framer over a Port,
// which feeds the same decoder one byte per port read.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"
#include "open_thread/status.hpp"

namespace kvo {

namespace hdlc_detail {
inline constexpr std::uint8_t FLAG = 0x7E;
inline constexpr std::uint8_t ESCAPE = 0x7D;
inline constexpr std::uint8_t ESCAPE_XOR = 0x20;
inline constexpr std::uint16_t FCS_INIT = 0xFFFF;
inline constexpr std::uint16_t FCS_POLY = 0x8408;
inline constexpr std::uint16_t FCS_GOOD = 0xF0B8;

using FcsTable = std::array<std::uint16_t, 256>;

// The FCS-16 table of RFC 1662 (entry 1 is 0x1189, entry 255 is 0x0F78).
constexpr FcsTable makeFcsTable() {
  FcsTable table{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned f = b;
    for (int i = 0; i < 8; ++i) f = (f & 1U) ? (f >> 1) ^ FCS_POLY : f >> 1;
    table[b] = static_cast<std::uint16_t>(f);
  }
  return table;
}
inline constexpr FcsTable FCS_TABLE = makeFcsTable();

// Advances an FCS-16 by one byte with the given table (RFC 1662).
constexpr std::uint16_t fcs16Step(const FcsTable& table, std::uint16_t fcs, std::uint8_t byte) {
  return static_cast<std::uint16_t>((fcs >> 8) ^ table[(fcs ^ byte) & 0xFF]);
}
}  // namespace hdlc_detail

// Advances an FCS-16 by one byte (RFC 1662).
std::uint16_t hdlcFcs16(std::uint16_t fcs, std::uint8_t byte);

// One whole frame: flag, stuffed payload, stuffed complemented FCS (low byte first), flag. 0x7E
// and 0x7D are always stuffed, and so is every byte of alsoEscaped (OpenThread's co-processor
// also escapes XON, XOFF and 0xF8); the tool's frames stuff nothing more.
Bytes hdlcEncode(ByteView payload, ByteView alsoEscaped = {});

// The one HDLC-lite frame reader, fed byte by byte: the tool's framer feeds it one port read at a
// time, the adapter emulator its whole input. Leading and repeated flags are skipped, an escape
// takes the next byte (whatever it is, a flag too) XOR 0x20, and every other non-flag byte is
// frame content.
class HdlcDecoder {
 public:
  // What one byte did: ended a frame with a good FCS (Frame), ended one that fails it
  // (BadFrame), or neither (None).
  enum class Event { None, Frame, BadFrame };

  // table: the FCS table to check frames with, not copied; it must outlive the decoder.
  explicit HdlcDecoder(const hdlc_detail::FcsTable& table = hdlc_detail::FCS_TABLE) : _table(&table) {}

  // One byte of the line. A flag ends the frame in progress: Frame when its FCS is good (then
  // takeFrame gives the payload), BadFrame when it fails the test (the frame is dropped and
  // counted).
  Event push(std::uint8_t byte);
  // Ends the frame in progress as a closing flag would (a reader whose deadline passed); None
  // when no byte of a frame has come.
  Event finish();
  // The payload of the last Frame event, FCS stripped; moved out.
  Bytes takeFrame() { return std::move(_frame); }
  // True after an escape byte, until the byte it escapes comes.
  bool escapePending() const { return _escaped; }
  // Forgets a pending escape: the byte it escapes never came.
  void dropEscape() { _escaped = false; }
  std::size_t badFrames() const { return _badFrames; }
  // Drops a partial frame; the bad frame count stays.
  void reset();

 private:
  const hdlc_detail::FcsTable* _table;
  Bytes _buffer;
  Bytes _frame;
  std::uint16_t _fcs = hdlc_detail::FCS_INIT;
  bool _escaped = false;
  std::size_t _badFrames = 0;
};

// Outcome of reading one frame: STATUS_SUCCESS, STATUS_INVALID_CRC or STATUS_TIMEOUT; raw is
// present only with STATUS_SUCCESS and holds the unstuffed payload without its FCS.
struct HdlcResult {
  int status;
  std::optional<Bytes> raw;
};

// The framer: owns one Port (created by connect with the raise-on-error policy), sends one frame
// per request and reads one frame per answer. Port exceptions pass through send and response.
class HdlcLiteProtocolInterface {
 public:
  static constexpr double TIMEOUT_RESPONSE_DEFAULT = 1.0;  // seconds
  static constexpr std::uint8_t HDLC_FLAG = hdlc_detail::FLAG;
  static constexpr std::uint8_t HDLC_ESCAPE = hdlc_detail::ESCAPE;
  static constexpr std::uint16_t HDLC_FCS_INIT = hdlc_detail::FCS_INIT;
  static constexpr std::uint16_t HDLC_FCS_POLY = hdlc_detail::FCS_POLY;
  static constexpr std::uint16_t HDLC_FCS_GOOD = hdlc_detail::FCS_GOOD;

  using Clock = std::chrono::steady_clock;
  // Asked whenever a port read comes back empty while a frame is awaited: true ends the wait at
  // once, and the bytes read so far are judged as a frame ended there. The command layer's rule
  // (a stop request, where the flow allows it) comes from whoever makes the framer; none: waits
  // end only at their deadline.
  using WaitEnds = std::function<bool()>;

  // stop: given to each port the framer makes, whose reads it ends early (see Port::setStopSource).
  explicit HdlcLiteProtocolInterface(WaitEnds waitEnds = {}, StopSource stop = {});
  HdlcLiteProtocolInterface(const HdlcLiteProtocolInterface&) = delete;
  HdlcLiteProtocolInterface& operator=(const HdlcLiteProtocolInterface&) = delete;

  // Creates a fresh Port (releasing the previous one) and opens it; the port raises on every
  // failure after its open. False when creating or opening failed; openFailure says why.
  bool connect(const std::string& portname, int baudrate = 115200);
  // Why the last connect's port did not open; nothing after one that opened.
  const std::optional<OpenFailure>& openFailure() const { return _openFailure; }
  // Closes the port; false when closing threw or there is no port yet.
  bool disconnect();
  // One frame, one Write call. Without a port: KVOSerialPortException "Port is not open".
  void send(ByteView data);
  // Reads one frame within the response time-out: response(responseDeadline()).
  HdlcResult response();
  // Reads one frame before deadline, one byte per port call fed to an HdlcDecoder that checks
  // with _fcstab; a caller that reads several frames for one request gives them all the same
  // deadline. The deadline is tested before each read, so the call may return up to one port read time-out late (two with a pending escape).
  // Without a port: KVOSerialPortException "Port is not open".
  HdlcResult response(Clock::time_point deadline);
  // The end of a response time-out that begins now.
  Clock::time_point responseDeadline() const;

  // Response time-out in seconds; kept across connects; no range check.
  void setTimeout(double timeout) { _timeout = timeout; }
  double getTimeout() const { return _timeout; }

  // The current port (nullptr before the first connect); owned by the framer.
  Port* port() { return _port.get(); }

 protected:
  void _mkfcstab();
  std::uint16_t _fcs16(std::uint8_t byte, std::uint16_t fcs) const;
  void _encode_byte(std::uint8_t byte, Bytes& packet) const;
  Bytes _encode(ByteView payload) const;

  double _timeout = TIMEOUT_RESPONSE_DEFAULT;
  // The FCS table (RFC 1662), built by _mkfcstab at construction; response checks frames with it.
  hdlc_detail::FcsTable _fcstab{};
  std::unique_ptr<Port> _port;

 private:
  Port& requirePort();
  // The byte after an escape, read at once (before the deadline is looked at again); when the
  // read gives nothing, the escape is dropped.
  HdlcDecoder::Event pushEscaped(Port& port, HdlcDecoder& decoder) const;

  WaitEnds _waitEnds;
  StopSource _stop;
  std::optional<OpenFailure> _openFailure;
};

}  // namespace kvo

// Spinel command layer: reset, property get and property set over an HDLC-lite framer, each one
// exchange reported as a SpinelResult with an OpenThreadStatus code.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/kvo_aux.hpp"
#include "open_thread/hdlc.hpp"
#include "open_thread/status.hpp"

namespace kvo {

// Packed unsigned integer of Spinel: 7-bit groups, least significant first, bit 7 set on every
// byte but the last (300 -> AC 02).
Bytes spinelPackUint(std::uint64_t value);

struct SpinelUnpacked {
  std::uint64_t value;
  Bytes data;  // the bytes after the packed integer
};
// Decodes up to the first byte with bit 7 clear, or to the end of the bytes; bits beyond 64 are
// dropped. Nothing for empty input.
std::optional<SpinelUnpacked> spinelUnpackUint(ByteView bytes);

// Outcome of one exchange. Fields beyond status are present only as the exchange found them:
// raw whenever a frame passed the FCS test; key for a PROP_VALUE_IS answer with a value; payload
// when bytes followed the command (and key) — after a set, what follows the LAST_STATUS value;
// status_setProp after a set, the LAST_STATUS value returned.
struct SpinelResult {
  int status;
  std::optional<Bytes> raw;
  std::optional<std::uint64_t> key;
  std::optional<Bytes> payload;
  std::optional<std::uint64_t> status_setProp;
};

// The answer a frame would be read as: the status rules of an exchange on one frame (command,
// key and value parsed; the header byte is not examined). raw is kept whole in the result.
SpinelResult spinelParseAnswer(Bytes raw);

// Header byte of a Spinel frame: bits 7-6 the flag (always 10), bits 5-4 the interface, bits 3-0
// the transaction number. Transaction 0 is no transaction: the co-processor's own notices carry it.
inline constexpr std::uint8_t SPINEL_HEADER_FLAG = 0x80;
inline constexpr std::uint8_t SPINEL_HEADER_FLAG_MASK = 0xC0;
inline constexpr std::uint8_t SPINEL_HEADER_IID_MASK = 0x30;
inline constexpr std::uint8_t SPINEL_HEADER_TID_MASK = 0x0F;

// A restart notice: transaction 0, PROP_VALUE_IS of LAST_STATUS with a value in the reset range
// (112 power-on, 113 external, 114 software ... 127).
bool spinelIsRestartNotice(ByteView frame);
// Any transaction-0 PROP_VALUE_IS of LAST_STATUS, whatever its value.
bool spinelIsLastStatus(ByteView frame);

// Spinel over an HDLC-lite framer. An exchange sends one request and reads frames until its
// answer comes or the response time-out, counted from the request, runs out. Get and set requests
// carry transaction 1 and take the frame of that transaction; a request that restarts the
// co-processor (the reset, which carries transaction 0, the vendor soft reset and the install
// triggers) also takes the restart notice, and the reset any LAST_STATUS of transaction 0 (a
// co-processor may answer it with an error value). Every other frame that passes the FCS test (an
// unsolicited notice, a received radio frame, an answer of another transaction or interface) is
// logged at DEBUG and skipped. Frames that fail the FCS test end the exchange as before.
class SpinelProtocolInterface {
 public:
  static constexpr std::uint64_t CMD_RESET = 1;
  static constexpr std::uint64_t CMD_PROP_VALUE_GET = 2;
  static constexpr std::uint64_t CMD_PROP_VALUE_SET = 3;
  static constexpr std::uint64_t CMD_PROP_VALUE_IS = 6;
  static constexpr std::uint8_t HEADER_ASYNC = 0x80;    // interface 0, transaction 0
  static constexpr std::uint8_t HEADER_DEFAULT = 0x81;  // interface 0, transaction 1
  static constexpr std::uint64_t SPINEL_PROP_LAST_STATUS = 0;
  static constexpr std::uint64_t PROP_PROTOCOL_VERSION = 1;
  static constexpr std::uint64_t PROP_NCP_VERSION = 2;
  static constexpr std::uint64_t SPINEL_STATUS_OK = 0;
  static constexpr std::uint64_t SPINEL_STATUS_RESET_POWER_ON = 112;
  static constexpr std::uint64_t SPINEL_STATUS_RESET_SOFTWARE = 114;
  // The LAST_STATUS values that report a restart, first and last.
  static constexpr std::uint64_t SPINEL_STATUS_RESET_BEGIN = 112;
  static constexpr std::uint64_t SPINEL_STATUS_RESET_END = 127;

  // Kavora vendor properties (Spinel's vendor range begins at 0x3C00).
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_PROBE = 0x3C00;
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_BOARD_INFO = 0x3C01;
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_FLASH = 0x3C02;
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_SOFT_RESET = 0x3C03;
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_UPDATE_SE = 0x3C04;
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_UPDATE_BOOTLOADER = 0x3C05;
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_UART = 0x3C06;
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_RAIL_MODEM = 0x3C07;
  static constexpr std::uint64_t SPINEL_PROP_VENDOR_UPDATE = 0x3C08;
  // Sets after which the adapter restarts: answered by its restart notice, or on some firmware by
  // LAST_STATUS OK before it restarts. The bootloader trigger is acknowledged before the install
  // begins and is an ordinary set.
  static constexpr std::uint64_t RESTARTING_SETS[] = {SPINEL_PROP_VENDOR_SOFT_RESET, SPINEL_PROP_VENDOR_UPDATE_SE,
                                                      SPINEL_PROP_VENDOR_UPDATE};

  // Uses the framer; does not own it.
  explicit SpinelProtocolInterface(HdlcLiteProtocolInterface& framer) : _hdlc(framer) {}

  bool connect(const std::string& portname, int baudrate = 115200) {
    return _hdlc.connect(portname, baudrate);
  }
  bool disconnect() { return _hdlc.disconnect(); }
  // Why the last connect's port did not open (the framer's).
  const std::optional<OpenFailure>& openFailure() const { return _hdlc.openFailure(); }
  // The framer's response time-out, seconds.
  void setTimeout(double timeout) { _hdlc.setTimeout(timeout); }
  double getTimeout() const { return _hdlc.getTimeout(); }

  // Sends 80 01; true when a LAST_STATUS of transaction 0 (the restart notice, whatever reason it
  // gives, or an error value) comes within the response time-out.
  bool reset();
  // Get of key (data normally empty). lenght: the value length expected, if any.
  SpinelResult getProp(std::uint64_t key, ByteView data = {},
                       std::optional<std::size_t> lenght = std::nullopt);
  // Set of key to data; the answer must be LAST_STATUS OK with nothing after it (a restarting
  // set's restart notice gives STATUS_LAST_STATUS with its reset reason). sent, when given, runs
  // once the request's frame has been handed to the port (also when the port failed with it),
  // before the answer is awaited.
  SpinelResult setProp(std::uint64_t key, ByteView data = {}, const std::function<void()>& sent = {});

  static Bytes _encode(std::uint64_t value) { return spinelPackUint(value); }
  static std::optional<SpinelUnpacked> _decode(ByteView bytes) { return spinelUnpackUint(bytes); }
  // One exchange: header, packed cmd, data; reads frames until the request's answer (with
  // restarts, also its restart notice) and parses its command, key and value.
  SpinelResult _send_cmd(std::uint8_t header, std::uint64_t cmd, ByteView data,
                         const std::function<void()>& sent = {}, bool restarts = false);

 private:
  Bytes keyAndData(std::uint64_t key, ByteView data) const;

  HdlcLiteProtocolInterface& _hdlc;
};

}  // namespace kvo

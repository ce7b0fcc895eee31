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
  static constexpr std::uint64_t SPINEL_STATUS_RESET_SOFTWARE = 114;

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

  // Uses the framer; does not own it.
  explicit SpinelProtocolInterface(HdlcLiteProtocolInterface& framer) : _hdlc(framer) {}

  bool connect(const std::string& portname, int baudrate = 115200) {
    return _hdlc.connect(portname, baudrate);
  }
  bool disconnect() { return _hdlc.disconnect(); }
  // The framer's response time-out, seconds.
  void setTimeout(double timeout) { _hdlc.setTimeout(timeout); }
  double getTimeout() const { return _hdlc.getTimeout(); }

  // Sends 80 01; true on any well-formed answer, whatever it says.
  bool reset();
  // Get of key (data normally empty). lenght: the value length expected, if any.
  SpinelResult getProp(std::uint64_t key, ByteView data = {},
                       std::optional<std::size_t> lenght = std::nullopt);
  // Set of key to data; the answer must be LAST_STATUS OK with nothing after it. sent, when
  // given, runs once the request's frame has been handed to the port (also when the port failed
  // with it), before the answer is awaited.
  SpinelResult setProp(std::uint64_t key, ByteView data = {}, const std::function<void()>& sent = {});

  static Bytes _encode(std::uint64_t value) { return spinelPackUint(value); }
  static std::optional<SpinelUnpacked> _decode(ByteView bytes) { return spinelUnpackUint(bytes); }
  // One exchange: header, packed cmd, data; parses the answer's command, key and value.
  SpinelResult _send_cmd(std::uint8_t header, std::uint64_t cmd, ByteView data,
                         const std::function<void()>& sent = {});

 private:
  Bytes keyAndData(std::uint64_t key, ByteView data) const;

  HdlcLiteProtocolInterface& _hdlc;
};

}  // namespace kvo

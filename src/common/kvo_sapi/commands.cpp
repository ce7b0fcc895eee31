// Command operations of the Serial API link: each builds the data of one request and runs one
// transaction. Multi-byte fields go most significant byte first.
#include "common/kvo_sapi.hpp"

namespace kvo {
namespace {

constexpr std::uint8_t CMD_GET_CONTROLLER_INFO = 7;
constexpr std::uint8_t CMD_SYSTEM = 8;  // no data: soft reset; else the first byte picks a function
constexpr std::uint8_t CMD_SEND_NIF = 0x12;
constexpr std::uint8_t CMD_NVM_EXT_READ_LONG_BUFFER = 0x2A;
constexpr std::uint8_t CMD_NVM_EXT_WRITE_LONG_BUFFER = 0x2B;
constexpr std::uint8_t CMD_SET_FREQUENCY = 0xF2;
constexpr std::uint8_t CMD_RAIL_TEST = 0xF8;

// System functions of command 8.
constexpr std::uint8_t SYS_PUSH_SKETCH = 1;
constexpr std::uint8_t SYS_CHECK_BOOT_IMAGE = 4;
constexpr std::uint8_t SYS_ERASE_NVM = 5;
constexpr std::uint8_t SYS_RESCUE_LEARN_MODE = 7;
constexpr std::uint8_t SYS_RESCUE_SEND_DATA = 8;
constexpr std::uint8_t SYS_RESCUE_EVENT_OUTPUT = 9;
constexpr std::uint8_t SYS_RESCUE_INIT = 10;
// Travels as the first data byte of CMD_RAIL_TEST, so it shares no number space with the
// CMD_SYSTEM functions above.
constexpr std::uint8_t RAIL_TEST_START = 11;

constexpr double PUSH_SKETCH_SOF_TIMEOUT = 100.0;  // seconds: the device checks the program first

// Single-byte arguments keep their low 8 bits.
std::uint8_t low8(int value) { return static_cast<std::uint8_t>(value & 0xFF); }

}  // namespace

// On success the response data start at item 4 of the list after a normal frame (RECV_OK, LEN,
// TYPE, CMD come first) and at item 6 after an extended one (RECV_OK, 0, L high, L low, TYPE,
// CMD).
SerialAPIResult SerialAPICommand::readNVM(std::uint32_t addr, std::uint16_t size) {
  Bytes data;
  appendBe(data, addr, 3);
  appendBe(data, size, 2);
  return sendCommandUnSz(CMD_NVM_EXT_READ_LONG_BUFFER, data);
}

// Address and length take 5 data bytes, so with extended frames off buff may hold at most 247
// bytes: 5 + 247 + 3 (TYPE, CMD, checksum) = 255, the largest LEN.
SerialAPIResult SerialAPICommand::writeNVM(std::uint32_t addr, ByteView buff) {
  Bytes data;
  appendBe(data, addr, 3);
  appendBe(data, buff.size(), 2);
  data.insert(data.end(), buff.begin(), buff.end());
  return sendCommandUnSz(CMD_NVM_EXT_WRITE_LONG_BUFFER, data);
}

SerialAPIResult SerialAPICommand::softReset() { return sendCommandUnSz(CMD_SYSTEM, {}); }

SerialAPIResult SerialAPICommand::pushSketch(std::uint32_t addr, std::uint16_t size, std::uint16_t crc16) {
  Bytes data{SYS_PUSH_SKETCH};
  appendBe(data, addr, 3);
  appendBe(data, size, 2);
  appendBe(data, crc16, 2);
  const double saved = _rcv_sof_timeout;
  // waitSOF reads this field, so the wait for a frame's start grows while the acknowledgement must
  // still come within the port's read time-out. The saved value goes back afterwards, or later
  // transactions would wait as long for a silent device.
  _rcv_sof_timeout = PUSH_SKETCH_SOF_TIMEOUT;
  SerialAPIResult result = sendCommandUnSz(CMD_SYSTEM, data);
  _rcv_sof_timeout = saved;
  return result;
}

SerialAPIResult SerialAPICommand::checkBootImage(std::uint32_t addr) {
  Bytes data{SYS_CHECK_BOOT_IMAGE};
  // The default address 0x3A000 goes out as 03 A0 00, which makes the data 04 03 A0 00.
  appendBe(data, addr, 3);
  return sendCommandUnSz(CMD_SYSTEM, data);
}

SerialAPIResult SerialAPICommand::eraseDevNVM() { return sendCommandUnSz(CMD_SYSTEM, Bytes{SYS_ERASE_NVM}); }

SerialAPIResult SerialAPICommand::rescueLearnMode(int timeout, int security) {
  // low8 cuts without an error: a timeout of 300 (0x12C) would be sent as 44 (0x2C), so callers
  // keep both values within a byte.
  return sendCommandUnSz(CMD_SYSTEM, Bytes{SYS_RESCUE_LEARN_MODE, low8(timeout), low8(security)});
}

SerialAPIResult SerialAPICommand::rescueSendData(int src_node_id, int dst_node_id, int tx_opts, int s2_key,
                                                 ByteView data_buff) {
  // These five bytes count against the frame's data limit just as the address and length of
  // writeNVM do.
  Bytes data{SYS_RESCUE_SEND_DATA, low8(src_node_id), low8(dst_node_id), low8(tx_opts), low8(s2_key)};
  data.insert(data.end(), data_buff.begin(), data_buff.end());
  return sendCommandUnSz(CMD_SYSTEM, data);
}

SerialAPIResult SerialAPICommand::rescueSetEventOutput(int on) {
  return sendCommandUnSz(CMD_SYSTEM, Bytes{SYS_RESCUE_EVENT_OUTPUT, low8(on)});
}

SerialAPIResult SerialAPICommand::rescueInit() { return sendCommandUnSz(CMD_SYSTEM, Bytes{SYS_RESCUE_INIT}); }

SerialAPIResult SerialAPICommand::getControllerInfo() { return sendCommandUnSz(CMD_GET_CONTROLLER_INFO, {}); }

SerialAPIResult SerialAPICommand::sendNIF(int node, int rxopts, int req_num) {
  // req_num travels as ordinary data; the link's own sequence number is not appended, since
  // enabled_callback stays false.
  return sendCommandUnSz(CMD_SEND_NIF, Bytes{low8(node), low8(rxopts), low8(req_num)});
}

SerialAPIResult SerialAPICommand::setFrequency(int freq) {
  // With add_retcode set, item 0 is 0 even after a failure, so success is judged by item 1. A
  // failure gives two items; in a normal response the first data byte is item 5.
  return sendCommandUnSz(CMD_SET_FREQUENCY, Bytes{low8(freq)}, false, true);
}

SerialAPIResult SerialAPICommand::railTest(int mode, int region, int channel, int power, std::uint32_t timeout) {
  Bytes data{RAIL_TEST_START, low8(mode), low8(region), low8(channel), low8(power)};
  // The timeout keeps its full 32 bits, unlike the arguments before it: a power of -1 becomes the
  // single byte 0xFF.
  appendBe(data, timeout, 4);
  return sendCommandUnSz(CMD_RAIL_TEST, data);
}

}  // namespace kvo

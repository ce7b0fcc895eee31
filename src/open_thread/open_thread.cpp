/*
 * Carries out the adapter operations as Spinel property reads and writes on one shared connection,
 * and turns the answers into text, numbers, records or a plain yes or no. Reads check the result's
 * status before they touch its payload; the board information then goes through decodeBoardInfo
 * and can be narrowed by adapterReport to what an image plan needs. Flash writes and install
 * triggers put their address in front as four little-endian bytes. connect or reopen has to open
 * the line first, and an install trigger makes sense only after the chunks of its image were
 * written through writeNVM.
 */
#include "open_thread/open_thread.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "programmer/sign.hpp"

namespace kvo {

namespace {

using Spinel = SpinelProtocolInterface;

// Board information record layout: offsets of the fields and the lengths that hold each group.
constexpr std::size_t BOARD_INFO_MIN_LEN = 29;
// Each length is the end of its group's last field: the page size takes bytes 37 and 38, so 39
// bytes hold the window; the flags byte at 45 needs 46.
constexpr std::size_t BOARD_INFO_WINDOW_LEN = 39;
constexpr std::size_t BOARD_INFO_CHIP_LEN = 41;
constexpr std::size_t BOARD_INFO_FLAGS_LEN = 46;
constexpr std::uint8_t USER_DATA_VALID_BIT = 0x01;
constexpr std::uint8_t USER_DATA_PIN_VALID_BIT = 0x02;
constexpr std::size_t VENDOR_PROBE_LEN = 32;
constexpr std::size_t PROTOCOL_VERSION_LEN = 2;

// The default framer: one per process, shared by every connection made without a framer. Its
// waits end at their deadline: a run that stops makes its own framer with its stop rule.
HdlcLiteProtocolInterface& defaultFramer() {
  // Built at the first call, so a process that always brings its own framer never makes this one.
  static HdlcLiteProtocolInterface framer;
  return framer;
}

// Bytes taken as ASCII: values above 127 are dropped, every other byte stays (a NUL too).
std::string asciiText(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) {
    if (b <= 127) text += static_cast<char>(b);
  }
  return text;
}

std::string hexPairs(const Bytes& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The blank goes before every pair but the first, so an empty sequence gives empty text, which
    // formatSpinelResult relies on to leave the value out.
    if (i != 0) text += ' ';
    text += fmt::format("{:02X}", bytes[i]);
  }
  return text;
}

// Restores the framer's response time-out when the scope ends, also by an exception.
class TimeoutRestore {
 public:
  // The time-out is saved here, so the object must be made before setTimeout is called.
  explicit TimeoutRestore(Spinel& spinel) : _spinel(spinel), _saved(spinel.getTimeout()) {}
  ~TimeoutRestore() { _spinel.setTimeout(_saved); }
  TimeoutRestore(const TimeoutRestore&) = delete;
  TimeoutRestore& operator=(const TimeoutRestore&) = delete;

 private:
  Spinel& _spinel;
  double _saved;
};

// The vendor soft reset's confirmation: the restart notice of a software reset.
bool isSoftwareRestart(const SpinelResult& result) {
  // An absent status_setProp compares unequal to the reset code, so no separate check for a value
  // is needed.
  return result.status == STATUS_LAST_STATUS &&
         result.status_setProp == Spinel::SPINEL_STATUS_RESET_SOFTWARE;
}

// A restart notice with any reset reason: an install may restart the adapter by other means.
bool isRestart(const SpinelResult& result) {
  // Here the value must be tested first, because the range check dereferences it; both ends of the
  // range count as a restart.
  return result.status == STATUS_LAST_STATUS && result.status_setProp &&
         *result.status_setProp >= Spinel::SPINEL_STATUS_RESET_BEGIN &&
         *result.status_setProp <= Spinel::SPINEL_STATUS_RESET_END;
}

}  // namespace

// Strips all zero bytes at the end but none inside the text. The result views the caller's
// storage, which must outlive it.
std::string_view withoutTerminator(std::string_view text) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

AdapterReport adapterReport(const BoardInfo& info) {
  AdapterReport report;
  // The unsigned values widen to 64 bits, so an address such as 0xFFFFFFFF stays positive and is
  // not taken for one below 0. Values missing from the record stay missing, which makes the window
  // incomplete.
  report.window = {info.image_base_min, info.image_base_max, info.page_size};
  report.bootloader = info.bootloader_version;
  if (info.family) report.chip.family = *info.family;
  if (info.chip) report.chip.chip = *info.chip;
  return report;
}

void logEmptyImage(const std::string& filename) {
  kvoLogCritical("Image file {} is empty (0 bytes)", kvoPyRepr(filename));
}

std::optional<BoardInfo> decodeBoardInfo(ByteView record) {
  if (record.size() < BOARD_INFO_MIN_LEN) return std::nullopt;
  BoardInfo info;
  info.chip_uuid = readLe64(record, 0);
  info.sdk_version = readLe32(record, 8);
  info.bootloader_version = readLe32(record, 12);
  info.se_version = readLe32(record, 16);
  info.time_stamp = readLe64(record, 20);
  info.lock_status = record[28];
  // Groups are taken whole or not at all: a record of 40 bytes gives the window but neither chip
  // number, although byte 39 is there.
  if (record.size() >= BOARD_INFO_WINDOW_LEN) {
    info.image_base_min = readLe32(record, 29);
    info.image_base_max = readLe32(record, 33);
    info.page_size = readLe16(record, 37);
  }
  if (record.size() >= BOARD_INFO_CHIP_LEN) {
    const int family = record[39];
    const int chip = record[40];
    info.family = record[39];
    info.chip = record[40];
    info.family_name = KVOProgSign::familyName(family);
    // Chip numbers are looked up within a family, so an unknown family leaves both names absent
    // while the numbers are kept.
    if (info.family_name) info.chip_name = KVOProgSign::chipName(family, chip);
  }
  if (record.size() >= BOARD_INFO_FLAGS_LEN) {
    info.crc32_key_update = readLe32(record, 41);
    const std::uint8_t flags = record[45];
    // A clear bit leaves its member absent instead of false: flags 0x02 sets only
    // b_user_data_pin_valid.
    if (flags & USER_DATA_VALID_BIT) info.b_user_data_valid = true;
    if (flags & USER_DATA_PIN_VALID_BIT) info.b_user_data_pin_valid = true;
  }
  return info;
}

std::string formatSpinelResult(const SpinelResult& result) {
  std::string line = fmt::format("status: {} ({})", result.status, statusName(result.status));
  // "name: value", or "name:" alone for an empty byte sequence.
  auto add = [&line](std::string_view name, const std::string& value) {
    line += fmt::format(" {}:", name);
    if (!value.empty()) line += ' ' + value;
  };
  if (result.raw) add("raw", hexPairs(*result.raw));
  if (result.key) add("key", std::to_string(*result.key));
  if (result.payload) add("payload", hexPairs(*result.payload));
  if (result.status_setProp) add("status_setProp", std::to_string(*result.status_setProp));
  line += '\n';
  return line;
}

nlohmann::json spinelResultRecord(const SpinelResult& result) {
  nlohmann::json record{{"event", "adapter-result"}, {"status", result.status}, {"status_name", statusName(result.status)}};
  if (result.raw) record["raw"] = hexDigits(*result.raw);
  // Packed integers reach 64 bits: their decimal text keeps them exact beyond a double's 2^53.
  if (result.key) {
    record["key"] = *result.key;
    record["key_text"] = std::to_string(*result.key);
  }
  if (result.payload) record["payload"] = hexDigits(*result.payload);
  if (result.status_setProp) {
    record["status_setprop"] = *result.status_setProp;
    record["status_setprop_text"] = std::to_string(*result.status_setProp);
  }
  return record;
}

OpenThreadClass::OpenThreadClass(HdlcLiteProtocolInterface* framer, Reporter* reporter, StopSource stop)
    : _spinel(framer != nullptr ? *framer : defaultFramer()),
      _reporter(reporter != nullptr ? reporter : &consoleReporter()),
      _stop(stop) {}

bool OpenThreadClass::connect(const std::string& portname, int baudrate) {
  if (!_bConnect) {
    if (!_spinel.connect(portname, baudrate)) {
      kvoLogCritical("Connect port fail");
      return false;
    }
  }
  // Set before the reset, so a failed reset leaves the line marked open and the next connect sends
  // only the reset again.
  _bConnect = true;
  return _spinel.reset();
}

bool OpenThreadClass::reopen(const std::string& portname, int baudrate) {
  // A failed open also clears the flag, so a later connect tries to open the line instead of going
  // straight to the reset.
  _bConnect = _spinel.connect(portname, baudrate);
  return _bConnect;
}

bool OpenThreadClass::disconnect() {
  if (!_spinel.disconnect()) {
    kvoLogCritical("Disconnect - fail");
    return false;
  }
  _bConnect = false;
  return true;
}

std::string OpenThreadClass::getVersionSpinel() {
  const SpinelResult result =
      _spinel.getProp(Spinel::PROP_PROTOCOL_VERSION, {}, PROTOCOL_VERSION_LEN);
  if (result.status != STATUS_SUCCESS) return {};
  // The bytes are printed as numbers: 4 and 3 give "4.3".
  return fmt::format("{}.{}", (*result.payload)[0], (*result.payload)[1]);
}

std::string OpenThreadClass::getVersionNcp() {
  const SpinelResult result = _spinel.getProp(Spinel::PROP_NCP_VERSION);
  if (result.status != STATUS_SUCCESS) return {};
  return asciiText(*result.payload);
}

bool OpenThreadClass::test() {
  const SpinelResult result =
      _spinel.getProp(Spinel::SPINEL_PROP_VENDOR_PROBE, {}, VENDOR_PROBE_LEN);
  if (result.status != STATUS_SUCCESS) return false;
  // The whole text must match; asciiText keeps zero bytes, so even a terminator at the end would
  // make this false.
  return asciiText(*result.payload) == KVO_VENDOR_PROBE_ID;
}

std::optional<BoardInfo> OpenThreadClass::getBoardInfo() {
  const SpinelResult result = _spinel.getProp(Spinel::SPINEL_PROP_VENDOR_BOARD_INFO);
  if (result.status != STATUS_SUCCESS) return std::nullopt;
  return decodeBoardInfo(*result.payload);
}

bool OpenThreadClass::writeNVM(std::uint32_t addr, ByteView data, const std::function<void()>& sent) {
  // Address first, then the data: a full chunk of 96 bytes makes a value of 100, and address
  // 0x78000 goes out as 00 80 07 00.
  Bytes value = writeLe32(addr);
  value.insert(value.end(), data.begin(), data.end());
  const SpinelResult result = _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_FLASH, value, sent);
  if (result.status != STATUS_SUCCESS) {
    // The transfer's progress bar leaves its line open; the record would run on after it.
    _reporter->endLine(true);
    _reporter->record(formatSpinelResult(result), spinelResultRecord(result));
    return false;
  }
  return true;
}

bool OpenThreadClass::softReset(double timeout) {
  SpinelResult result{STATUS_TIMEOUT, {}, {}, {}, {}};
  {
    // The inner block ends before the answer is judged, so the longer or shorter wait covers this
    // one exchange only.
    TimeoutRestore restore(_spinel);
    _spinel.setTimeout(timeout);
    result = _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_SOFT_RESET);
  }
  // The adapter answers with its restart notice, never with LAST_STATUS OK.
  return isSoftwareRestart(result);
}

bool OpenThreadClass::setUint32(std::uint64_t key, std::uint32_t value) {
  return _spinel.setProp(key, writeLe32(value)).status == STATUS_SUCCESS;
}

bool OpenThreadClass::installTrigger(std::uint64_t key, std::uint32_t addr) {
  const SpinelResult result = _spinel.setProp(key, writeLe32(addr));
  const bool taken = result.status == STATUS_SUCCESS || isRestart(result);
  // Assigned on every trigger, so a refusal from an earlier attempt does not linger. A value is
  // kept only when the adapter answered with a status that is no restart; a time-out leaves
  // nothing.
  _installRefusal = !taken && result.status == STATUS_LAST_STATUS ? result.status_setProp : std::nullopt;
  return taken;
}

bool OpenThreadClass::bootloader(std::uint32_t addr) {
  // Goes through setUint32, not installTrigger: a restart notice does not count as success here,
  // and installRefusal keeps what the last update or se left.
  return setUint32(Spinel::SPINEL_PROP_VENDOR_UPDATE_BOOTLOADER, addr);
}

bool OpenThreadClass::update(std::uint32_t addr) {
  return installTrigger(Spinel::SPINEL_PROP_VENDOR_UPDATE, addr);
}

bool OpenThreadClass::se(std::uint32_t addr) {
  return installTrigger(Spinel::SPINEL_PROP_VENDOR_UPDATE_SE, addr);
}

bool OpenThreadClass::uart(std::uint32_t uart) {
  return setUint32(Spinel::SPINEL_PROP_VENDOR_UART, uart);
}

bool OpenThreadClass::radiotest(int mode, int region, int ch, int power, std::int64_t t) {
  // The casts keep the low 8 bits, so a power of -1 is sent as 0xFF.
  Bytes request{static_cast<std::uint8_t>(mode), static_cast<std::uint8_t>(region),
                static_cast<std::uint8_t>(ch), static_cast<std::uint8_t>(power)};
  // The duration is the one field of the vendor block sent most significant byte first.
  const Bytes duration = writeBe32(static_cast<std::uint32_t>(t));
  // The request is 8 bytes in all; a duration of 1000 ms ends it with 00 00 03 E8.
  request.insert(request.end(), duration.begin(), duration.end());
  return _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_RAIL_MODEM, request).status ==
         STATUS_SUCCESS;
}

}  // namespace kvo

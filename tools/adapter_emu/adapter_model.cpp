// Spinel requests in, firmware answers out.
#include "adapter_model.hpp"

#include <cstring>
#include <fstream>

#include "open_thread/open_thread.hpp"
#include "open_thread/spinel.hpp"

namespace kvo::emu {
namespace {

// Notices the adapter sends unasked carry transaction 0 on interface 0.
constexpr std::uint8_t HEADER_NOTICE = 0x80;
constexpr std::uint64_t CMD_RESET = 1, CMD_GET = 2, CMD_SET = 3, CMD_IS = 6;
constexpr std::uint64_t PROP_LAST_STATUS = 0, PROP_PROTOCOL_VERSION = 1, PROP_NCP_VERSION = 2;
constexpr std::uint64_t PROP_STREAM_RAW = 0x71;
using Sp = SpinelProtocolInterface;
constexpr std::uint64_t VENDOR_FIRST = Sp::SPINEL_PROP_VENDOR_PROBE, VENDOR_LAST = Sp::SPINEL_PROP_VENDOR_UPDATE;
constexpr std::uint64_t EMU_STATUS_FAILURE = 1;

void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

AdapterModel::AdapterModel(AdapterConfig config)
    : _config(std::move(config)), _baudrate(_config.baudrate) {
  // An adapter left streaming by an earlier host came up long ago: its notice was read then.
  if (_config.streamBeforeReset == 0) _pendingRestartNotice = EMU_STATUS_RESET_POWER_ON;
}

std::uint8_t AdapterModel::answerHeader(std::uint8_t requestHeader) const {
  if (!_config.wrongTid) return requestHeader;
  const unsigned tid = requestHeader & SPINEL_HEADER_TID_MASK;
  return static_cast<std::uint8_t>((requestHeader & ~SPINEL_HEADER_TID_MASK) | (tid % 15 + 1));
}

Bytes AdapterModel::receivedFrameNotice() {
  // As OpenThread's co-processor reports a received radio frame: the PSDU with its length, RSSI,
  // noise floor and flags, then the PHY data (channel, LQI, timestamp), the receive error and the
  // MAC data, each group with its length. The frame is an acknowledgement with a running sequence
  // number.
  const std::uint8_t seq = _receivedFrames++;
  Bytes value;
  appendLe(value, 5, 2);
  append(value, Bytes{0x02, 0x00, seq, 0x5B, 0xC3});
  append(value, Bytes{0xC4, 0x80});  // RSSI -60 dBm, noise floor unknown
  appendLe(value, 0, 2);             // flags
  appendLe(value, 10, 2);
  append(value, Bytes{0x0B, 0xFF});  // channel 11, LQI
  appendLe(value, 1000000 + std::uint64_t{seq} * 1000, 8);
  appendLe(value, 1, 2);
  value.push_back(0x00);  // no receive error
  appendLe(value, 5, 2);
  append(value, Bytes{0x00, 0x00, 0x00, 0x00, 0x00});
  return propertyIs(HEADER_NOTICE, PROP_STREAM_RAW, value);
}

Bytes AdapterModel::propertyIs(std::uint8_t header, std::uint64_t key, ByteView value) const {
  Bytes out{header};
  append(out, spinelPackUint(CMD_IS));
  append(out, spinelPackUint(key));
  append(out, value);
  return out;
}

Bytes AdapterModel::lastStatus(std::uint8_t header, std::uint64_t status) const {
  return propertyIs(header, PROP_LAST_STATUS, spinelPackUint(status));
}

Bytes AdapterModel::boardInfoRecord() const {
  Bytes r;
  appendLe(r, _config.uuid, 8);
  appendLe(r, _config.sdkVersion, 4);
  appendLe(r, _config.bootloaderVersion, 4);
  appendLe(r, _config.seVersion, 4);
  appendLe(r, _config.buildTime, 8);
  r.push_back(_config.lock);
  appendLe(r, _config.imageMin, 4);
  appendLe(r, _config.imageMax, 4);
  appendLe(r, _config.pageSize, 2);
  r.push_back(_config.family);
  r.push_back(_config.chip);
  appendLe(r, _config.keyCrc, 4);
  r.push_back(_config.flags);
  r.resize(_config.recordLength, 0);  // shorter records are cut, longer ones padded with zeros
  return r;
}

void FlashMemory::write(std::uint32_t address, ByteView data) {
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto a = static_cast<std::uint32_t>(address + i);
    Page& page = _pages[a / PAGE];
    page.data[a % PAGE] = data[i];
    page.written[a % PAGE] = true;
  }
}

std::pair<std::uint32_t, Bytes> FlashMemory::span() const {
  std::optional<std::uint64_t> first, last;
  for (const auto& [number, page] : _pages) {
    for (std::uint32_t i = 0; i < PAGE; ++i) {
      if (!page.written[i]) continue;
      const std::uint64_t a = std::uint64_t{number} * PAGE + i;
      if (!first) first = a;
      last = a;
    }
  }
  if (!first) return {0, {}};
  Bytes out(static_cast<std::size_t>(*last - *first + 1), 0xFF);
  for (const auto& [number, page] : _pages) {
    for (std::uint32_t i = 0; i < PAGE; ++i) {
      if (page.written[i]) out[std::uint64_t{number} * PAGE + i - *first] = page.data[i];
    }
  }
  return {static_cast<std::uint32_t>(*first), out};
}

bool FlashMemory::dump(const std::string& path) const {
  const auto [first, bytes] = span();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char head[64];
  std::snprintf(head, sizeof head, "address=0x%08X length=%zu\n", first, bytes.size());
  out << head;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

void AdapterModel::dumpFlash() const {
  if (_config.flashDump) _flash.dump(*_config.flashDump);
}

void AdapterModel::restart(Install what) {
  dumpFlash();
  _installing = what;
  if (what == Install::None) {
    // A plain restart is over by the time its notice goes out.
    finishRestart();
    return;
  }
  _restartEnd = _now + std::chrono::milliseconds(_config.restartDelayMs);
}

void AdapterModel::finishRestart() {
  _restartEnd.reset();
  // The firmware restarts itself once it installed an image, and says so when it comes up.
  if (_installing != Install::None) _pendingRestartNotice = EMU_STATUS_RESET_SOFTWARE;
  if (_pendingBaudrate) _baudrate = *_pendingBaudrate;
  _pendingBaudrate.reset();
  _flashWrittenSinceRestart = false;
  std::uint32_t* version = nullptr;
  if (_installing == Install::App) version = &_config.sdkVersion;
  if (_installing == Install::Bootloader) version = &_config.bootloaderVersion;
  if (_installing == Install::Se) version = &_config.seVersion;
  const bool newVersion = _config.afterInstall == AdapterConfig::AfterInstall::NewVersion ||
                          _config.afterInstall == AdapterConfig::AfterInstall::Reappear;
  if (version != nullptr && newVersion) {
    *version = _config.newVersion.value_or(*version + 1);
  }
  _installing = Install::None;
}

std::vector<Bytes> AdapterModel::handle(ByteView request, Clock::time_point now) {
  _now = now;
  if (_restartEnd) {
    // Gone for good: the first request after the install finds the device unplugged.
    if (_installing != Install::None && _config.afterInstall == AdapterConfig::AfterInstall::Vanish) {
      _vanished = true;
      return {};
    }
    // Re-enumerated: the first request after the install finds the old device leaving the bus.
    if (_installing != Install::None && _config.afterInstall == AdapterConfig::AfterInstall::Reappear && !_leftBus) {
      _leftBus = _leaveBus = true;
      return {};
    }
    const bool never = _installing != Install::None &&
                       _config.afterInstall == AdapterConfig::AfterInstall::Never;
    if (never || now < *_restartEnd) return {};
    finishRestart();
  }
  if (_config.silent) return {};
  std::vector<Bytes> answers = handleRequest(request);
  if (answers.empty() || !_pendingRestartNotice) return answers;
  answers.insert(answers.begin(), lastStatus(HEADER_NOTICE, *_pendingRestartNotice));
  _pendingRestartNotice.reset();
  return answers;
}

std::vector<Bytes> AdapterModel::handleRequest(ByteView request) {
  // OpenThread's co-processor drops a frame without a header or whose flag bit is clear.
  if (request.empty() || (request[0] & SPINEL_HEADER_FLAG) == 0) return {};
  const std::uint8_t header = request[0];
  const std::uint8_t answer = answerHeader(header);
  if ((header & SPINEL_HEADER_IID_MASK) != 0) return {lastStatus(answer, EMU_STATUS_INVALID_INTERFACE)};
  const auto cmd = spinelUnpackUint(request.subspan(1));
  if (!cmd) return {};
  if (cmd->value == CMD_RESET) {
    // A co-processor that ran its radio stack restarts it and answers with its restart notice, as
    // after power-on; one that streamed sends the frames it received until the reset took effect.
    std::vector<Bytes> answers;
    if (!_resetSeen) {
      for (int i = 0; i < _config.streamBeforeReset; ++i) answers.push_back(receivedFrameNotice());
    }
    _resetSeen = true;
    answers.push_back(lastStatus(HEADER_NOTICE, EMU_STATUS_RESET_POWER_ON));
    return answers;
  }
  if (cmd->value != CMD_GET && cmd->value != CMD_SET) return {lastStatus(answer, EMU_STATUS_INVALID_COMMAND)};
  const auto key = spinelUnpackUint(cmd->data);
  if (!key) return {lastStatus(answer, EMU_STATUS_PARSE_ERROR)};
  if (cmd->value == CMD_GET) return handleGet(answer, key->value);
  return handleSet(answer, key->value, key->data);
}

std::vector<Bytes> AdapterModel::handleGet(std::uint8_t header, std::uint64_t key) {
  if (key == PROP_PROTOCOL_VERSION) {
    const Bytes v{_config.spinelMajor, _config.spinelMinor};
    return {propertyIs(header, key, v)};
  }
  if (key == PROP_NCP_VERSION) {
    Bytes v(_config.ncpVersion.begin(), _config.ncpVersion.end());
    if (_config.nulTerminator) v.push_back(0x00);
    return {propertyIs(header, key, v)};
  }
  if (!_config.kavora || key < VENDOR_FIRST || key > VENDOR_LAST) {
    return {lastStatus(header, EMU_STATUS_PROP_NOT_FOUND)};
  }
  if (key == Sp::SPINEL_PROP_VENDOR_PROBE) {
    const std::string id(KVO_VENDOR_PROBE_ID);
    return {propertyIs(header, key, Bytes(id.begin(), id.end()))};
  }
  if (key == Sp::SPINEL_PROP_VENDOR_BOARD_INFO) return {propertyIs(header, key, boardInfoRecord())};
  return {lastStatus(header, EMU_STATUS_PROP_NOT_FOUND)};
}

std::vector<Bytes> AdapterModel::handleSet(std::uint8_t header, std::uint64_t key, ByteView value) {
  if (!_config.kavora || key < VENDOR_FIRST || key > VENDOR_LAST) {
    return {lastStatus(header, EMU_STATUS_PROP_NOT_FOUND)};
  }
  const auto u32 = [&] { return readLe32(value); };
  switch (key) {
    case Sp::SPINEL_PROP_VENDOR_FLASH: {
      ++_flashWrites;
      const bool refused = (_config.failWriteAt > 0 && _flashWrites == _config.failWriteAt) ||
                           (_config.failWritesFrom > 0 && _flashWrites >= _config.failWritesFrom);
      if (refused || value.size() < 5 || value.size() > 4 + 96) return {lastStatus(header, EMU_STATUS_FAILURE)};
      _flash.write(u32(), value.subspan(4));
      _flashWrittenSinceRestart = true;
      return {lastStatus(header, EMU_STATUS_OK)};
    }
    case Sp::SPINEL_PROP_VENDOR_SOFT_RESET:
      if (_config.ignoreSoftReset) return {};
      // An image staged without a window is installed by the restart; the restart notice is the
      // whole answer.
      restart(_flashWrittenSinceRestart ? Install::App : Install::None);
      return {lastStatus(HEADER_NOTICE, EMU_STATUS_RESET_SOFTWARE)};
    case Sp::SPINEL_PROP_VENDOR_UPDATE:
    case Sp::SPINEL_PROP_VENDOR_UPDATE_SE:
    case Sp::SPINEL_PROP_VENDOR_UPDATE_BOOTLOADER:
      if (value.size() != 4 || _config.refuseInstall) return {lastStatus(header, EMU_STATUS_FAILURE)};
      restart(key == Sp::SPINEL_PROP_VENDOR_UPDATE     ? Install::App
              : key == Sp::SPINEL_PROP_VENDOR_UPDATE_SE ? Install::Se
                                                        : Install::Bootloader);
      return {lastStatus(header, EMU_STATUS_OK)};
    case Sp::SPINEL_PROP_VENDOR_UART:
      if (value.size() != 4 || u32() == 0) return {lastStatus(header, EMU_STATUS_FAILURE)};
      if (!_config.uartStays) _pendingBaudrate = static_cast<int>(u32());
      return {lastStatus(header, EMU_STATUS_OK)};
    default:
      return {lastStatus(header, EMU_STATUS_OK)};
  }
}

}  // namespace kvo::emu

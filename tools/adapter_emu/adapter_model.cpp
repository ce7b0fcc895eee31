// Spinel requests in, firmware answers out.
#include "adapter_model.hpp"

#include <cstring>

#include "open_thread/open_thread.hpp"
#include "open_thread/spinel.hpp"

namespace kvo::emu {
namespace {

constexpr std::uint8_t HEADER_RESET_NOTICE = 0x80;
constexpr std::uint64_t CMD_RESET = 1, CMD_GET = 2, CMD_SET = 3, CMD_IS = 6;
constexpr std::uint64_t PROP_LAST_STATUS = 0, PROP_PROTOCOL_VERSION = 1, PROP_NCP_VERSION = 2;
constexpr std::uint64_t VENDOR_FIRST = 0x3C00, VENDOR_LAST = 0x3C08;
constexpr std::uint64_t VENDOR_PROBE = 0x3C00, VENDOR_BOARD_INFO = 0x3C01, VENDOR_SOFT_RESET = 0x3C03;

void append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }

void appendLe(Bytes& out, std::uint64_t value, std::size_t n) {
  append(out, kvo_int_toarr(static_cast<std::int64_t>(value), n));
}

}  // namespace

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

std::vector<Bytes> AdapterModel::handle(ByteView request) {
  if (_config.silent || request.size() < 2) return {};
  const std::uint8_t header = request[0];
  const auto cmd = spinelUnpackUint(request.subspan(1));
  if (!cmd) return {};
  if (cmd->value == CMD_RESET) return {lastStatus(HEADER_RESET_NOTICE, EMU_STATUS_RESET_SOFTWARE)};
  const auto key = spinelUnpackUint(cmd->data);
  if (!key) return {lastStatus(header, EMU_STATUS_PROP_NOT_FOUND)};
  if (cmd->value == CMD_GET) return handleGet(header, key->value);
  if (cmd->value == CMD_SET) return handleSet(header, key->value, key->data);
  return {lastStatus(header, EMU_STATUS_PROP_NOT_FOUND)};
}

std::vector<Bytes> AdapterModel::handleGet(std::uint8_t header, std::uint64_t key) {
  if (key == PROP_PROTOCOL_VERSION) {
    const Bytes v{_config.spinelMajor, _config.spinelMinor};
    return {propertyIs(header, key, v)};
  }
  if (key == PROP_NCP_VERSION) {
    const Bytes v(_config.ncpVersion.begin(), _config.ncpVersion.end());
    return {propertyIs(header, key, v)};
  }
  if (!_config.kavora || key < VENDOR_FIRST || key > VENDOR_LAST) {
    return {lastStatus(header, EMU_STATUS_PROP_NOT_FOUND)};
  }
  if (key == VENDOR_PROBE) {
    const std::string id = KVO_VENDOR_PROBE_ID;
    return {propertyIs(header, key, Bytes(id.begin(), id.end()))};
  }
  if (key == VENDOR_BOARD_INFO) return {propertyIs(header, key, boardInfoRecord())};
  return {lastStatus(header, EMU_STATUS_PROP_NOT_FOUND)};
}

std::vector<Bytes> AdapterModel::handleSet(std::uint8_t header, std::uint64_t key, ByteView) {
  if (!_config.kavora || key < VENDOR_FIRST || key > VENDOR_LAST) {
    return {lastStatus(header, EMU_STATUS_PROP_NOT_FOUND)};
  }
  // The restart notice is the whole answer to a soft reset.
  if (key == VENDOR_SOFT_RESET) return {lastStatus(HEADER_RESET_NOTICE, EMU_STATUS_RESET_SOFTWARE)};
  return {lastStatus(header, EMU_STATUS_OK)};
}

}  // namespace kvo::emu

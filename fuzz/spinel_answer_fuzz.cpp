// Random answer payloads, each wrapped in a good frame, for every request of the Spinel layer and
// the adapter connection: the status rules must hold whatever the adapter says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/kvo_serialport.hpp"
#include "open_thread/open_thread.hpp"

namespace {

using S = kvo::SpinelProtocolInterface;

void check(bool condition) {
  if (!condition) std::abort();
}

void checkCommon(const kvo::SpinelResult& r) {
  check(r.status >= kvo::STATUS_SUCCESS && r.status <= kvo::STATUS_CPC);
  // Every answer arrives whole, so the framer always delivers it.
  check(r.raw.has_value());
  if (r.status == kvo::STATUS_WRONG_LEN) check(r.raw->size() < 3);
  if (r.status == kvo::STATUS_PAYLOAD_NONE) check(!r.key && !r.payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kvo::Bytes answer = kvo::hdlcEncode(kvo::ByteView(data, size));
  auto state = std::make_shared<kvo::MemoryLineState>();
  state->onWrite = [&answer](kvo::MemoryLineState& line, kvo::ByteView) {
    line.pushInput(answer);
  };
  kvo::kvoSetLineFactory([state](const std::string&, const kvo::LineSettings& settings) {
    return kvo::makeMemoryLine(state, settings);
  });

  kvo::HdlcLiteProtocolInterface framer;
  framer.setTimeout(0.5);  // never reached: each answer is waiting before the read
  S spinel(framer);
  check(spinel.connect("fuzz0"));
  spinel.reset();

  const kvo::SpinelResult get = spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2);
  checkCommon(get);
  if (get.status == kvo::STATUS_SUCCESS) check(get.key == 1u && get.payload->size() == 2);

  const kvo::SpinelResult set = spinel.setProp(S::SPINEL_PROP_VENDOR_FLASH, kvo::Bytes{1, 2});
  checkCommon(set);
  if (set.status == kvo::STATUS_SUCCESS) {
    check(set.key == 0u && set.status_setProp == 0u && set.payload->empty());
  }
  if (set.status == kvo::STATUS_LAST_STATUS) check(set.status_setProp.value_or(0) != 0);

  kvo::OpenThreadClass ot(&framer);
  ot.connect("fuzz0");
  if (auto info = ot.getBoardInfo()) {
    check(size >= 29);
    check(!info->chip_name || info->family_name);
  }
  ot.test();
  ot.getVersionSpinel();
  ot.getVersionNcp();
  ot.softReset(0.5);
  check(framer.getTimeout() == 0.5);
  ot.disconnect();
  kvo::kvoSetLineFactory({});
  return 0;
}

// Random answers for every request of the Spinel layer and the adapter connection: the input is
// cut at each 0x7E into frame payloads, each wrapped in a good frame, and the whole series follows
// every request. Whatever the adapter says, the status rules must hold and the frame taken as the
// answer must be one an exchange may take: of the request's transaction, or a restart notice for
// a request that restarts the adapter (for the reset, any status notice), or one too short to hold
// a header.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/kvo_serialport.hpp"
#include "open_thread/open_thread.hpp"

namespace {

using S = kvo::SpinelProtocolInterface;

void check(bool condition) {
  if (!condition) std::abort();
}

// requestHeader: the request's header byte; restarts: the request restarts the adapter.
void checkCommon(const kvo::SpinelResult& r, std::uint8_t requestHeader, bool restarts) {
  check(r.status >= kvo::STATUS_SUCCESS && r.status <= kvo::STATUS_CPC);
  // Every frame arrives whole: an exchange ends with the answer it took, or with none in time (a
  // frame cut by the deadline, when the process was held up while it read it, fails its check).
  const bool answered = r.status != kvo::STATUS_TIMEOUT && r.status != kvo::STATUS_INVALID_CRC;
  check(r.raw.has_value() == answered);
  if (!r.raw) return;
  if (r.status == kvo::STATUS_WRONG_LEN) check(r.raw->size() < 3);
  if (r.status == kvo::STATUS_PAYLOAD_NONE) check(!r.key && !r.payload);
  if (r.raw->empty()) return;
  // Transaction 0 is no transaction: only a restart notice carries it and answers, or, for the
  // reset itself (sent as transaction 0), any status the co-processor answers it with.
  const bool resetRequest = (requestHeader & kvo::SPINEL_HEADER_TID_MASK) == 0;
  const bool ownTransaction = !resetRequest && r.raw->front() == requestHeader;
  const bool restartAnswer = restarts && (kvo::spinelIsRestartNotice(*r.raw) ||
                                          (resetRequest && kvo::spinelIsLastStatus(*r.raw)));
  check(ownTransaction || restartAnswer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kvo::Bytes answer;
  const kvo::ByteView input(data, size);
  std::size_t begin = 0;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0x7E) continue;
    const kvo::Bytes frame = kvo::hdlcEncode(input.subspan(begin, i - begin));
    answer.insert(answer.end(), frame.begin(), frame.end());
    begin = i + 1;
  }
  auto state = std::make_shared<kvo::MemoryLineState>();
  state->onWrite = [&answer](kvo::MemoryLineState& line, kvo::ByteView) {
    line.pushInput(answer);
  };
  kvo::kvoSetLineFactory([state](const std::string&, const kvo::LineSettings& settings) {
    return kvo::makeMemoryLine(state, settings);
  });

  // Reached only when no frame of the series answers the request: then it is the whole wait.
  constexpr double TIMEOUT = 0.005;
  kvo::HdlcLiteProtocolInterface framer;
  framer.setTimeout(TIMEOUT);
  S spinel(framer);
  check(spinel.connect("fuzz0"));
  checkCommon(spinel._send_cmd(S::HEADER_ASYNC, S::CMD_RESET, {}, {}, true), S::HEADER_ASYNC, true);

  const kvo::SpinelResult get = spinel.getProp(S::PROP_PROTOCOL_VERSION, {}, 2);
  checkCommon(get, S::HEADER_DEFAULT, false);
  if (get.status == kvo::STATUS_SUCCESS) check(get.key == 1u && get.payload->size() == 2);

  checkCommon(spinel.setProp(S::SPINEL_PROP_VENDOR_UPDATE, kvo::Bytes{0, 0x80, 7, 0}), S::HEADER_DEFAULT, true);
  const kvo::SpinelResult set = spinel.setProp(S::SPINEL_PROP_VENDOR_FLASH, kvo::Bytes{1, 2});
  checkCommon(set, S::HEADER_DEFAULT, false);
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
  ot.softReset(TIMEOUT);
  check(framer.getTimeout() == TIMEOUT);
  ot.disconnect();
  kvo::kvoSetLineFactory({});
  return 0;
}

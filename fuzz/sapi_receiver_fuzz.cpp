// Random bytes from the device for the Serial API receiver: the first input byte switches extended
// frames on or off, the rest is the line. recvIncomingRequest runs until the line is empty; every
// frame it accepts must be exactly the bytes it consumed, and it answers each frame with one ACK
// or NAK.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/kvo_sapi.hpp"
#include "common/kvo_serialport.hpp"

namespace {

using S = kvo::SerialAPICommand;

void check(bool condition) {
  if (!condition) std::abort();
}

// The frame on the wire that a successful result list stands for.
kvo::Bytes wireFrame(const kvo::SerialAPIResult& r, bool ext) {
  if (ext && r[1] == 0) {
    check(r.size() >= 4);
    const std::size_t l = kvo::readBe16(r, 2);
    check(l >= 3 && r.size() == 4 + (l - 3));
    return kvo::sapiExtendedResponse(kvo::ByteView(r).subspan(4));
  }
  check(r[1] != 0 && r.size() == std::size_t{r[1]} + 1);
  kvo::Bytes frame{S::SOF_CODE};
  frame.insert(frame.end(), r.begin() + 1, r.end());
  frame.push_back(kvo::Checksum(kvo::ByteView(r).subspan(1)));
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool ext = (data[0] & 1) != 0;
  const kvo::Bytes line(data + 1, data + size);
  auto state = std::make_shared<kvo::MemoryLineState>();
  state->input = line;
  kvo::kvoSetLineFactory([state](const std::string&, const kvo::LineSettings& settings) {
    return kvo::makeMemoryLine(state, settings);
  });
  {
    S link("fuzz0", -1);
    check(static_cast<bool>(link.port().Open()));
    link.enableExtAPI(ext);
    // Never reached: the line always holds a SOF when a reception starts (see below).
    link.setRcvSofTimeout(10.0);
    kvo::Bytes wire = line;
    while (!state->input.empty()) {
      // A rest without any SOF would make the receiver wait out its time-out after dropping it;
      // a lone SOF at the end keeps every run free of waits.
      if (std::find(state->input.begin(), state->input.end(), S::SOF_CODE) == state->input.end()) {
        state->input.push_back(S::SOF_CODE);
        wire.push_back(S::SOF_CODE);
      }
      const std::size_t before = wire.size() - state->input.size();
      const std::size_t writes = state->written.size();
      const kvo::SerialAPIResult r = link.recvIncomingRequest();
      const std::size_t consumed = wire.size() - state->input.size();
      check(consumed > before);
      check(!r.empty());
      const kvo::Bytes answer(state->written.begin() + static_cast<std::ptrdiff_t>(writes), state->written.end());
      switch (r[0]) {
        case S::RECV_OK: {
          check(r.size() >= 2);
          const kvo::Bytes frame = wireFrame(r, ext);
          check(frame.size() <= consumed - before);
          check(std::equal(frame.begin(), frame.end(), wire.begin() + static_cast<std::ptrdiff_t>(consumed - frame.size())));
          check(answer == kvo::Bytes{S::ACK_CODE});
          break;
        }
        case S::RECV_INVALIDDATALEN:
        case S::RECV_INVALIDCRC:
          check(r.size() == 1 && answer == kvo::Bytes{S::NACK_CODE});
          break;
        case S::RECV_INVALIDDATALEN_EXT:
          check(ext && r.size() == 1 && answer == kvo::Bytes{S::NACK_CODE});
          break;
        case S::RECV_NOSOF:
          // Only for a SOF that is the line's last byte.
          check(r.size() == 1 && answer.empty() && state->input.empty());
          break;
        default:
          check(false);
      }
    }
  }
  kvo::kvoSetLineFactory({});
  return 0;
}

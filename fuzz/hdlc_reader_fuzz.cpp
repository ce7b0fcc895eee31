// Random bytes as the adapter's side of the line: the framer reads frames until the input is used
// up, and the streaming decoder reads the same bytes. Every good frame must survive a re-encode.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "common/kvo_serialport.hpp"
#include "open_thread/hdlc.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void roundTrip(const kvo::Bytes& payload) {
  kvo::HdlcDecoder decoder;
  int frames = 0;
  for (std::uint8_t b : kvo::hdlcEncode(payload)) {
    if (decoder.push(b) == kvo::HdlcDecoder::Event::Frame) {
      check(decoder.takeFrame() == payload);
      ++frames;
    }
  }
  check(frames == 1 && decoder.badFrames() == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kvo::ByteView input(data, size);

  kvo::HdlcDecoder decoder;
  for (std::uint8_t b : input) {
    if (decoder.push(b) == kvo::HdlcDecoder::Event::Frame) {
      const kvo::Bytes frame = decoder.takeFrame();
      check(frame.size() + 2 <= size);
      roundTrip(frame);
    }
  }

  auto state = std::make_shared<kvo::MemoryLineState>();
  state->pushInput(input);
  kvo::kvoSetLineFactory([state](const std::string&, const kvo::LineSettings& settings) {
    return kvo::makeMemoryLine(state, settings);
  });
  kvo::HdlcLiteProtocolInterface framer;
  framer.setTimeout(0.0005);  // only the last, unfinished frame waits for it
  check(framer.connect("fuzz0"));
  // Each call takes at least one byte unless the input is used up, so the loop ends.
  while (!state->input.empty()) {
    const kvo::HdlcResult r = framer.response();
    check(r.status == kvo::STATUS_SUCCESS || r.status == kvo::STATUS_INVALID_CRC ||
          r.status == kvo::STATUS_TIMEOUT);
    check(r.raw.has_value() == (r.status == kvo::STATUS_SUCCESS));
    if (r.raw) {
      check(r.raw->size() + 2 <= size);
      roundTrip(*r.raw);
    }
  }
  framer.disconnect();
  kvo::kvoSetLineFactory({});
  return 0;
}

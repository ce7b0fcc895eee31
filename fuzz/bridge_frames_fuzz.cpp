// Random bytes as what a client sends the serial bridge once its session is open: the frame watch
// behind the message time limit must come to the same state however the bytes are cut into reads,
// and a read is quiet (no message pending at some point) exactly when one of its bytes is.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "frame_watch.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how the rest is cut into reads.
  const unsigned cut = data[0];
  ++data;
  --size;

  // Byte by byte: the reference.
  kvo::bridge::FrameWatch single;
  std::vector<bool> quiet(size), pending(size);
  for (std::size_t i = 0; i < size; ++i) {
    const bool before = single.messagePending();
    quiet[i] = single.feed(data + i, 1);
    pending[i] = single.messagePending();
    check(quiet[i] == (!before || !pending[i]));
  }

  kvo::bridge::FrameWatch pieces;
  std::size_t at = 0;
  unsigned step = 0;
  while (at < size) {
    const std::size_t length = std::min<std::size_t>(size - at, 1 + (cut * 7 + step++ * 13) % 64);
    bool anyQuiet = false;
    for (std::size_t i = at; i < at + length; ++i) anyQuiet = anyQuiet || quiet[i];
    check(pieces.feed(data + at, length) == anyQuiet);
    at += length;
    check(pieces.messagePending() == pending[at - 1]);
  }

  kvo::bridge::FrameWatch whole;
  whole.feed(data, size);
  check(whole.messagePending() == (size > 0 && pending[size - 1]));
  return 0;
}

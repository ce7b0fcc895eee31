// The adapter's image window, apart from the image pipeline (image_plan.hpp) so that the command
// line's parser can name it without the decoder.
#pragma once

#include <cstdint>

namespace kvo {

// An image window that makes sense: from lo up to (not including) hi, in pages of page bytes (a
// power of two).
struct ImageWindow {
  std::uint64_t lo, hi, page;
  std::uint64_t size() const { return hi - lo; }
  // bytes rounded up to whole pages.
  std::uint64_t aligned(std::uint64_t bytes) const { return (bytes + page - 1) & ~(page - 1); }
  bool operator==(const ImageWindow&) const = default;
};

}  // namespace kvo

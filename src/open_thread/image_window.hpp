// The adapter's image window and the one rule a window is judged by, apart from the image pipeline
// (image_plan.hpp) so that the command line's parser can check --window without the decoder.
#pragma once

#include <cstdint>
#include <optional>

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

// The image window as an adapter's board information gives it (or as a user gives it): each value
// may be missing, and present ones may make no sense. The window is used only when all three are
// there.
struct ReportedWindow {
  std::optional<std::int64_t> lo, hi, page;
  bool complete() const { return lo && hi && page; }
};

// What is wrong with a complete window, the first fault found.
enum class WindowFault {
  NONE,
  BOUNDS,     // it starts below 0, ends below its start, or ends past 32-bit addresses
  PAGE_SIZE,  // the page size is not a positive power of two
  NO_ROOM,    // not one page fits in it: no image does
};

// The one rule for a window, whoever gives it. An adapter's window without room is still used (it
// refuses every image as too large); one given by hand must have room for a page.
constexpr WindowFault windowFault(const ReportedWindow& window) {
  const std::int64_t lo = *window.lo, hi = *window.hi, page = *window.page;
  if (lo < 0 || lo > hi || hi > std::int64_t{0xFFFFFFFF}) return WindowFault::BOUNDS;
  // The adapter reports a power of two; anything else would misplace the image.
  if (page <= 0 || (page & (page - 1)) != 0) return WindowFault::PAGE_SIZE;
  if (page > hi - lo) return WindowFault::NO_ROOM;
  return WindowFault::NONE;
}

}  // namespace kvo

// The image pipeline's pure part, below the adapter connection: what an upgrade would do with the
// bytes of an image file. The file's bytes (read within readLimit by the caller) are decoded as a
// firmware package, the image (the whole file, or a package's inner part) is placed in the
// adapter's image window, and the result is a plan: address, size, chunks and the verdict with its
// reason. update, bootloader and se run the plan; inspect shows it. No I/O, no port.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/kvo_aux.hpp"
#include "open_thread/image_window.hpp"
#include "programmer/sign/decoder.hpp"

namespace kvo {

// Bytes of image in one flash write (one Spinel frame).
inline constexpr std::uint64_t IMAGE_CHUNK = 96;
// Where the image goes when the adapter's window is not used.
inline constexpr std::uint32_t IMAGE_FALLBACK_ADDRESS = 0x78000;
// update places its image in the adapter's window from this bootloader version (02.03.00.03) on,
// and at the fallback address under an older one.
inline constexpr std::uint32_t UPDATE_WINDOW_BOOTLOADER = 0x02030003;
// Largest image taken when the adapter's window is not used, bytes (16 MiB).
inline constexpr std::uint64_t IMAGE_LIMIT_WITHOUT_WINDOW = 16 * 1024 * 1024;
// What a package file may hold besides its inner part (envelope header and sections), bytes.
inline constexpr std::uint64_t PACKAGE_ENVELOPE_ALLOWANCE = 64 * 1024;
// The most any upgrade reads: a package for an adapter without a window.
inline constexpr std::uint64_t IMAGE_READ_LIMIT_ANY = IMAGE_LIMIT_WITHOUT_WINDOW + PACKAGE_ENVELOPE_ALLOWANCE;

// The image window as an adapter's board information gives it (or as a user gives it): each value
// may be missing, and present ones may make no sense. The window is used only when all three are
// there.
struct ReportedWindow {
  std::optional<std::int64_t> lo, hi, page;
  bool complete() const { return lo && hi && page; }
};

// A window that makes sense, as a reported one.
inline ReportedWindow reportedWindow(const ImageWindow& window) {
  return {static_cast<std::int64_t>(window.lo), static_cast<std::int64_t>(window.hi),
          static_cast<std::int64_t>(window.page)};
}

// The window from a reported one when all three values are there and make sense: 0 <= lo <= hi,
// page a positive power of two. Nothing otherwise.
std::optional<ImageWindow> usableWindow(const ReportedWindow& reported);

// The three upgrades. update alone looks at the adapter's bootloader version.
enum class ImageCommand { Update, Bootloader, Se };
// "update", "bootloader", "se".
std::string_view commandName(ImageCommand command);

// The window command places its image in: the reported one, except for update under a bootloader
// older than UPDATE_WINDOW_BOOTLOADER (then none: the fallback address). bootloader: the adapter's
// version; nothing when it is not known (a window given by hand is taken as it is).
ReportedWindow windowForCommand(ImageCommand command, const ReportedWindow& reported,
                                std::optional<std::uint32_t> bootloader);

// The most bytes of a file read for an image placed in window (IMAGE_LIMIT_WITHOUT_WINDOW without
// one); a package may add PACKAGE_ENVELOPE_ALLOWANCE for its envelope.
std::uint64_t readLimit(const std::optional<ImageWindow>& window, bool package);

// Why an upgrade would refuse the image, in the order the checks run; NONE: it would take it.
enum class PlanRefusal {
  NONE,
  EMPTY_FILE,      // the file holds no byte
  NOT_A_PACKAGE,   // bootloader: the decoder refused the file (decoded.error_str says why)
  WINDOW_BOUNDS,   // the reported window ends below its start, or starts below 0
  PAGE_SIZE,       // the reported page size is not a positive power of two
  TOO_LARGE,       // the image passes the window (in whole pages), or 16 MiB without one
  OTHER_CHIP,      // bootloader: the package is for another chip than the adapter's
};

// The adapter's chip, as its board information numbers it (absent from a short record: then no
// package matches it).
struct AdapterChip {
  std::optional<int> family;
  std::optional<int> chip;
};

// What an upgrade would do with a file's bytes.
struct ImagePlan {
  bool package = false;       // the file is taken as a firmware package (bootloader)
  KVODecoderResult decoded;   // the decoder's result on the whole file; its views point into it
  ByteView image;             // what goes to the adapter: the file, or a package's inner part
  std::optional<ImageWindow> window;  // the window the image is placed in; nothing: fallback
  std::uint64_t bytes = 0;            // image.size()
  std::uint64_t chunks = 0;           // flash writes of IMAGE_CHUNK bytes (the last may be shorter)
  std::optional<std::uint64_t> aligned;  // with a window: bytes in whole pages
  // Where the image starts: the fallback address without a window, the top of the window minus
  // aligned with one; nothing when it does not fit the window (or the window makes no sense).
  std::optional<std::uint32_t> address;
  bool fits = false;  // the image fits the window, or 16 MiB without one
  std::optional<bool> chipMatch;  // for a file the decoder took, when the adapter's chip is given
  PlanRefusal refusal = PlanRefusal::NONE;

  bool taken() const { return refusal == PlanRefusal::NONE; }
  // The refusal in a few words ("the image does not fit the image window"); empty when taken.
  std::string reason() const;
};

// Plans the upgrade of file (all of it, as read): package set for bootloader. window: the one the
// command uses (windowForCommand); fallback: the address without one. chip: the adapter's, when
// known, to compare with a package's. The plan's views point into file: keep it alive.
ImagePlan planImage(ByteView file, bool package, const ReportedWindow& window,
                    std::uint32_t fallback = IMAGE_FALLBACK_ADDRESS,
                    std::optional<AdapterChip> chip = std::nullopt);

}  // namespace kvo

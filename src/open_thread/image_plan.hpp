// The image pipeline's pure part, below the adapter connection: what an upgrade would do with the
// bytes of an image file. What the adapter reported (or a window given by hand) becomes the plan's
// inputs in one preparation (planInputs); the file's bytes, read within the inputs' limit, are
// decoded as a firmware package, the image (the whole file, or a package's inner part) is placed in
// the window and checked against the adapter's chip, and the result is a plan: address, size,
// chunks and the verdict with its reason. update, bootloader and se run the plan; inspect shows
// it. No I/O, no port.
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

// A window that makes sense, as a reported one.
inline ReportedWindow reportedWindow(const ImageWindow& window) {
  return {static_cast<std::int64_t>(window.lo), static_cast<std::int64_t>(window.hi),
          static_cast<std::int64_t>(window.page)};
}

// The window from a reported one when all three values are there and make sense by windowFault
// (a window without room included: it places nothing). Nothing otherwise.
std::optional<ImageWindow> usableWindow(const ReportedWindow& reported);

// The three upgrades. update alone looks at the adapter's bootloader version.
enum class ImageCommand { Update, Bootloader, Se };
// "update", "bootloader", "se".
std::string_view commandName(ImageCommand command);

// The most bytes of a file read for an image placed in window (IMAGE_LIMIT_WITHOUT_WINDOW without
// one); a package may add PACKAGE_ENVELOPE_ALLOWANCE for its envelope.
std::uint64_t readLimit(const std::optional<ImageWindow>& window, bool package);

// The adapter's chip, as its board information numbers it (absent from a short record).
struct AdapterChip {
  std::optional<int> family;
  std::optional<int> chip;
};

// What an adapter says of itself in its board information, as it says it.
struct AdapterReport {
  ReportedWindow window;
  std::uint32_t bootloader = 0;  // the bootloader's version
  AdapterChip chip;
};

// What a plan is made from. planInputs makes it, the same way for every command and inspect.
struct PlanInputs {
  ImageCommand command = ImageCommand::Update;
  bool package = false;  // bootloader: the file is a firmware package, its inner part is written
  // The window the image is placed in, as reported or given (a nonsensical one is refused by the
  // plan); incomplete: none, the image goes to fallback.
  ReportedWindow window;
  std::uint32_t fallback = IMAGE_FALLBACK_ADDRESS;
  std::optional<AdapterChip> chip;  // the adapter's, when it names both numbers
  std::uint64_t readLimit = IMAGE_READ_LIMIT_ANY;  // the most bytes of the file the command reads
  bool force = false;  // a package for another chip is taken all the same
};

// The one preparation of a plan's inputs for command. adapter: what the adapter reported, when one
// was read; given: a window given by hand, taken instead of the adapter's as it is (the bootloader
// version does not matter then). update places its image in no window under a bootloader older
// than UPDATE_WINDOW_BOOTLOADER. force: --force.
PlanInputs planInputs(ImageCommand command, const std::optional<AdapterReport>& adapter,
                      const std::optional<ReportedWindow>& given = std::nullopt, bool force = false);

// Why an upgrade would refuse the image, in the order the checks run; NONE: it would take it.
enum class PlanRefusal {
  NONE,
  EMPTY_FILE,      // the file holds no byte
  NOT_A_PACKAGE,   // bootloader: the decoder refused the file (decoded.error_str says why)
  WINDOW_BOUNDS,   // the reported window ends below its start, or starts below 0
  PAGE_SIZE,       // the reported page size is not a positive power of two
  TOO_LARGE,       // the image passes the window (in whole pages), or 16 MiB without one
  FILE_TOO_LARGE,  // the image fits, but the file passes the command's read limit
  OTHER_CHIP,      // bootloader: the package is for another chip than the adapter's (no --force)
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
  std::optional<bool> chipMatch;  // for a file the decoder took, when the adapter names its chip
  std::optional<AdapterChip> adapterChip;  // the adapter's, when it names it
  std::uint64_t readLimit = 0;             // the inputs' read limit, bytes
  PlanRefusal refusal = PlanRefusal::NONE;

  bool taken() const { return refusal == PlanRefusal::NONE; }
  // A package for another chip that --force takes: the command warns with chipMismatch().
  bool otherChipForced() const { return package && chipMatch == false && taken(); }
  // The refusal in a few words ("the image does not fit the image window"); empty when taken.
  std::string reason() const;
  // Both chips, when they differ: "the package is for another chip: NAME (family 5, chip 12); the
  // adapter is NAME (family 5, chip 13)". Empty otherwise.
  std::string chipMismatch() const;
};

// Plans the upgrade of file (all of it, as read; inspect may read more than the command, and a
// file past inputs.readLimit is refused as the command refuses it). The plan's views point into
// file: keep it alive.
ImagePlan planImage(ByteView file, const PlanInputs& inputs);

}  // namespace kvo

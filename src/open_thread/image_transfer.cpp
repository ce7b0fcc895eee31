// Image transfer: the image (or a package's inner part), read from a file, a pipe or a character
// device within what the adapter can take, is placed at the top of the adapter's image window and
// written in 96-byte chunks, with a progress bar on the status line.
#include <algorithm>
#include <chrono>

#include "common/kvo_platform.hpp"
#include "open_thread/open_thread.hpp"
#include "programmer/message.hpp"
#include "programmer/sign.hpp"

namespace kvo {
namespace {

// A package file holds its envelope (header and sections) besides the inner package that goes
// into the window; the decoder checks the inner part against the window once it is found.
constexpr std::uint64_t PACKAGE_ENVELOPE_ALLOWANCE = 64 * 1024;
constexpr std::size_t CHUNK = 96;

// The adapter's image window, when all three values are there and make sense: from lo up to (not
// including) hi, in pages of page bytes (a power of two).
struct ImageWindow {
  std::uint64_t lo, hi, page;
  std::uint64_t size() const { return hi - lo; }
  std::uint64_t aligned(std::uint64_t bytes) const { return (bytes + page - 1) & ~(page - 1); }
};

std::optional<ImageWindow> usableWindow(std::optional<std::int64_t> lo, std::optional<std::int64_t> hi,
                                        std::optional<std::int64_t> page) {
  if (!lo || !hi || !page || *lo < 0 || *lo > *hi || *page <= 0 || (*page & (*page - 1)) != 0) return std::nullopt;
  return ImageWindow{static_cast<std::uint64_t>(*lo), static_cast<std::uint64_t>(*hi), static_cast<std::uint64_t>(*page)};
}

// The ERROR record that says what did not fit where. size: the image's size in bytes, or nothing
// when a stream gave more than limit bytes and was not read further.
void logImageTooLarge(std::optional<std::uint64_t> size, std::uint64_t limit, const std::optional<ImageWindow>& window) {
  std::string text = size ? fmt::format("Image of {} bytes", *size) : fmt::format("Image of more than {} bytes", limit);
  if (window) {
    if (size) text += fmt::format(", {} bytes in whole pages of {} bytes,", window->aligned(*size), window->page);
    text += fmt::format(" does not fit the image window from 0x{:08X} to 0x{:08X} ({} bytes)", window->lo, window->hi,
                        window->size());
  } else {
    text += fmt::format(" exceeds the limit of 16 MiB ({} bytes) for an adapter without an image window",
                        OpenThreadClass::IMAGE_LIMIT_WITHOUT_WINDOW);
  }
  kvoLogError("{}", text);
}

}  // namespace

std::optional<std::uint32_t> OpenThreadClass::loadFileFunc(const std::string& filename, std::int64_t adress,
                                                           std::optional<std::int64_t> image_base_min,
                                                           std::optional<std::int64_t> image_base_max,
                                                           std::optional<std::int64_t> page_size, bool boot) {
  const auto window = usableWindow(image_base_min, image_base_max, page_size);
  const std::uint64_t limit = (window ? window->size() : IMAGE_LIMIT_WITHOUT_WINDOW) +
                              (boot ? PACKAGE_ENVELOPE_ALLOWANCE : 0);
  const FileRead file = readWholeFile(filename, limit);
  switch (file.outcome) {
    case FileRead::READ:
      break;
    case FileRead::FAILED:
      kvoLogError("Cannot read image file {}: {}", kvoPyRepr(filename), file.reason);
      kvoLogCritical("Invalid open file");
      return std::nullopt;
    case FileRead::INTERRUPTED:
      kvoLogCritical("{} while reading the image file; nothing was written", InterruptScope::cause());
      return std::nullopt;
    case FileRead::TOO_LARGE:
      // The console shows what it shows for an image found too large after reading.
      kvoReporter().stepFinished("Openning file", "OK");
      logImageTooLarge(file.size, limit, window);
      kvoLogCritical("The file size is too large");
      return std::nullopt;
  }
  // A regular file is judged before the port opens; a pipe shows only now that it held nothing.
  if (!boot && file.data.empty()) {
    logEmptyImage(filename);
    return std::nullopt;
  }
  // The inner package is a view into the file: nothing is copied.
  ByteView image(file.data);
  if (boot) {
    const KVOProgMessageLanguage messages;
    const auto decoded = KVOProgSign::decoder(messages, image);
    if (decoded.error != KVOProgSign::ERROR_OK) {
      kvoLogError("Cannot decode package {}: {}", kvoPyRepr(filename), decoded.error_str);
      kvoLogCritical("Invalid pkkvo file");
      return std::nullopt;
    }
    image = decoded.pkkvo_data;
  }
  kvoReporter().stepFinished("Openning file", "OK");

  const std::uint64_t size = image.size();
  std::int64_t start = adress;
  if (image_base_min && image_base_max && page_size) {
    const std::int64_t lo = *image_base_min, hi = *image_base_max, page = *page_size;
    if (lo < 0 || lo > hi) {
      kvoLogCritical("Invalid image_base_max or image_base_min");
      return std::nullopt;
    }
    // The adapter reports a power of two; anything else would misplace the image.
    if (page <= 0 || (page & (page - 1)) != 0) {
      kvoLogCritical("Invalid page_size");
      return std::nullopt;
    }
    const std::uint64_t aligned = (size + static_cast<std::uint64_t>(page) - 1) & ~(static_cast<std::uint64_t>(page) - 1);
    if (static_cast<std::uint64_t>(hi - lo) < aligned) {
      logImageTooLarge(size, limit, window);
      kvoLogCritical("The file size is too large");
      return std::nullopt;
    }
    start = hi - static_cast<std::int64_t>(aligned);
  }

  const std::size_t chunks = (size + CHUNK - 1) / CHUNK;
  Reporter& reporter = kvoReporter();
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t offset = 0; offset < size; offset += CHUNK) {
    // The user may stop between two chunks: the image is only staged, nothing gets installed.
    if (InterruptScope::interrupted()) {
      reporter.transferStopped("Writing data", offset);
      reporter.endLine();
      kvoLogCritical("{} during the image transfer; no install was requested", InterruptScope::cause());
      return std::nullopt;
    }
    const std::size_t n = std::min(CHUNK, static_cast<std::size_t>(size - offset));
    const auto addr = static_cast<std::uint32_t>(start + static_cast<std::int64_t>(offset));
    // The chunk's progress is shown while its frame is on the line and the adapter writes it,
    // not before the frame goes out: on a fast line the console would hold up every chunk.
    if (!writeNVM(addr, image.subspan(offset, n), [&] { reporter.progress("Writing data", offset, size); })) {
      kvoLogError("Chunk {} of {} at 0x{:08X} refused", offset / CHUNK + 1, chunks, addr);
      return std::nullopt;
    }
  }
  reporter.progress("Writing data", size, size);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  kvoLogInfo("Wrote {} bytes at 0x{:08X} in {:.3f} s ({:.0f} bytes/s)", size, static_cast<std::uint32_t>(start),
             seconds, seconds > 0 ? static_cast<double>(size) / seconds : 0.0);
  reporter.stepFinished("Writing data", "OK");
  return static_cast<std::uint32_t>(start);
}

}  // namespace kvo

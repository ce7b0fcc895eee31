// Image transfer: the file, read from a regular file, a pipe or a character device within what the
// adapter can take, is planned by the image pipeline (image_plan.hpp) and written chunk by chunk
// where the plan places it; each step goes to the progress the command layer gives.
#include <algorithm>
#include <chrono>

#include "common/kvo_platform.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {
namespace {

constexpr std::string_view FILE_STEP = "Openning file";
constexpr std::string_view WRITE_STEP = "Writing data";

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
                        IMAGE_LIMIT_WITHOUT_WINDOW);
  }
  kvoLogError("{}", text);
}

// True when the file was read; otherwise the reason is logged.
bool fileRead(const FileRead& file, const std::string& filename, std::uint64_t limit,
              const std::optional<ImageWindow>& window, const TransferProgress& progress, const StopSource& stop) {
  switch (file.outcome) {
    case FileRead::READ:
      return true;
    case FileRead::FAILED:
      kvoLogError("Cannot read image file {}: {}", kvoPyRepr(filename), file.reason);
      kvoLogCritical("Invalid open file");
      return false;
    case FileRead::INTERRUPTED:
      kvoLogCritical("{} while reading the image file; nothing was written", stop.cause());
      return false;
    case FileRead::TOO_LARGE:
      // The console shows what it shows for an image found too large after reading.
      progress({TransferEvent::FILE_READY});
      logImageTooLarge(file.size, limit, window);
      kvoLogCritical("The file size is too large");
      return false;
  }
  return false;
}

// True when the plan takes the image; otherwise its refusal is logged, as the upgrade flow names
// it. A file that is no image (empty, or a package the decoder refuses) is refused before the file
// step ends, a placement after it.
bool planTaken(const ImagePlan& plan, const std::string& filename, std::uint64_t limit,
               const TransferProgress& progress) {
  switch (plan.refusal) {
    case PlanRefusal::EMPTY_FILE:
      // A regular file is judged before the port opens; a pipe shows only now that it held nothing.
      if (!plan.package) {
        logEmptyImage(filename);
        return false;
      }
      [[fallthrough]];  // a package's decoder refuses an empty file in its own words
    case PlanRefusal::NOT_A_PACKAGE:
      kvoLogError("Cannot decode package {}: {}", kvoPyRepr(filename), plan.decoded.error_str);
      kvoLogCritical("Invalid pkkvo file");
      return false;
    default:
      break;
  }
  progress({TransferEvent::FILE_READY});
  switch (plan.refusal) {
    case PlanRefusal::WINDOW_BOUNDS:
      kvoLogCritical("Invalid image_base_max or image_base_min");
      return false;
    case PlanRefusal::PAGE_SIZE:
      kvoLogCritical("Invalid page_size");
      return false;
    case PlanRefusal::TOO_LARGE:
      logImageTooLarge(plan.bytes, limit, plan.window);
      kvoLogCritical("The file size is too large");
      return false;
    case PlanRefusal::FILE_TOO_LARGE:
      // The read stops at the limit first; a plan says so only of a file read further.
      logImageTooLarge(std::nullopt, limit, plan.window);
      kvoLogCritical("The file size is too large");
      return false;
    case PlanRefusal::OTHER_CHIP:
      // An image for another chip may leave an adapter that no longer starts.
      kvoLogCritical("Cannot write package {}: {}", kvoPyRepr(filename), plan.reason());
      return false;
    default:
      break;
  }
  if (plan.otherChipForced()) {
    kvoLogWarning("Writing package {} all the same (--force): {}", kvoPyRepr(filename), plan.chipMismatch());
  }
  return true;
}

// Writes the planned image chunk by chunk; true when the adapter acknowledged every chunk.
bool writeChunks(OpenThreadClass& ot, const ImagePlan& plan, const TransferProgress& progress,
                 const StopSource& stop) {
  const std::uint64_t size = plan.bytes;
  for (std::uint64_t offset = 0; offset < size; offset += IMAGE_CHUNK) {
    // The user may stop between two chunks: the image is only staged, nothing gets installed.
    if (stop.stopRequested()) {
      progress({TransferEvent::STOPPED, offset, size});
      kvoLogCritical("{} during the image transfer; no install was requested", stop.cause());
      return false;
    }
    const std::uint64_t n = std::min(IMAGE_CHUNK, size - offset);
    const auto addr = static_cast<std::uint32_t>(*plan.address + offset);
    // The chunk's progress is shown while its frame is on the line and the adapter writes it,
    // not before the frame goes out: on a fast line the console would hold up every chunk.
    if (!ot.writeNVM(addr, plan.image.subspan(offset, n), [&] { progress({TransferEvent::CHUNK, offset, size}); })) {
      kvoLogError("Chunk {} of {} at 0x{:08X} refused", offset / IMAGE_CHUNK + 1, plan.chunks, addr);
      return false;
    }
  }
  progress({TransferEvent::CHUNK, size, size});
  return true;
}

}  // namespace

void reportTransferProgress(Reporter& reporter, const TransferEvent& event) {
  switch (event.kind) {
    case TransferEvent::FILE_READY:
      reporter.stepFinished(FILE_STEP, "OK");
      break;
    case TransferEvent::CHUNK:
      reporter.progress(WRITE_STEP, event.done, event.total);
      break;
    case TransferEvent::STOPPED:
      reporter.transferStopped(WRITE_STEP, event.done);
      reporter.endLine();
      break;
    case TransferEvent::WRITTEN:
      reporter.stepFinished(WRITE_STEP, "OK");
      break;
  }
}

std::optional<std::uint32_t> OpenThreadClass::loadFileFunc(const std::string& filename, const PlanInputs& inputs,
                                                           const TransferProgress& given) {
  Reporter& reporter = *_reporter;
  const TransferProgress progress =
      given ? given : TransferProgress([&reporter](const TransferEvent& event) { reportTransferProgress(reporter, event); });
  const std::uint64_t limit = inputs.readLimit;
  const FileRead file = readWholeFile(filename, limit, _stop);
  if (!fileRead(file, filename, limit, usableWindow(inputs.window), progress, _stop)) return std::nullopt;
  const ImagePlan plan = planImage(file.data, inputs);
  if (!planTaken(plan, filename, limit, progress)) return std::nullopt;

  const auto began = std::chrono::steady_clock::now();
  if (!writeChunks(*this, plan, progress, _stop)) return std::nullopt;
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  kvoLogInfo("Wrote {} bytes at 0x{:08X} in {:.3f} s ({:.0f} bytes/s)", plan.bytes, *plan.address, seconds,
             seconds > 0 ? static_cast<double>(plan.bytes) / seconds : 0.0);
  progress({TransferEvent::WRITTEN, plan.bytes, plan.bytes});
  return plan.address;
}

}  // namespace kvo

// Image transfer: the image (or a package's inner part) is placed at the top of the adapter's image
// window and written in 96-byte chunks, with a progress bar on the status line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "open_thread/open_thread.hpp"
#include "programmer/message.hpp"
#include "programmer/sign.hpp"

namespace kvo {
namespace {

// The whole file, or nothing when it cannot be opened or read (a directory included).
std::optional<Bytes> readWholeFile(const std::string& filename) {
  const int fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Bytes data;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) data.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t chunk[65536];
  while (ok) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    data.insert(data.end(), chunk, chunk + n);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return data;
}

}  // namespace

std::optional<std::uint32_t> OpenThreadClass::loadFileFunc(const std::string& filename, std::int64_t adress,
                                                           std::optional<std::int64_t> image_base_min,
                                                           std::optional<std::int64_t> image_base_max,
                                                           std::optional<std::int64_t> page_size, bool boot) {
  auto file = readWholeFile(filename);
  if (!file) {
    kvoLogCritical("Invalid open file");
    return std::nullopt;
  }
  // The inner package is a view into the file: nothing is copied.
  ByteView image(*file);
  if (boot) {
    const KVOProgMessageLanguage messages;
    const auto decoded = KVOProgSign::decoder(messages, image);
    if (decoded.error != KVOProgSign::ERROR_OK) {
      kvoLogCritical("Invalid pkkvo file");
      return std::nullopt;
    }
    image = decoded.pkkvo_data;
  }
  finallizeStepStatus("Openning file", "OK");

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
      kvoLogCritical("The file size is too large");
      return std::nullopt;
    }
    start = hi - static_cast<std::int64_t>(aligned);
  }

  constexpr std::size_t CHUNK = 96;
  for (std::size_t offset = 0; offset < size; offset += CHUNK) {
    // The user may stop between two chunks: the image is only staged, nothing gets installed.
    if (InterruptScope::interrupted()) {
      kvoConsoleWrite("\n");
      kvoLogCritical("Interrupted by the user during the image transfer; no install was requested");
      return std::nullopt;
    }
    printStatus("Writing data", static_cast<double>(offset) * 100.0 / static_cast<double>(size));
    const std::size_t n = std::min(CHUNK, static_cast<std::size_t>(size - offset));
    const auto addr = static_cast<std::uint32_t>(start + static_cast<std::int64_t>(offset));
    if (!writeNVM(addr, image.subspan(offset, n))) return std::nullopt;
  }
  finallizeStepStatus("Writing data", "OK");
  return static_cast<std::uint32_t>(start);
}

}  // namespace kvo

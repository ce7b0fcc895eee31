// The bounded read over the platform's input files.
#include "common/kvo_aux/files.hpp"

#include <algorithm>
#include <cerrno>


namespace kvo {
namespace {

constexpr std::uint64_t SECRET_FILE_MAX = 65536;

FileRead failed(std::string reason) { return {FileRead::FAILED, {}, std::move(reason), std::nullopt}; }

// The rest of an opened file, within the limit.
FileRead readWithin(platform::InputFile& file, std::uint64_t limit) {
  if (file.kind() == platform::InputFile::OTHER) return failed("Not a regular file, pipe or character device");
  FileRead result;
  Bytes& data = result.data;
  if (file.kind() == platform::InputFile::REGULAR) {
    // A sparse file may claim any size: it is judged by the size before a byte is taken.
    if (file.size() > limit) return {FileRead::TOO_LARGE, {}, {}, file.size()};
    data.reserve(static_cast<std::size_t>(file.size()));
  }
  std::uint8_t chunk[65536];
  while (true) {
    // One byte past the limit is enough to know that the file does not fit.
    const std::uint64_t room = limit + 1 - data.size();
    const auto piece = file.read(chunk, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, room)));
    if (piece.outcome == platform::InputFile::Piece::STOPPED) return {FileRead::INTERRUPTED, {}, {}, std::nullopt};
    if (piece.outcome == platform::InputFile::Piece::FAILED) return failed(platform::errorText(piece.error));
    if (piece.outcome == platform::InputFile::Piece::END) break;
    // Growth by doubling would reserve up to twice the limit; it stops at the limit + 1.
    if (data.size() + piece.size > data.capacity()) {
      data.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(2 * data.capacity(), data.size() + piece.size), limit + 1)));
    }
    data.insert(data.end(), chunk, chunk + piece.size);
    if (data.size() > limit) return {FileRead::TOO_LARGE, {}, {}, std::nullopt};
  }
  return result;
}

}  // namespace

FileRead readWholeFile(const std::string& path, std::uint64_t limit, const StopSource& stop) {
  const platform::OpenedFile opened = platform::openForReading(path, stop.asRule());
  if (opened.stopped) return {FileRead::INTERRUPTED, {}, {}, std::nullopt};
  if (!opened.file) return failed(platform::errorText(opened.error));
  return readWithin(*opened.file, limit);
}

SecretFileRead readSecretFile(const std::string& path, platform::SecretAccess access, platform::SecretOwner owner) {
  SecretFileRead result;
  const platform::OpenedFile opened = platform::openSecretFile(path, access, owner);
  if (!opened.file) {
    result.missing = opened.why.empty() && opened.error == ENOENT;
    result.why = opened.why.empty() ? path + ": " + platform::errorText(opened.error) : opened.why;
    return result;
  }
  if (opened.file->size() > SECRET_FILE_MAX) {
    result.why = path + " is larger than 64 KiB";
    return result;
  }
  const FileRead read = readWithin(*opened.file, SECRET_FILE_MAX);
  if (read.outcome == FileRead::READ) {
    result.text = std::string(read.data.begin(), read.data.end());
  } else {
    result.why = read.outcome == FileRead::TOO_LARGE ? path + " is larger than 64 KiB"
                 : read.outcome == FileRead::FAILED  ? path + ": " + read.reason
                                                     : path + ": " + platform::errorText(EINTR);
  }
  return result;
}

}  // namespace kvo

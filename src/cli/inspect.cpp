// inspect: what an image or package file holds and what the upgrade commands would do with it,
// before anything touches a device. With -d it also reads the adapter's board information (and
// writes nothing) to say where the image would go, whether it fits and whether a package is for
// that chip.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_platform.hpp"
#include "open_thread/open_thread.hpp"
#include "programmer/message.hpp"
#include "programmer/sign.hpp"

namespace kvo {
namespace {

using L = KVOProgSignLayout;

constexpr std::uint64_t CHUNK = 96;
constexpr std::uint64_t FALLBACK_ADDRESS = 0x78000;
// update uses the adapter's image window from this bootloader version on.
constexpr std::uint32_t UPDATE_WINDOW_BOOTLOADER = 0x02030003;
// What an upgrade reads at most without a window, with a package's envelope on top.
constexpr std::uint64_t READ_LIMIT = OpenThreadClass::IMAGE_LIMIT_WITHOUT_WINDOW + 64 * 1024;

using Window = ImageWindow;

// A package by its name, or by its first bytes: the envelope's signature, or a bare package's
// header whose CRC is right.
bool meantAsPackage(const std::string& filename, ByteView data) {
  std::string name = filename.size() >= 6 ? filename.substr(filename.size() - 6) : "";
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == ".pkkvo" || KVOProgSign::looksLikePackage(data);
}

bool hasEnvelope(ByteView data) {
  return data.size() >= L::PKKVO_SIGNATURE_START.size() &&
         std::equal(L::PKKVO_SIGNATURE_START.begin(), L::PKKVO_SIGNATURE_START.end(), data.begin());
}

// Where an upgrade would put bytes bytes: as the transfer places them.
nlohmann::json placement(std::uint64_t bytes, const std::optional<Window>& window, std::string& text) {
  nlohmann::json record{{"bytes", bytes}, {"chunks", (bytes + CHUNK - 1) / CHUNK}};
  if (!window) {
    const bool fits = bytes <= OpenThreadClass::IMAGE_LIMIT_WITHOUT_WINDOW;
    record.update({{"window", nullptr}, {"address", FALLBACK_ADDRESS}, {"fits", fits}});
    text += fmt::format("Placement:      {} bytes in {} chunks at 0x{:08X} (no image window){}\n", bytes,
                        (bytes + CHUNK - 1) / CHUNK, FALLBACK_ADDRESS, fits ? "" : "; more than 16 MiB: refused");
    return record;
  }
  const std::uint64_t aligned = (bytes + window->page - 1) & ~(window->page - 1);
  const bool fits = aligned <= window->hi - window->lo;
  record["window"] = {{"image_min", window->lo}, {"image_max", window->hi}, {"page_size", window->page}};
  record["aligned_bytes"] = aligned;
  record["fits"] = fits;
  record["address"] = fits ? nlohmann::json(window->hi - aligned) : nlohmann::json(nullptr);
  if (fits) {
    text += fmt::format("Placement:      {} bytes in {} chunks, {} bytes in pages of {}, at 0x{:08X} up to 0x{:08X}: fits\n",
                        bytes, (bytes + CHUNK - 1) / CHUNK, aligned, window->page, window->hi - aligned, window->hi);
  } else {
    text += fmt::format("Placement:      {} bytes in pages of {} do not fit the image window from 0x{:08X} to 0x{:08X} ({} bytes)\n",
                        aligned, window->page, window->lo, window->hi, window->hi - window->lo);
  }
  return record;
}

}  // namespace

int inspectFunc(const Args& args) {
  if (!setupLogging(args)) return -1;
  std::optional<Window> window;
  if (args.window) {
    // The parser let only a well-formed window through.
    window = parseImageWindow(*args.window);
    if (!window) {
      kvoLogCritical("Window {} is not MIN:MAX:PAGE with MIN <= MAX < 2^32 and PAGE a power of two",
                     kvoPyRepr(*args.window));
      return -1;
    }
  }

  const std::string filename = makeAbsolute(args.filename);
  // An empty file is refused for every command, with update's record; with nothing to place the
  // adapter is not asked.
  const bool emptyFile = emptyImageFile(filename);

  // The adapter first, when there is one: its window places the image.
  std::optional<BoardInfo> board;
  if (!args.device.empty() && !emptyFile) {
    if (!speedUsable(args.baudrate)) return -1;
    OpenThreadClass ot;
    if (!connectAdapter(ot, args.device, lineSpeed(args.baudrate))) return -1;
    kvoReporter().stepFinished("Openning port", "OK");
    if (ot.test()) board = ot.getBoardInfo();
    ot.disconnect();
    // A stop signal cut the reads short: what they gave says nothing of the adapter.
    if (InterruptScope::interrupted()) return -1;
    kvoReporter().stepFinished("Close port", "OK");
    if (!board) {
      logGenericFirmware(args.device, "inspect");
      return -1;
    }
    if (!window && board->image_base_min && board->image_base_max && board->page_size) {
      // The adapter's window as the transfer takes it: a page larger than the window is no reason
      // to place the image elsewhere, the image simply does not fit.
      const std::uint64_t lo = *board->image_base_min, hi = *board->image_base_max, page = *board->page_size;
      if (lo <= hi && hi <= 0xFFFFFFFF && page != 0 && (page & (page - 1)) == 0) window = Window{lo, hi, page};
    }
  }

  const FileRead file = readWholeFile(filename, READ_LIMIT);
  if (file.outcome == FileRead::FAILED || file.outcome == FileRead::INTERRUPTED) {
    kvoLogError("Cannot read image file {}: {}", kvoPyRepr(filename), file.reason);
    kvoLogCritical("Invalid open file");
    return -1;
  }
  if (file.outcome == FileRead::TOO_LARGE) {
    kvoLogCritical("The file is larger than any upgrade takes ({} bytes)", READ_LIMIT);
    return -1;
  }

  // A pipe shows only now that it held nothing.
  if (file.data.empty() && !emptyFile) logEmptyImage(filename);

  const ByteView data(file.data);
  const KVOProgMessageLanguage messages;
  const KVODecoderResult decoded = KVOProgSign::decoder(messages, data);
  const bool accepted = decoded.error == KVOProgSign::ERROR_OK;
  const bool envelope = hasEnvelope(data);
  const bool package = envelope || accepted;

  std::string text = fmt::format("File:           {} ({} bytes)\n", filename, data.size());
  nlohmann::json record{{"event", "inspect"}, {"file", filename}, {"size", data.size()},
                        {"kind", package ? "package" : "raw"}};
  text += package ? "Kind:           firmware package (for bootloader)\n"
                  : "Kind:           raw image (for update and se)\n";

  if (envelope && data.size() > L::PKKVO_SIGNATURE_LENGHT_OFFSET) {
    const auto digest = platform::md5(data.subspan(L::PKKVO_SIGNATURE_LENGHT_OFFSET));
    const ByteView stored = data.subspan(L::PKKVO_SIGNATURE_MD5_OFFSET, L::PKKVO_SIGNATURE_MD5_SIZE);
    const bool md5 = digest && std::equal(stored.begin(), stored.end(), digest->begin());
    nlohmann::json sections = nlohmann::json::object();
    const KVOPkkvoExt& ext = decoded.pkkvo_ext;
    if (ext.filename_full_original) sections["file_name"] = *ext.filename_full_original;
    if (ext.filemd5_full_original) sections["file_md5"] = hexDigits(*ext.filemd5_full_original);
    if (ext.aes_key_crcr32) sections["crc32_key_update"] = *ext.aes_key_crcr32;
    if (ext.fw_crc32) sections["firmware_crc32"] = *ext.fw_crc32;
    if (ext.lz4_struct) {
      sections["lz4"] = {{"compressed_bytes", ext.lz4_struct->compressed_len},
                         {"uncompressed_bytes", ext.lz4_struct->uncompressed_len},
                         {"compressed_crc32", ext.lz4_struct->compressed_crc32},
                         {"uncompressed_crc32", ext.lz4_struct->uncompressed_crc32}};
    }
    record["envelope"] = {{"md5_ok", md5}, {"sections", sections}};
    std::string names;
    for (const auto& [name, value] : sections.items()) names += (names.empty() ? "" : ", ") + name;
    text += fmt::format("Envelope:       MD5 {}; sections: {}\n", md5 ? "matches" : "DOES NOT MATCH",
                        names.empty() ? "none" : names);
  } else {
    record["envelope"] = nullptr;
  }

  if (accepted) {
    const KVOPkkvoDict& d = decoded.pkkvo_dict;
    record["header"] = {{"type", d.type},
                        {"type_name", d.type_name},
                        {"format", d.obj},
                        {"format_name", d.obj_name},
                        {"version", d.version_app},
                        {"version_text", func_argparse_update_version_int_to_str(d.version_app)},
                        {"se_version", d.se_version},
                        {"se_version_text", func_argparse_update_version_int_to_str(d.se_version)},
                        {"family", d.family},
                        {"family_name", d.family_name},
                        {"chip", d.chip},
                        {"chip_name", d.chip_name},
                        {"size", d.size},
                        {"base_address", d.base_addr},
                        {"build_time", utcTimeText(d.timestamp) ? nlohmann::json(*utcTimeText(d.timestamp)) : nullptr},
                        {"build_time_seconds", d.timestamp},
                        {"build_time_seconds_text", std::to_string(d.timestamp)},
                        {"file_name", d.filename}};
    text += fmt::format("Image header:   {} {}, version {}, family {} ({}), chip {} ({}), {} bytes\n", d.type_name,
                        d.obj_name, func_argparse_update_version_int_to_str(d.version_app), d.family_name, d.family,
                        d.chip_name, d.chip, d.size);
  } else {
    record["header"] = nullptr;
  }
  record["bootloader_accepts"] = accepted;
  record["decoder_error"] = accepted ? nlohmann::json(nullptr) : nlohmann::json(decoded.error_str);
  text += accepted ? "Verdict:        bootloader would accept it\n"
                   : fmt::format("Verdict:        bootloader would refuse it: {}\n", decoded.error_str);

  // The command the file is judged for: the one asked, else bootloader for what is meant as a
  // package (by its name or its first bytes, even when damaged), else update.
  const std::string judged = args.forCommand ? *args.forCommand
                             : meantAsPackage(filename, data) ? "bootloader"
                                                              : "update";
  const bool boot = judged == "bootloader";
  // What goes into the window: for bootloader a package's inner part, for update and se the whole
  // file. update takes an adapter's window only from bootloader 02.03.00.03 on, and places its
  // image at the fallback address below that.
  const std::uint64_t placed = boot && accepted ? decoded.pkkvo_data.size() : data.size();
  const bool olderBootloader =
      judged == "update" && !args.window && board && board->bootloader_version < UPDATE_WINDOW_BOOTLOADER;
  record["placement"] = placement(placed, olderBootloader ? std::nullopt : window, text);
  const bool fits = record["placement"]["fits"].get<bool>();

  std::optional<bool> chipMatch;
  if (board) {
    record["adapter"] = infoRecord("", "", board);
    record["adapter"].erase("spinel");
    record["adapter"].erase("ncp");
    record["adapter"].erase("event");
    text += fmt::format("Adapter:        application {}, bootloader {}, SE {}, {} / {}\n",
                        func_argparse_update_version_int_to_str(board->sdk_version),
                        func_argparse_update_version_int_to_str(board->bootloader_version),
                        func_argparse_update_version_int_to_str(board->se_version),
                        board->family_name.value_or("unknown family"), board->chip_name.value_or("unknown chip"));
    if (accepted) {
      chipMatch = board->family && board->chip && *board->family == decoded.pkkvo_dict.family &&
                  *board->chip == decoded.pkkvo_dict.chip;
      record["chip_match"] = *chipMatch;
      text += *chipMatch ? "Chip match:     yes\n" : "Chip match:     NO: the package is for another chip\n";
    } else {
      record["chip_match"] = nullptr;
    }
  }

  // The verdict for that command, with the first reason it would refuse the file.
  std::string reason;
  if (data.empty()) {
    reason = "the file is empty (0 bytes)";
  } else if (boot && !accepted) {
    reason = "not a valid package: " + decoded.error_str;
  } else if (!fits) {
    reason = record["placement"]["window"].is_null() ? "the image is larger than 16 MiB"
                                                     : "the image does not fit the image window";
  } else if (boot && chipMatch == false) {
    reason = "the package is for another chip";
  }
  record["for"] = judged;
  record["verdict"] = reason.empty() ? "taken" : "refused";
  record["reason"] = reason.empty() ? nlohmann::json(nullptr) : nlohmann::json(reason);
  text += reason.empty() ? fmt::format("Judged for:     {}: taken\n", judged)
                         : fmt::format("Judged for:     {}: refused: {}\n", judged, reason);
  kvoReporter().record(text, record);
  if (!reason.empty()) kvoReporter().outcome("failed", fmt::format("{} would refuse the file: {}", judged, reason));
  return reason.empty() ? 0 : -1;
}

}  // namespace kvo

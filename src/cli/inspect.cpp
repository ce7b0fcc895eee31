// inspect: what an image or package file holds and what the upgrade commands would do with it,
// before anything touches a device. With -d it also reads the adapter's board information (and
// writes nothing) to say where the image would go, whether it fits and whether a package is for
// that chip. The image pipeline (open_thread/image_plan.hpp) makes the plan; this file shows it.
#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/run_adapter.hpp"
#include "cli/report.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_platform.hpp"
#include "open_thread/image_plan.hpp"
#include "open_thread/open_thread.hpp"
#include "programmer/sign.hpp"

namespace kvo {
namespace {

// A package by its name, or by its first bytes: the envelope's signature, or a bare package's
// header whose CRC is right.
bool meantAsPackage(const std::string& filename, ByteView data) {
  std::string name = filename.size() >= 6 ? filename.substr(filename.size() - 6) : "";
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name == ".pkkvo" || KVOProgSign::looksLikePackage(data);
}

// The command the file is judged for: the one asked, else bootloader for what is meant as a
// package (by its name or its first bytes, even when damaged), else update.
ImageCommand judgedCommand(const Args& args, const std::string& filename, ByteView data) {
  for (const ImageCommand command : {ImageCommand::Update, ImageCommand::Bootloader, ImageCommand::Se}) {
    if (args.forCommand && *args.forCommand == commandName(command)) return command;
  }
  return meantAsPackage(filename, data) ? ImageCommand::Bootloader : ImageCommand::Update;
}

// The window given with --window; false after the CRITICAL record when it is not one.
bool givenWindow(const Args& args, std::optional<ImageWindow>& window) {
  if (!args.window) return true;
  // The parser let only a well-formed window through.
  window = parseImageWindow(*args.window);
  if (!window) {
    kvoLogCritical("Window {} is not MIN:MAX:PAGE with MIN <= MAX < 2^32 and PAGE a power of two",
                   kvoPyRepr(*args.window));
  }
  return window.has_value();
}

// The adapter's board information, writing nothing; false after the failure's record.
bool readAdapter(Run& run, const Args& args, std::optional<BoardInfo>& board) {
  if (!speedUsable(args.baudrate)) return false;
  RunAdapter adapter(run);
  OpenThreadClass& ot = adapter.ot();
  if (!connectAdapter(run.reporter, ot, args.device, lineSpeed(args.baudrate))) return false;
  run.reporter.stepFinished("Openning port", "OK");
  if (ot.test()) board = ot.getBoardInfo();
  ot.disconnect();
  // A stop signal cut the reads short: what they gave says nothing of the adapter.
  if (run.stop.stopRequested()) return false;
  run.reporter.stepFinished("Close port", "OK");
  if (!board) logGenericFirmware(args.device, "inspect");
  return board.has_value();
}

// The file's bytes, as much as any upgrade reads (the plan judges them by the judged command's
// own limit); nothing after the failure's record.
std::optional<Bytes> readImageFile(const std::string& filename, bool emptyFile, const StopSource& stop) {
  FileRead file = readWholeFile(filename, IMAGE_READ_LIMIT_ANY, stop);
  if (file.outcome == FileRead::FAILED || file.outcome == FileRead::INTERRUPTED) {
    kvoLogError("Cannot read image file {}: {}", kvoPyRepr(filename), file.reason);
    kvoLogCritical("Invalid open file");
    return std::nullopt;
  }
  if (file.outcome == FileRead::TOO_LARGE) {
    kvoLogCritical("The file is larger than any upgrade takes ({} bytes)", IMAGE_READ_LIMIT_ANY);
    return std::nullopt;
  }
  // A pipe shows only now that it held nothing.
  if (file.data.empty() && !emptyFile) logEmptyImage(filename);
  return std::move(file.data);
}

// The plan for the judged command, from the inputs the command itself would prepare: the window
// given by hand, else the adapter's as that command takes it; the adapter's chip.
ImagePlan planFor(const Args& args, ImageCommand command, ByteView data, const std::optional<ImageWindow>& given,
                  const std::optional<BoardInfo>& board) {
  const auto adapter = board ? std::optional(adapterReport(*board)) : std::nullopt;
  const auto window = given ? std::optional(reportedWindow(*given)) : std::nullopt;
  return planImage(data, planInputs(command, adapter, window, args.force));
}

// The envelope's digest verdict (the decoder's) and the sections it found.
void showEnvelope(const KVODecoderResult& decoded, std::string& text, nlohmann::json& record) {
  if (!decoded.envelope_md5_ok) {
    record["envelope"] = nullptr;
    return;
  }
  const bool md5 = *decoded.envelope_md5_ok;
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
}

// The image header's fields when the decoder took the file, and bootloader's verdict.
void showHeader(const KVODecoderResult& decoded, std::string& text, nlohmann::json& record) {
  const bool accepted = decoded.error == KVOProgSign::ERROR_OK;
  record["header"] = nullptr;
  if (accepted) {
    const KVOPkkvoDict& d = decoded.pkkvo_dict;
    const auto built = utcTimeText(d.timestamp);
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
                        {"build_time", built ? nlohmann::json(*built) : nullptr},
                        {"build_time_seconds", d.timestamp},
                        {"build_time_seconds_text", std::to_string(d.timestamp)},
                        {"file_name", d.filename}};
    text += fmt::format("Image header:   {} {}, version {}, family {} ({}), chip {} ({}), {} bytes\n", d.type_name,
                        d.obj_name, func_argparse_update_version_int_to_str(d.version_app), d.family_name, d.family,
                        d.chip_name, d.chip, d.size);
  }
  record["bootloader_accepts"] = accepted;
  record["decoder_error"] = accepted ? nlohmann::json(nullptr) : nlohmann::json(decoded.error_str);
  text += accepted ? "Verdict:        bootloader would accept it\n"
                   : fmt::format("Verdict:        bootloader would refuse it: {}\n", decoded.error_str);
}

// Where the plan puts the image, and whether it fits.
void showPlacement(const ImagePlan& plan, std::string& text, nlohmann::json& record) {
  nlohmann::json placed{{"bytes", plan.bytes}, {"chunks", plan.chunks}, {"fits", plan.fits}};
  placed["address"] = plan.address ? nlohmann::json(*plan.address) : nlohmann::json(nullptr);
  if (!plan.window) {
    placed["window"] = nullptr;
    text += fmt::format("Placement:      {} bytes in {} chunks at 0x{:08X} (no image window){}\n", plan.bytes,
                        plan.chunks, plan.address.value_or(IMAGE_FALLBACK_ADDRESS),
                        plan.fits ? "" : "; more than 16 MiB: refused");
  } else {
    const ImageWindow& w = *plan.window;
    placed["window"] = {{"image_min", w.lo}, {"image_max", w.hi}, {"page_size", w.page}};
    placed["aligned_bytes"] = plan.aligned.value_or(0);
    if (plan.fits) {
      text += fmt::format(
          "Placement:      {} bytes in {} chunks, {} bytes in pages of {}, at 0x{:08X} up to 0x{:08X}: fits\n",
          plan.bytes, plan.chunks, *plan.aligned, w.page, *plan.address, w.hi);
    } else {
      text += fmt::format(
          "Placement:      {} bytes in pages of {} do not fit the image window from 0x{:08X} to 0x{:08X} ({} bytes)\n",
          plan.aligned.value_or(0), w.page, w.lo, w.hi, w.size());
    }
  }
  record["placement"] = placed;
}

// The adapter's versions and chip, and whether a package is for that chip.
void showAdapter(const BoardInfo& board, const ImagePlan& plan, std::string& text, nlohmann::json& record) {
  record["adapter"] = infoRecord("", "", board);
  record["adapter"].erase("spinel");
  record["adapter"].erase("ncp");
  record["adapter"].erase("event");
  text += fmt::format("Adapter:        application {}, bootloader {}, SE {}, {} / {}\n",
                      func_argparse_update_version_int_to_str(board.sdk_version),
                      func_argparse_update_version_int_to_str(board.bootloader_version),
                      func_argparse_update_version_int_to_str(board.se_version),
                      board.family_name.value_or("unknown family"), board.chip_name.value_or("unknown chip"));
  record["chip_match"] = plan.chipMatch ? nlohmann::json(*plan.chipMatch) : nlohmann::json(nullptr);
  if (plan.chipMatch) {
    text += *plan.chipMatch ? "Chip match:     yes\n" : "Chip match:     NO: the package is for another chip\n";
  }
}

// The whole report of the file's bytes and the plan for the judged command; its exit status.
int showPlan(Reporter& reporter, const std::string& filename, ByteView data, ImageCommand command, const ImagePlan& plan,
             const std::optional<BoardInfo>& board) {
  const bool package = KVOProgSign::hasEnvelopeSignature(data) || plan.decoded.error == KVOProgSign::ERROR_OK;
  std::string text = fmt::format("File:           {} ({} bytes)\n", filename, data.size());
  nlohmann::json record{{"event", "inspect"}, {"file", filename}, {"size", data.size()},
                        {"kind", package ? "package" : "raw"}};
  text += package ? "Kind:           firmware package (for bootloader)\n"
                  : "Kind:           raw image (for update and se)\n";
  showEnvelope(plan.decoded, text, record);
  showHeader(plan.decoded, text, record);
  showPlacement(plan, text, record);
  if (board) showAdapter(*board, plan, text, record);

  const std::string judged(commandName(command));
  const std::string reason = plan.reason();
  record["for"] = judged;
  record["verdict"] = plan.taken() ? "taken" : "refused";
  record["reason"] = plan.taken() ? nlohmann::json(nullptr) : nlohmann::json(reason);
  text += plan.taken() ? fmt::format("Judged for:     {}: taken\n", judged)
                       : fmt::format("Judged for:     {}: refused: {}\n", judged, reason);
  reporter.record(text, record);
  if (!plan.taken()) reporter.outcome("failed", fmt::format("{} would refuse the file: {}", judged, reason));
  return plan.taken() ? 0 : -1;
}

}  // namespace

int inspectFunc(Run& run, const Args& args) {
  if (!setupLogging(run.reporter, args)) return -1;
  std::optional<ImageWindow> given;
  if (!givenWindow(args, given)) return -1;

  const std::string filename = makeAbsolute(args.filename);
  // An empty file is refused for every command, with update's record; with nothing to place the
  // adapter is not asked.
  const bool emptyFile = emptyImageFile(filename);
  // The adapter first, when there is one: its window places the image.
  std::optional<BoardInfo> board;
  if (!args.device.empty() && !emptyFile && !readAdapter(run, args, board)) return -1;

  const std::optional<Bytes> file = readImageFile(filename, emptyFile, run.stop);
  if (!file) return -1;
  const ByteView data(*file);
  const ImageCommand command = judgedCommand(args, filename, data);
  const ImagePlan plan = planFor(args, command, data, given, board);
  if (plan.otherChipForced()) {
    kvoLogWarning("{} --force would write package {} all the same: {}", commandName(command), kvoPyRepr(filename),
                  plan.chipMismatch());
  }
  return showPlan(run.reporter, filename, data, command, plan, board);
}

}  // namespace kvo

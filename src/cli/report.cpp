#include "cli/report.hpp"

#include <ctime>

#include <fmt/format.h>

#include "common/kvo_platform.hpp"

namespace kvo {
namespace {

// Chip lock states as the board information reports them.
struct LockClass {
  static constexpr int LOCK_STATUS_UNLOCK = 0;
  static constexpr int LOCK_STATUS_DEBUG_LOCK = 1;
  static constexpr int LOCK_STATUS_APP_UNLOCK = 2;
  static constexpr int LOCK_STATUS_FULL = 3;
  struct Entry {
    int code;
    const char* name;
  };
  static constexpr Entry LKTEXT[] = {{LOCK_STATUS_UNLOCK, "UNLOCKED"},
                                     {LOCK_STATUS_DEBUG_LOCK, "DBG_LOCKED"},
                                     {LOCK_STATUS_APP_UNLOCK, "APP_LOCKED"},
                                     {LOCK_STATUS_FULL, "FULL_LOCKED"}};
};

}  // namespace

std::string func_argparse_update_version_int_to_str(std::uint32_t version) {
  return fmt::format("{:02d}.{:02d}.{:02d}.{:02d}", version >> 24, (version >> 16) & 0xFF,
                     (version >> 8) & 0xFF, version & 0xFF);
}

std::string buildTimeText(std::uint64_t time_stamp) {
  // Beyond what time_t and the calendar of years 1 to 9999 hold there is no date to show.
  constexpr std::uint64_t LIMIT = 253402300799ULL + 86400;  // 9999-12-31 plus a day of zones
  std::tm tm{};
  if (time_stamp <= LIMIT) {
    const auto t = static_cast<std::time_t>(time_stamp);
    if (platform::localTime(t, tm) && tm.tm_year + 1900 <= 9999) {
      char text[32];
      if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) > 0) return text;
    }
  }
  return fmt::format("{} (not a valid date)", time_stamp);
}

std::string boardInfoReport(const BoardInfo& info) {
  std::string r;
  r += "\t\tBUILD DATETIME: \t" + buildTimeText(info.time_stamp) + "\n";
  r += "\t\tAPP VERSION: \t\t" + func_argparse_update_version_int_to_str(info.sdk_version) + "\n";
  r += "\t\tBOOTLOADER VERSION: \t" + func_argparse_update_version_int_to_str(info.bootloader_version) + "\n";
  r += "\t\tSE VERSION:       \t" + func_argparse_update_version_int_to_str(info.se_version) + "\n";
  if (info.image_base_min) r += fmt::format("\t\tIMAGE MIN:       \t{:08x}\n", *info.image_base_min);
  if (info.image_base_max) r += fmt::format("\t\tIMAGE MAX:       \t{:08x}\n", *info.image_base_max);
  if (info.page_size) r += fmt::format("\t\tPAGE SIZE:       \t{:08x}\n", *info.page_size);
  if (info.crc32_key_update) r += fmt::format("\t\tCRC32 KEY UPDATE:\t{:08x}\n", *info.crc32_key_update);
  if (info.b_user_data_valid) r += "\t\tUSER DATA:\t\tVALID\n";
  if (info.b_user_data_pin_valid) r += "\t\tUSER DATA PIN:\tVALID\n";
  r += "\n\tHARDWARE:\n";
  r += fmt::format("\t\tCHIP UUID: \t{:016x}\n", info.chip_uuid);
  const char* lock = nullptr;
  for (const auto& l : LockClass::LKTEXT) {
    if (l.code == info.lock_status) lock = l.name;
  }
  r += lock != nullptr ? fmt::format("\t\tLOCK: \t\t{}\n", lock) : std::string("\t\tLOCK:UNKNOWN\n");
  if (info.family_name) r += "\t\tFAMILY: \t" + *info.family_name + "\n";
  if (info.chip_name) r += "\t\tCHIP: \t\t" + *info.chip_name + "\n";
  return r;
}

}  // namespace kvo

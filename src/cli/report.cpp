/*
 * Turns the adapter's board information into two forms: tab-aligned text for a person and a JSON
 * record for scripts. Both start from the same BoardInfo and share the version formatter and the
 * lock-name lookup, so a version or lock state reads alike in each. They part on time and on gaps:
 * the text shows local time and leaves out absent board fields, while the record uses UTC and
 * keeps most absent fields as null. The functions hold no state and print nothing; the caller gets
 * the finished string or record.
 */
#include "cli/report.hpp"

#include <chrono>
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
  // Searched by code, not indexed, so the order of the entries is free. A state added above needs
  // a row here, or both reports treat it as unknown.
  static constexpr Entry LKTEXT[] = {{LOCK_STATUS_UNLOCK, "UNLOCKED"},
                                     {LOCK_STATUS_DEBUG_LOCK, "DBG_LOCKED"},
                                     {LOCK_STATUS_APP_UNLOCK, "APP_LOCKED"},
                                     {LOCK_STATUS_FULL, "FULL_LOCKED"}};
};

}  // namespace

std::string func_argparse_update_version_int_to_str(std::uint32_t version) {
  // Two digits are a minimum, not a limit: a byte above 99 widens its group, so 0x01FF0000 reads
  // 01.255.00.00.
  return fmt::format("{:02d}.{:02d}.{:02d}.{:02d}", version >> 24, (version >> 16) & 0xFF,
                     (version >> 8) & 0xFF, version & 0xFF);
}

std::string buildTimeText(std::uint64_t time_stamp) {
  // Beyond what time_t and the calendar of years 1 to 9999 hold there is no date to show.
  constexpr std::uint64_t LIMIT = 253402300799ULL + 86400;  // 9999-12-31 plus a day of zones
  std::tm tm{};
  // The bound is tested on the unsigned value before the cast; a huge count could otherwise turn
  // into a negative time_t and pass for a real date.
  if (time_stamp <= LIMIT) {
    const auto t = static_cast<std::time_t>(time_stamp);
    // tm_year counts from 1900. The year is checked again after conversion because the limit
    // leaves a day for zones: 253402300799 in a zone east of UTC already falls in year 10000 and
    // takes the fallback.
    if (platform::localTime(t, tm) && tm.tm_year + 1900 <= 9999) {
      char text[32];
      if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm) > 0) return text;
    }
  }
  return fmt::format("{} (not a valid date)", time_stamp);
}

std::optional<std::string> utcTimeText(std::uint64_t seconds) {
  constexpr std::uint64_t LIMIT = 253402300799ULL;  // 9999-12-31T23:59:59Z
  if (seconds > LIMIT) return std::nullopt;
  using namespace std::chrono;
  const sys_seconds moment{std::chrono::seconds(static_cast<std::int64_t>(seconds))};
  // Splits the count into whole days and the rest: 90061 s is day 1 plus 3661 s, giving
  // 1970-01-02T01:01:01Z.
  const auto day = floor<days>(moment);
  const year_month_day date{day};
  const hh_mm_ss time{moment - day};
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

namespace {

nlohmann::json orNull(const auto& value) { return value ? nlohmann::json(*value) : nlohmann::json(nullptr); }

// Null for a code outside the table; both callers test for it before using the name.
const char* lockName(std::uint8_t code) {
  for (const auto& l : LockClass::LKTEXT) {
    if (l.code == code) return l.name;
  }
  return nullptr;
}

}  // namespace

nlohmann::json infoRecord(const std::string& spinel, const std::string& ncp, const std::optional<BoardInfo>& info) {
  nlohmann::json record{{"event", "info"}, {"spinel", spinel}, {"ncp", ncp}, {"generic", !info.has_value()}};
  // Generic firmware ends here with four keys: the board keys are then missing altogether, not
  // null.
  if (!info) return record;
  const auto version = [&](const char* name, std::uint32_t value) {
    record[name] = value;
    record[std::string(name) + "_text"] = func_argparse_update_version_int_to_str(value);
  };
  version("app_version", info->sdk_version);
  version("bootloader_version", info->bootloader_version);
  version("se_version", info->se_version);
  record["build_time"] = utcTimeText(info->time_stamp) ? nlohmann::json(*utcTimeText(info->time_stamp)) : nullptr;
  record["build_time_seconds"] = info->time_stamp;
  // 64 bits from the adapter: the decimal text keeps it exact beyond a double's 2^53.
  record["build_time_seconds_text"] = std::to_string(info->time_stamp);
  // Sent as a string of 16 hex digits, since a JSON reader that stores numbers as doubles would
  // round a 64-bit value.
  record["chip_uuid"] = fmt::format("{:016x}", info->chip_uuid);
  // The raw code stays beside the name, so an unknown state is still identifiable when lock_name
  // is null.
  record["lock"] = info->lock_status;
  const char* lock = lockName(info->lock_status);
  record["lock_name"] = lock != nullptr ? nlohmann::json(lock) : nullptr;
  record["family"] = orNull(info->family);
  record["family_name"] = orNull(info->family_name);
  record["chip"] = orNull(info->chip);
  record["chip_name"] = orNull(info->chip_name);
  record["image_min"] = orNull(info->image_base_min);
  record["image_max"] = orNull(info->image_base_max);
  record["page_size"] = orNull(info->page_size);
  record["crc32_key_update"] = orNull(info->crc32_key_update);
  // Unlike the fields above, an absent flag becomes false here, so a reader can't tell it from a
  // reported false.
  record["user_data_valid"] = info->b_user_data_valid.value_or(false);
  record["user_data_pin_valid"] = info->b_user_data_pin_valid.value_or(false);
  return record;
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
  const char* lock = lockName(info.lock_status);
  r += lock != nullptr ? fmt::format("\t\tLOCK: \t\t{}\n", lock) : std::string("\t\tLOCK:UNKNOWN\n");
  if (info.family_name) r += "\t\tFAMILY: \t" + *info.family_name + "\n";
  if (info.chip_name) r += "\t\tCHIP: \t\t" + *info.chip_name + "\n";
  return r;
}

}  // namespace kvo

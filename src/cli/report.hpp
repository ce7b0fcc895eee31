// Texts of the board information report.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "open_thread/open_thread.hpp"

namespace kvo {

// Version as its four bytes, most significant first, in decimal with at least two digits:
// 0x02030003 reads 02.03.00.03.
std::string func_argparse_update_version_int_to_str(std::uint32_t version);
// Build time in the local time zone as 2024-03-05T14:07:09; a value that is no calendar date of
// years 1 to 9999 reads "<seconds> (not a valid date)".
std::string buildTimeText(std::uint64_t time_stamp);
// The moment as ISO 8601 in UTC ("2024-03-05T13:07:09Z"); nothing beyond the year 9999.
std::optional<std::string> utcTimeText(std::uint64_t seconds);

// The info report as one structured record ("event": "info"): the versions as numbers and as
// text, the build time in UTC and in seconds, the board's fields typed, absent ones null.
// info: nothing for generic firmware ("generic": true).
nlohmann::json infoRecord(const std::string& spinel, const std::string& ncp, const std::optional<BoardInfo>& info);

// Lines 5 to 19 of the info report (from BUILD DATETIME to CHIP), each with its line end.
std::string boardInfoReport(const BoardInfo& info);

}  // namespace kvo

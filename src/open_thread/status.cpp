/*
 * Turns status numbers into printable names by bounds-checked indexing of one fixed table.
 */
#include "open_thread/status.hpp"

#include <array>

namespace kvo {

namespace {
// Indexed by the status number, so the order must follow OpenThreadStatus: entry 5 is
// STATUS_TIMEOUT, and a new code needs its row here.
constexpr std::array<std::string_view, 13> STATUS_NAMES = {
    "STATUS_SUCCESS",      "STATUS_WRONG_LEN",    "STATUS_NOT_ASK",
    "STATUS_UNKNOWN_CMD",  "STATUS_INVALID_CRC",  "STATUS_TIMEOUT",
    "STATUS_NO_CMP_KEY",   "STATUS_WRONG_LEN_PAYLOAD", "STATUS_DECODE_KEY",
    "STATUS_PAYLOAD_NONE", "STATUS_DECODE_CMD",   "STATUS_LAST_STATUS",
    "STATUS_CPC",
};
}  // namespace

std::string_view statusName(int status) {
  if (status < 0 || static_cast<std::size_t>(status) >= STATUS_NAMES.size()) return "UNKNOWN";
  return STATUS_NAMES[static_cast<std::size_t>(status)];
}

}  // namespace kvo

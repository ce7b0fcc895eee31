// Byte sequences and the helpers that read numbers out of them and dump them as hex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kvo {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;


// Integer encoded by the first n bytes of arr; inv true: least significant byte first. Missing
// bytes count as zero bytes at the end of arr.
std::uint64_t kvo_costruct_int(ByteView arr, std::size_t n, bool inv = true);
// Low n bytes of val; bInv false: least significant byte first.
Bytes kvo_int_toarr(std::int64_t val, std::size_t n, bool bInv = false);
// Hex dump in rows of format_row bytes (" %02X" per byte; see the helpers' tests for the layout).
std::string splitHexBuff(ByteView buff, std::size_t format_row = 32,
                         std::string_view column_shift = "", bool no_ss = false);
// Absent buffer: "NONE".
std::string splitHexBuff(const Bytes* buff, std::size_t format_row = 32,
                         std::string_view column_shift = "", bool no_ss = false);
// The bytes as lower-case hex digits, nothing between them ("0aff"): how structured reports give
// byte sequences.
std::string hexDigits(ByteView bytes);
// DEBUG record: name immediately followed by splitHexBuff(buff). Formats only when DEBUG passes.
void printBuffHex(std::string_view name, ByteView buff);

}  // namespace kvo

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


// Byte order. The name says the order: Le, least significant byte first; Be, most significant
// byte first. Every layer reads and writes its multi-byte fields through these.

// Unsigned integer of the n bytes at offset of data. Bytes past the end of data count as zero
// bytes (a short field never reads outside its input); with n above 8 the low 8 bytes' worth is
// kept.
std::uint64_t readLe(ByteView data, std::size_t offset, std::size_t n);
std::uint64_t readBe(ByteView data, std::size_t offset, std::size_t n);
inline std::uint16_t readLe16(ByteView data, std::size_t offset = 0) {
  return static_cast<std::uint16_t>(readLe(data, offset, 2));
}
inline std::uint32_t readLe32(ByteView data, std::size_t offset = 0) {
  return static_cast<std::uint32_t>(readLe(data, offset, 4));
}
inline std::uint64_t readLe64(ByteView data, std::size_t offset = 0) { return readLe(data, offset, 8); }
inline std::uint16_t readBe16(ByteView data, std::size_t offset = 0) {
  return static_cast<std::uint16_t>(readBe(data, offset, 2));
}
inline std::uint32_t readBe32(ByteView data, std::size_t offset = 0) {
  return static_cast<std::uint32_t>(readBe(data, offset, 4));
}

// Appends the low n bytes of value to out; with n above 8 the bytes beyond the value are zero.
void appendLe(Bytes& out, std::uint64_t value, std::size_t n);
void appendBe(Bytes& out, std::uint64_t value, std::size_t n);
// The value as its own byte sequence.
Bytes writeLe16(std::uint16_t value);
Bytes writeLe32(std::uint32_t value);
Bytes writeBe16(std::uint16_t value);
Bytes writeBe32(std::uint32_t value);

// The product's names for the same conversions, with their flags: kvo_costruct_int reads the
// first n bytes of arr, little-endian with inv true (readLe), big-endian with inv false (readBe);
// kvo_int_toarr gives the low n bytes of val, little-endian with bInv false, big-endian with bInv
// true. The flags run opposite ways, which is why the code calls the explicit helpers above.
std::uint64_t kvo_costruct_int(ByteView arr, std::size_t n, bool inv = true);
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

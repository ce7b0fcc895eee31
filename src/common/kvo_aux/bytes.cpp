// Byte, integer and hex-dump helpers.
#include "common/kvo_aux.hpp"

namespace kvo {

namespace {

// Byte i of the field at offset; zero past the end of data.
std::uint8_t byteAt(ByteView data, std::size_t offset, std::size_t i) {
  // Testing offset first keeps the subtraction from wrapping below zero, and comparing i with what
  // is left avoids an offset + i that could overflow.
  return offset < data.size() && i < data.size() - offset ? data[offset + i] : 0;
}

// The append function passed in decides the byte order; starting from an empty buffer makes the
// result exactly n bytes long.
Bytes bytesOf(void (*append)(Bytes&, std::uint64_t, std::size_t), std::uint64_t value, std::size_t n) {
  Bytes out;
  append(out, value, n);
  return out;
}

}  // namespace

// Both read the most significant byte first, so that the shifts drop what does not fit in 64 bits.
std::uint64_t readLe(ByteView data, std::size_t offset, std::size_t n) {
  std::uint64_t value = 0;
  // For the bytes 34 12 and n = 2, i = 1 gives 0x12, then i = 0 gives 0x1234. With n = 0 the loop
  // is skipped and the result is 0.
  for (std::size_t i = n; i-- > 0;) value = (value << 8) | byteAt(data, offset, i);
  return value;
}

std::uint64_t readBe(ByteView data, std::size_t offset, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value = (value << 8) | byteAt(data, offset, i);
  return value;
}

void appendLe(Bytes& out, std::uint64_t value, std::size_t n) {
  // The test on i must guard the shift, since shifting a 64-bit value by 64 or more is undefined.
  for (std::size_t i = 0; i < n; ++i) out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
}

void appendBe(Bytes& out, std::uint64_t value, std::size_t n) {
  for (std::size_t i = n; i-- > 0;) out.push_back(i < 8 ? static_cast<std::uint8_t>(value >> (8 * i)) : 0);
}

Bytes writeLe16(std::uint16_t value) { return bytesOf(appendLe, value, 2); }
Bytes writeLe32(std::uint32_t value) { return bytesOf(appendLe, value, 4); }
Bytes writeBe16(std::uint16_t value) { return bytesOf(appendBe, value, 2); }
Bytes writeBe32(std::uint32_t value) { return bytesOf(appendBe, value, 4); }

std::uint64_t kvo_costruct_int(ByteView arr, std::size_t n, bool inv) {
  return inv ? readLe(arr, 0, n) : readBe(arr, 0, n);
}

Bytes kvo_int_toarr(std::int64_t val, std::size_t n, bool bInv) {
  // The cast keeps the two's complement bits, so -2 with n = 2 gives FE FF by default. Beyond 8
  // bytes the padding is zero, not the sign.
  return bytesOf(bInv ? appendBe : appendLe, static_cast<std::uint64_t>(val), n);
}

std::string hexDigits(ByteView bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    text += DIGITS[b >> 4];
    text += DIGITS[b & 0x0F];
  }
  return text;
}

std::string splitHexBuff(ByteView buff, std::size_t format_row, std::string_view column_shift,
                         bool no_ss) {
  // A row length of zero would divide by zero below.
  if (format_row == 0) format_row = 1;
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  const std::size_t full = buff.size() / format_row;
  const std::size_t rest = buff.size() % format_row;
  std::string out;
  out.reserve(buff.size() * 3 + (full + 1) * (column_shift.size() + 1));
  auto newline = [&] {
    out.push_back('\n');
    out.append(column_shift);
  };
  // A dump with at least one full row starts on a fresh line; no_ss suppresses only this first
  // break.
  if (full >= 1 && !no_ss) newline();
  for (std::size_t i = 0; i < buff.size(); ++i) {
    out.push_back(' ');
    out.push_back(DIGITS[buff[i] >> 4]);
    out.push_back(DIGITS[buff[i] & 0x0F]);
    const bool rowEnd = (i + 1) % format_row == 0;
    const bool lastFullRow = (i + 1) / format_row == full;
    // No break follows the last full row when nothing comes after it: with rows of 32, 64 bytes
    // break after 32 only, 70 bytes after 32 and 64.
    if (rowEnd && i + 1 <= full * format_row && !(lastFullRow && rest == 0)) newline();
  }
  return out;
}

std::string splitHexBuff(const Bytes* buff, std::size_t format_row, std::string_view column_shift,
                         bool no_ss) {
  // Only a null pointer gives this word; an empty buffer gives an empty string.
  if (buff == nullptr) return "NONE";
  return splitHexBuff(ByteView(*buff), format_row, column_shift, no_ss);
}

void printBuffHex(std::string_view name, ByteView buff) {
  if (!kvoLogEnabled(LOG_DEBUG)) return;
  std::string message(name);
  message += splitHexBuff(buff);
  kvoLogWrite(LOG_DEBUG, message);
}

}  // namespace kvo

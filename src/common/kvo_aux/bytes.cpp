// Byte, integer and hex-dump helpers.
#include "common/kvo_aux.hpp"

namespace kvo {

std::uint64_t kvo_costruct_int(ByteView arr, std::size_t n, bool inv) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t index = inv ? n - 1 - i : i;
    // Shifting by 64 in one go would be undefined; a value wider than 8 bytes keeps its low bits.
    value <<= 8;
    if (index < arr.size()) value += arr[index];
  }
  return value;
}

Bytes kvo_int_toarr(std::int64_t val, std::size_t n, bool bInv) {
  Bytes out;
  out.reserve(n);
  auto v = static_cast<std::uint64_t>(val);
  for (std::size_t i = 0; i < n; ++i) {
    const auto byte = static_cast<std::uint8_t>(v & 0xFF);
    if (bInv) {
      out.insert(out.begin(), byte);
    } else {
      out.push_back(byte);
    }
    v = i < 7 ? v >> 8 : 0;
  }
  return out;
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
  if (full >= 1 && !no_ss) newline();
  for (std::size_t i = 0; i < buff.size(); ++i) {
    out.push_back(' ');
    out.push_back(DIGITS[buff[i] >> 4]);
    out.push_back(DIGITS[buff[i] & 0x0F]);
    const bool rowEnd = (i + 1) % format_row == 0;
    const bool lastFullRow = (i + 1) / format_row == full;
    if (rowEnd && i + 1 <= full * format_row && !(lastFullRow && rest == 0)) newline();
  }
  return out;
}

std::string splitHexBuff(const Bytes* buff, std::size_t format_row, std::string_view column_shift,
                         bool no_ss) {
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

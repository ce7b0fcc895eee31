// Python's "%" conversions for the values of log records, and Python's repr() of a text. Log
// layouts and command-line messages are read by people who know the Python forms, so the numbers
// and quotes follow them: "%08.3d" pads with zeros, "%#o" writes "0o", "%#.3g" of 100 is "100.".
#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "common/kvo_aux.hpp"
#include "common/kvo_aux/log_layout.hpp"

namespace kvo {
namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

std::size_t codePointCount(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += isContinuation(c) ? 0 : 1;
  return n;
}

// The first count code points of text.
std::string_view codePointPrefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size(); ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i])) && seen++ == count) break;
  }
  return text.substr(0, i);
}

// Decodes one UTF-8 sequence at text[i]; nothing for a malformed one (i is not moved then).
std::optional<char32_t> decodeUtf8(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t len = 0;
  char32_t cp = 0;
  if (lead < 0x80) {
    ++i;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    len = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    len = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    len = 4;
    cp = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + len > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (!isContinuation(c)) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters repr() escapes besides the controls: the common separators, format characters and
// private or unassigned planes. Python consults the whole Unicode database; this short list
// covers what a log message or a command line realistically holds.
bool isUnprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0xA0) || cp == 0xAD || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) || cp == 0x3000 ||
         (cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFEFF || (cp >= 0xFFF0 && cp <= 0xFFFF) || cp >= 0xE0000;
}

void appendEscape(std::string& out, char32_t cp) {
  if (cp < 0x100) {
    out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
  } else if (cp < 0x10000) {
    out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
  } else {
    out += fmt::format("\\U{:08x}", static_cast<unsigned>(cp));
  }
}

// Pads a text to the width: spaces on the right for "-", else on the left.
std::string padText(std::string body, const LogFieldSpec& spec) {
  const std::size_t len = codePointCount(body);
  const auto width = static_cast<std::size_t>(spec.width);
  if (len >= width) return body;
  const std::string fill(width - len, ' ');
  return spec.left ? body + fill : fill + body;
}

// Pads a number: sign and prefix ("0x") stay in front of the zeros of the "0" flag.
// repr() of a number is its plain text: no quotes for %r and %a.
std::string numberAsText(std::string text, const LogFieldSpec& spec) {
  LogFieldSpec plain = spec;
  plain.conversion = 's';
  return pyFormatText(text, plain);
}

std::string padNumber(bool negative, std::string_view prefix, std::string_view digits, const LogFieldSpec& spec) {
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  const std::size_t len = sign.size() + prefix.size() + digits.size();
  const auto width = static_cast<std::size_t>(spec.width);
  const std::size_t fill = len < width ? width - len : 0;
  if (spec.left) return sign.append(prefix).append(digits).append(fill, ' ');
  if (spec.zero) return sign.append(prefix).append(fill, '0').append(digits);
  return std::string(fill, ' ').append(sign).append(prefix).append(digits);
}

// Python's %g: the shorter of %e and %f for the precision, trailing zeros dropped unless "#".
std::string generalFloat(double magnitude, int precision, bool alt) {
  const int p = precision == 0 ? 1 : precision;
  const std::string sci = fmt::format("{:.{}e}", magnitude, p - 1);
  const int exponent = std::stoi(sci.substr(sci.find('e') + 1));
  std::string body;
  std::string tail;
  if (exponent >= -4 && exponent < p) {
    body = alt ? fmt::format("{:#.{}f}", magnitude, p - 1 - exponent)
               : fmt::format("{:.{}f}", magnitude, p - 1 - exponent);
  } else {
    body = alt ? fmt::format("{:#.{}e}", magnitude, p - 1) : sci;
    const auto e = body.find('e');
    tail = body.substr(e);
    body.erase(e);
  }
  if (!alt && body.find('.') != std::string::npos) {
    body.erase(body.find_last_not_of('0') + 1);
    if (body.back() == '.') body.pop_back();
  }
  return body + tail;
}

std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string kvoPyRepr(std::string_view text, bool ascii) {
  const bool doubleQuotes = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = doubleQuotes ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = decodeUtf8(text, i);
    if (!cp) {
      // A byte that is not UTF-8 has no character to show: write it as its value.
      appendEscape(out, static_cast<unsigned char>(text[i++]));
      continue;
    }
    switch (*cp) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (*cp == static_cast<char32_t>(quote)) {
          out += '\\';
          out += quote;
        } else if (isUnprintable(*cp) || (ascii && *cp >= 0x7F)) {
          appendEscape(out, *cp);
        } else {
          appendUtf8(out, *cp);
        }
    }
  }
  out += quote;
  return out;
}

std::string pyFloatRepr(double value) {
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

std::string pyFormatText(std::string_view text, const LogFieldSpec& spec) {
  std::string body = spec.conversion == 'r'   ? kvoPyRepr(text)
                     : spec.conversion == 'a' ? kvoPyRepr(text, true)
                                              : std::string(text);
  if (spec.precision >= 0) body = std::string(codePointPrefix(body, static_cast<std::size_t>(spec.precision)));
  return padText(std::move(body), spec);
}

std::string pyFormatInteger(std::int64_t value, const LogFieldSpec& spec) {
  const char conv = spec.conversion;
  if (conv == 's' || conv == 'r' || conv == 'a') return numberAsText(std::to_string(value), spec);
  if (conv != 'd' && conv != 'i' && conv != 'u' && conv != 'o' && conv != 'x' && conv != 'X') {
    return pyFormatReal(static_cast<double>(value), spec);
  }
  const bool negative = value < 0;
  // Magnitude as unsigned: the most negative value has no positive counterpart in int64.
  const std::uint64_t magnitude = negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::string digits = conv == 'o'   ? fmt::format("{:o}", magnitude)
                       : conv == 'x' ? fmt::format("{:x}", magnitude)
                       : conv == 'X' ? fmt::format("{:X}", magnitude)
                                     : fmt::format("{}", magnitude);
  if (spec.precision > 0 && digits.size() < static_cast<std::size_t>(spec.precision)) {
    digits.insert(0, static_cast<std::size_t>(spec.precision) - digits.size(), '0');
  }
  std::string_view prefix;
  if (spec.alt) prefix = conv == 'o' ? "0o" : conv == 'x' ? "0x" : conv == 'X' ? "0X" : "";
  return padNumber(negative, prefix, digits, spec);
}

std::string pyFormatReal(double value, const LogFieldSpec& spec) {
  const char conv = spec.conversion;
  if (conv == 's' || conv == 'r' || conv == 'a') return numberAsText(pyFloatRepr(value), spec);
  if (conv == 'd' || conv == 'i' || conv == 'u') {
    // int() of the value; the fields that reach here are times, far inside the int64 range.
    const double whole = std::trunc(value);
    if (!std::isfinite(whole) || std::fabs(whole) >= 9.2e18) return numberAsText(pyFloatRepr(value), spec);
    return pyFormatInteger(static_cast<std::int64_t>(whole), spec);
  }
  const bool negative = std::signbit(value);
  const double magnitude = std::fabs(value);
  const int precision = spec.precision < 0 ? 6 : spec.precision;
  std::string body;
  if (!std::isfinite(magnitude)) {
    body = std::isnan(magnitude) ? "nan" : "inf";
  } else if (conv == 'e' || conv == 'E') {
    body = spec.alt ? fmt::format("{:#.{}e}", magnitude, precision) : fmt::format("{:.{}e}", magnitude, precision);
  } else if (conv == 'f' || conv == 'F') {
    body = spec.alt ? fmt::format("{:#.{}f}", magnitude, precision) : fmt::format("{:.{}f}", magnitude, precision);
  } else {
    body = generalFloat(magnitude, precision, spec.alt);
  }
  if (conv == 'E' || conv == 'F' || conv == 'G') body = upper(std::move(body));
  return padNumber(negative, "", body, spec);
}

std::optional<std::string> pyFormatChar(std::string_view text, const LogFieldSpec& spec) {
  std::size_t i = 0;
  if (text.empty() || !decodeUtf8(text, i) || i != text.size()) return std::nullopt;
  LogFieldSpec noPrecision = spec;  // %c ignores the precision
  noPrecision.precision = -1;
  return padText(std::string(text), noPrecision);
}

std::optional<std::string> pyFormatChar(std::int64_t codePoint, const LogFieldSpec& spec) {
  // Surrogates are refused as well: they have no UTF-8 form to write.
  if (codePoint < 0 || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return std::nullopt;
  std::string text;
  appendUtf8(text, static_cast<char32_t>(codePoint));
  return pyFormatChar(text, spec);
}

}  // namespace kvo

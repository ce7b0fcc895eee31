// Expected console text of the status line, for end-to-end tests.
#pragma once

#include <cstddef>
#include <string>

namespace kvo::test {

inline std::string pad40(const std::string& text) {
  return text + std::string(text.size() < 40 ? 40 - text.size() : 0, ' ');
}

// Step result line: text, 30 dots, the result right-aligned in 30 columns, line end.
inline std::string step(const std::string& text, const std::string& result) {
  return "\r" + pad40(text) + " " + std::string(30, '.') +
         std::string(result.size() < 30 ? 30 - result.size() : 0, ' ') + result + "\n";
}

// Running line in the dotted form.
inline std::string running(const std::string& text) { return "\r" + pad40(text) + " " + std::string(30, '.'); }

// Progress bar at prc percent.
inline std::string progress(const std::string& text, double prc) {
  const long bars = static_cast<long>(prc / 2) + 1;
  return "\r" + pad40(text) + " [" + std::string(static_cast<std::size_t>(bars - 1), '=') + ">" +
         std::string(static_cast<std::size_t>(bars < 50 ? 50 - bars : 0), ' ') + "] (" +
         std::to_string(static_cast<long>(prc)) + "%)";
}

// The image transfer's lines for an image of size bytes written in 96-byte chunks.
inline std::string transferLines(std::size_t size) {
  std::string out = step("Openning file", "OK");
  for (std::size_t offset = 0; offset < size; offset += 96) {
    out += progress("Writing data", static_cast<double>(offset) * 100.0 / static_cast<double>(size));
  }
  return out + step("Writing data", "OK");
}

}  // namespace kvo::test

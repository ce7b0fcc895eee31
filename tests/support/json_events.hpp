// The events of a run's JSON Lines output, for tests that read what --json wrote.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kvo::test {

// The first event named name ("inspect", "result", ...) in out, one JSON object per line; null
// when no line holds one.
inline nlohmann::json jsonEvent(const std::string& out, std::string_view name) {
  std::size_t start = 0;
  while (start < out.size()) {
    const auto end = out.find('\n', start);
    const auto event = nlohmann::json::parse(out.substr(start, end - start), nullptr, false);
    if (event.is_object() && event.value("event", "") == name) return event;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return nullptr;
}

}  // namespace kvo::test

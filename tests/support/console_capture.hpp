// Everything written to the console while the object lives.
#pragma once

#include <string>
#include <string_view>

#include "common/kvo_aux.hpp"

namespace kvo::test {

class ConsoleCapture {
 public:
  ConsoleCapture() {
    kvoSetConsoleSink([this](std::string_view text) { _text += text; });
  }
  ~ConsoleCapture() { kvoSetConsoleSink({}); }
  ConsoleCapture(const ConsoleCapture&) = delete;
  ConsoleCapture& operator=(const ConsoleCapture&) = delete;
  const std::string& text() const { return _text; }

 private:
  std::string _text;
};

}  // namespace kvo::test

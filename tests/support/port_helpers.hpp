// Small helpers shared by the port's tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/kvo_serialport.hpp"

namespace kvo::test {

using Clock = std::chrono::steady_clock;
using Records = std::vector<std::string>;

inline double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Message of the KVOSerialPortException that fn throws; empty when it throws nothing.
inline std::string thrownBy(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const KVOSerialPortException& e) {
    return e.what();
  }
  return {};
}

inline bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace kvo::test

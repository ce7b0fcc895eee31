// The standard input of a program that runs until whoever started it is gone (the adapter
// emulator, the serial bridge): when that one closes the input, the program ends. Like
// kvo_platform.hpp this header includes no system header; the definitions are in
// kvo_platform/<system>/standard_input.cpp.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>

namespace kvo::platform {

// True when the standard input is one that can close: a pipe, a socket or a terminal. /dev/null or
// a file would end the program at once, and is not watched.
bool standardInputCanClose();

// Reads what waits on the standard input and drops it; true when the input has ended (or cannot be
// read any more).
bool standardInputEnded();

// Calls onEnd on io's thread when the standard input, if it can close, ends. Nothing is watched
// (nullptr) when it cannot close, and on Windows, whose programs here are started by hand.
class InputEndWatch {
 public:
  virtual ~InputEndWatch() = default;
};
std::unique_ptr<InputEndWatch> watchInputEnd(boost::asio::io_context& io, std::function<void()> onEnd);

}  // namespace kvo::platform

// The standard input on Windows: a pipe or a console can close; the programs that watch it for
// their end run on POSIX systems only, so nothing is watched here.
#include <windows.h>

#include "common/kvo_platform/standard_input.hpp"

namespace kvo::platform {

bool standardInputCanClose() {
  const DWORD type = ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE));
  return type == FILE_TYPE_PIPE || type == FILE_TYPE_CHAR;
}

bool standardInputEnded() {
  char sink[256];
  DWORD got = 0;
  return !::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), sink, sizeof sink, &got, nullptr) || got == 0;
}

std::unique_ptr<InputEndWatch> watchInputEnd(boost::asio::io_context&, std::function<void()>) { return nullptr; }

}  // namespace kvo::platform

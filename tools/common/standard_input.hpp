// The standard input of the emulator and the bridge: when whoever started the program closes it,
// the program ends.
#pragma once

namespace kvo::tools {

// True when the standard input is one that can close: a pipe, a socket or a terminal. /dev/null or
// a file would end the program at once, and is not watched.
bool standardInputCanClose();

}  // namespace kvo::tools

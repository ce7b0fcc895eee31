// Texts about a serial bridge for log records, apart from the bridge protocol so that files which
// only log need not parse JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kvo::bridge {

// Text from a peer made safe for one log line: printable ASCII stays, a backslash and every other
// byte become \\, \n, \r, \t or \xNN; longer texts are cut at limit bytes and end in "...".
std::string escapedForLog(std::string_view text, std::size_t limit = 200);

// The host text with an access secret (the path after the first "/") hidden, for log records.
std::string hostForLog(std::string_view hostText);
// A port name as the user gave it, with the secret of a bridge address ("DEVICE@HOST/SECRET") hidden.
std::string portNameForLog(std::string_view portname);

}  // namespace kvo::bridge

// The speeds a serial line is set to, the same for the tool's own lines and the bridge's devices.
#pragma once

#include <cstdint>

namespace kvo::bridge {

// Whether a serial line of this system can be set to the speed (bit/s): one of the standard speeds
// the POSIX terminal interface names, which this system's line takes. The tool and the serial
// bridge both check a speed here, so a remote line takes the same speeds as a local one.
bool speedSupported(std::int64_t speed);

}  // namespace kvo::bridge

// Usage lines of the command line that several tests compare whole.
#pragma once

#include <string>

namespace kvo::test {

// Adjacent literals join into one string, and only \n ends an output line: the -fr choices span
// three literals here but print as one line. Spaces count too, since the text is compared whole.
inline const std::string RADIOTEST_USAGE =
    "usage: kvo_open_thread radiotest [-h] -d DEVICE\n"
    "                                 [-m {CARRIER,PN9,B10,PKG,MODEM}]\n"
    "                                 [-fr "
    "{ZIGBEE,2P4GHZ_ANTDIV_COEX,2P4GHZ_COEX,2P4GHZ_ANTDIV,2P4GHZ,BLE_CODED_500KBPS,"
    "BLE_CODED_125KBPS,BLE_2MBPS,BLE_1MBPS}]\n"
    "                                 [-c CHANNEL] [-p POWER] [-t TIMEOUT]\n"
    "                                 [-b BAUDRATE]\n"
    "                                 [-dbg {CRITICAL,FATAL,ERROR,WARN,WARNING,INFO,DEBUG,NOTSET}]\n"
    "                                 [-dbgo DEBUG_FILENAME] [-dbgf DEBUG_FORMAT]\n"
    "                                 [--json]\n";

}  // namespace kvo::test

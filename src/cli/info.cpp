// The info command: versions and, for Kavora firmware, the board information report.
#include <ctime>

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "common/kvo_aux.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {

int infoFunc(const Args& args) {
  if (!setupLogging(args) || !speedUsable(args.baudrate)) return -1;
  OpenThreadClass ot;
  if (!connectAdapter(ot, args.device, lineSpeed(args.baudrate))) return -1;
  finallizeStepStatus("Openning port", "OK");

  const std::string spinel = ot.getVersionSpinel();
  const std::string ncp = ot.getVersionNcp();
  kvoConsoleWrite("\n\tFIRMWARE:\n");
  kvoConsoleWrite("\t\tSPINEL:          \t" + spinel + "\n");
  kvoConsoleWrite("\t\tNCP:             \t" + ncp + "\n");
  if (!ot.test()) {
    kvoConsoleWrite("\t\tGeneric Thread adapter\n");
  } else if (const auto info = ot.getBoardInfo()) {
    kvoConsoleWrite(boardInfoReport(*info));
  }
  ot.disconnect();
  finallizeStepStatus("Close port", "OK");
  return 0;
}

}  // namespace kvo

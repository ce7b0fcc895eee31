// The info command: versions and, for Kavora firmware, the board information report.
#include <ctime>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/run_adapter.hpp"
#include "cli/report.hpp"
#include "common/kvo_aux.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {

int infoFunc(Run& run, const Args& args) {
  Reporter& reporter = run.reporter;
  if (!setupLogging(reporter, args) || !speedUsable(args.baudrate)) return -1;
  RunAdapter adapter(run);
  OpenThreadClass& ot = adapter.ot();
  if (!connectAdapter(reporter, ot, args.device, lineSpeed(args.baudrate))) return -1;
  reporter.stepFinished("Openning port", "OK");

  const std::string spinel = ot.getVersionSpinel();
  // The text report shows the version bytes as they came, its terminator included; the structured
  // report and the log show the text.
  const std::string ncpBytes = ot.getVersionNcp();
  const std::string ncp(withoutTerminator(ncpBytes));
  kvoLogInfo("Spinel protocol version {}, NCP version {}", kvoPyRepr(spinel), kvoPyRepr(ncp));
  const bool vendor = ot.test();
  const auto info = vendor ? ot.getBoardInfo() : std::nullopt;
  // A stop signal cut the reads short: what they gave is no report of the adapter.
  if (run.stop.stopRequested()) {
    ot.disconnect();
    return -1;
  }
  std::string text = "\n\tFIRMWARE:\n";
  text += "\t\tSPINEL:          \t" + spinel + "\n";
  text += "\t\tNCP:             \t" + ncpBytes + "\n";
  if (!vendor) {
    reporter.record(text + "\t\tGeneric Thread adapter\n", infoRecord(spinel, ncp, std::nullopt));
  } else if (info) {
    reporter.record(text + boardInfoReport(*info), infoRecord(spinel, ncp, info));
  } else {
    // Kavora firmware whose board information did not come: the versions are all there is.
    nlohmann::json record = infoRecord(spinel, ncp, std::nullopt);
    record["generic"] = false;
    record["board_info"] = nullptr;
    reporter.record(text, record);
  }
  ot.disconnect();
  reporter.stepFinished("Close port", "OK");
  return 0;
}

}  // namespace kvo

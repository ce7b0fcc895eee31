// uart: switch the adapter's UART speed and prove it by connecting again at the new speed.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/run_adapter.hpp"
#include "common/kvo_aux.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {

int uartFunc(Run& run, const Args& args) {
  Reporter& reporter = run.reporter;
  // The new speed too: an adapter told to move to a speed this line cannot take is out of reach.
  if (!setupLogging(reporter, args) || !speedUsable(args.baudrate) || !speedUsable(args.newBaudrate)) return -1;
  RunAdapter adapter(run);
  OpenThreadClass& ot = adapter.ot();
  if (!connectAdapter(reporter, ot, args.device, lineSpeed(args.baudrate))) return -1;
  reporter.stepFinished("Openning port", "OK");
  const bool vendor = ot.test();
  // A stop signal cut the probe short: nothing was asked of the adapter yet.
  if (run.stop.stopRequested()) {
    ot.disconnect();
    return -1;
  }
  if (!vendor) {
    reporter.record("\t\tGeneric Ble adapter\n", {{"event", "info"}, {"generic", true}});
    logGenericFirmware(args.device, "uart");
    return -1;
  }
  const auto speed = static_cast<std::uint32_t>(args.newBaudrate);
  if (!ot.uart(speed)) {
    reporter.outcome("failed", "the adapter refused the new speed");
    reporter.record("UART fail\n", nullptr);
    return -1;
  }
  ot.softReset();
  ot.disconnect();
  reporter.stepFinished("Close port", "OK");
  if (run.stop.stopRequested()) return -1;
  if (!connectAdapter(reporter, ot, args.device, lineSpeed(args.newBaudrate))) {
    reporter.outcome("failed", fmt::format("no answer from the adapter at {} bit/s", speed));
    reporter.record("UART fail\n", nullptr);
    return -1;
  }
  reporter.stepFinished("Openning port", "OK");
  reporter.record("Uart ok\n", {{"event", "uart"}, {"baudrate", speed}});
  ot.disconnect();
  reporter.stepFinished("Close port", "OK");
  return 0;
}

}  // namespace kvo

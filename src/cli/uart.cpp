// uart: switch the adapter's UART speed and prove it by connecting again at the new speed.
#include "cli/commands.hpp"
#include "common/kvo_aux.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {

int uartFunc(const Args& args) {
  // The new speed too: an adapter told to move to a speed this line cannot take is out of reach.
  if (!setupLogging(args) || !speedUsable(args.baudrate) || !speedUsable(args.newBaudrate)) return -1;
  OpenThreadClass ot;
  if (!connectAdapter(ot, args.device, lineSpeed(args.baudrate))) return -1;
  finallizeStepStatus("Openning port", "OK");
  if (!ot.test()) {
    kvoConsoleWrite("\t\tGeneric Ble adapter\n");
    logGenericFirmware(args.device, "uart");
    return -1;
  }
  const auto speed = static_cast<std::uint32_t>(args.newBaudrate);
  if (!ot.uart(speed)) {
    kvoConsoleWrite("UART fail\n");
    return -1;
  }
  ot.softReset();
  ot.disconnect();
  finallizeStepStatus("Close port", "OK");
  if (!connectAdapter(ot, args.device, lineSpeed(args.newBaudrate))) {
    kvoConsoleWrite("UART fail\n");
    return -1;
  }
  finallizeStepStatus("Openning port", "OK");
  kvoConsoleWrite("Uart ok\n");
  ot.disconnect();
  finallizeStepStatus("Close port", "OK");
  return 0;
}

}  // namespace kvo

// update, bootloader and se: one flow, the differences between the three kept as data.
#include <chrono>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/run_adapter.hpp"
#include "cli/report.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"
#include "common/kvo_bridge/log_text.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {
namespace {

constexpr double RECONNECT_WAIT_S = 30.0;
constexpr double RECONNECT_PAUSE_S = 0.1;
constexpr const char* SPINNER[] = {"*  ", " * ", "  *", " * "};

struct UpgradeKind {
  ImageCommand command;               // also the sub-command's name and what its file holds
  std::uint32_t BoardInfo::*version;  // the compared version entry
  const char* versionLine;            // followed by the version as 8 upper-case hex digits
  bool softResetFirst;                // restart the adapter right after connecting
  bool explainTimeout;                // the explanatory line after TIMEOUT
  const char* versionKind;            // the version's name in structured reports
};

constexpr UpgradeKind UPDATE{ImageCommand::Update, &BoardInfo::sdk_version, "\t\tAPP VERSION: \t\t", false, true,
                             "application"};
constexpr UpgradeKind BOOTLOADER{ImageCommand::Bootloader, &BoardInfo::bootloader_version,
                                 "\t\tBOOTLOADER VERSION: \t\t", true, false, "bootloader"};
constexpr UpgradeKind SE{ImageCommand::Se, &BoardInfo::se_version, "\t\tSE VERSION: \t\t", true, false,
                         "secure-element"};

// bootloader takes a firmware package; update and se a raw image.
bool takesPackage(const UpgradeKind& kind) { return kind.command == ImageCommand::Bootloader; }

void printVersion(Reporter& reporter, const UpgradeKind& kind, const BoardInfo& info, const char* when) {
  const std::uint32_t version = info.*kind.version;
  reporter.record(fmt::format("{}{:08X}\n", kind.versionLine, version),
                  {{"event", "version"}, {"when", when}, {"kind", kind.versionKind}, {"version", version},
                   {"version_text", func_argparse_update_version_int_to_str(version)}});
}

enum class WaitOutcome { Answered, TimedOut, Interrupted };

// The user stopped the upgrade: the record says how far it got; the port is closed and the
// status is the shell's one for an interrupt.
int stopInterrupted(const Run& run, OpenThreadClass& ot, const char* where) {
  if (where != nullptr) kvoLogCritical("{} {}", run.stop.cause(), where);
  ot.disconnect();
  return run.stop.exitStatus();
}

// Calls connect on the still-open connection until the restarted adapter answers its reset. An
// adapter with a native USB interface leaves the bus while it installs and may come back under
// another device name: a line that fails counts as a failed attempt, and each later attempt opens
// the name the user gave again (an alias resolved anew) until the wait runs out.
WaitOutcome waitForAdapter(Run& run, OpenThreadClass& ot, const Args& args) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const int speed = lineSpeed(args.baudrate);
  Reporter& reporter = run.reporter;
  reporter.stepPending("Waiting for update");
  // A reset in the wait is asked again at the next attempt: a stop need not wait for its answer.
  InterruptibleWaits interruptible(run);
  bool answered = false;
  bool lineFailed = false;
  for (std::size_t frame = 0; Clock::now() - start < std::chrono::duration<double>(RECONNECT_WAIT_S); ++frame) {
    if (run.stop.stopRequested()) {
      reporter.endLine();
      return WaitOutcome::Interrupted;
    }
    reporter.stepPending("Waiting for update", fmt::format("Waiting for update[{}]", SPINNER[frame % 4]));
    try {
      if (lineFailed) {
        bool opened = false;
        {
          // Still away, most of the time: the failures of these opens are no news.
          KvoLogQuiet quiet;
          opened = ot.reopen(args.device, speed);
        }
        if (opened) {
          lineFailed = false;
          kvoLogInfo("Opened {} again while waiting for the adapter", bridge::portNameForLog(args.device));
        }
      }
      if (!lineFailed) answered = ot.connect(args.device, speed);
    } catch (const KVOSerialPortException& e) {
      kvoLogInfo("The line of {} failed while waiting for the adapter ({}); it is opened again at the next attempt",
                 bridge::portNameForLog(args.device), e.what());
      lineFailed = true;
    }
    if (answered) break;
    sleepUnlessInterrupted(run.stop, RECONNECT_PAUSE_S);
  }
  reporter.endLine();
  return answered ? WaitOutcome::Answered : WaitOutcome::TimedOut;
}

// The adapter's board information before the upgrade, its version line printed; nothing after
// the flow's own record (a stop, generic firmware, an unreadable record), with status set.
std::optional<BoardInfo> boardBefore(const Run& run, const UpgradeKind& kind, const Args& args, OpenThreadClass& ot,
                                     int& status) {
  status = -1;
  if (!connectAdapter(run.reporter, ot, args.device, lineSpeed(args.baudrate))) {
    if (run.stop.stopRequested()) status = stopInterrupted(run, ot, "while connecting");
    return std::nullopt;
  }
  if (kind.softResetFirst) ot.softReset();
  if (run.stop.stopRequested()) {
    status = stopInterrupted(run, ot, "before the image transfer; nothing was written");
    return std::nullopt;
  }
  run.reporter.stepFinished("Openning port", "OK");
  const auto before = ot.getBoardInfo();
  if (run.stop.stopRequested()) {
    status = stopInterrupted(run, ot, "before the image transfer; nothing was written");
    return std::nullopt;
  }
  if (!before) {
    if (!ot.test()) {
      logGenericFirmware(args.device, commandName(kind.command));
    } else {
      run.reporter.outcome("failed", "the adapter's board information could not be read; nothing was written");
    }
    return std::nullopt;
  }
  printVersion(run.reporter, kind, *before, "before");
  return before;
}

// Asks the adapter to install the image at address. False after the failure's record when the
// request itself failed (the wait would tell nothing).
bool requestInstall(const UpgradeKind& kind, OpenThreadClass& ot, const BoardInfo& before, std::uint32_t address) {
  switch (kind.command) {
    case ImageCommand::Update:
      if (before.image_base_min && before.image_base_max) {
        ot.update(address);  // the wait below tells whether the adapter installed
      } else if (!ot.softReset()) {
        // Without the restart notice the adapter did not take the staged image.
        kvoLogCritical("Soft update reset - fail");
        return false;
      }
      return true;
    case ImageCommand::Bootloader:
      if (!ot.bootloader(address)) {
        kvoLogCritical("Update bootloader - fail");
        return false;
      }
      return true;
    case ImageCommand::Se:
      ot.se(address);
      return true;
  }
  return false;
}

// After the install request: waits for the adapter and compares its version with oldVersion.
int confirmInstall(Run& run, const UpgradeKind& kind, OpenThreadClass& ot, const Args& args, std::uint32_t oldVersion) {
  // The flow waits for the adapter whatever the trigger's answer; a refusal is the reason if it
  // then does not come back upgraded.
  const auto refusal = ot.installRefusal();
  const auto becauseOfRefusal = [&](std::string reason) {
    if (!refusal) return reason;
    return fmt::format("the adapter refused the install request (LAST_STATUS {}); {}", *refusal, reason);
  };
  Reporter& reporter = run.reporter;
  reporter.stepFinished("Soft update reset", "OK");

  switch (waitForAdapter(run, ot, args)) {
    case WaitOutcome::Answered:
      break;
    case WaitOutcome::Interrupted:
      return stopInterrupted(run, ot, "while waiting for the adapter; the install was requested but not confirmed");
    case WaitOutcome::TimedOut:
      reporter.stepFinished("", "TIMEOUT");
      reporter.outcome("timeout", becauseOfRefusal("the adapter did not answer within 30 s of the install request"));
      if (kind.explainTimeout) {
        reporter.record(
            "The device is not responding, if this happened during the transition to another firmware, this is "
            "normal, continue using it in another utility.\n",
            nullptr);
      }
      return 0;
  }

  const auto after = ot.getBoardInfo();
  if (!after) {
    reporter.outcome("failed", "the adapter's board information could not be read after the install");
    return -1;
  }
  printVersion(reporter, kind, *after, "after");
  if (oldVersion >= (*after).*kind.version) {
    reporter.stepFinished("", "NOT UPDATE");
    reporter.outcome("not-updated", becauseOfRefusal("the adapter runs the same or an older version after the install"));
    return -1;
  }
  reporter.stepFinished("UPDATE", "OK");
  if (!ot.disconnect()) return -1;
  reporter.stepFinished("Close port", "OK");
  return 0;
}

int runUpgrade(Run& run, const UpgradeKind& kind, Args args) {
  args.filename = makeAbsolute(args.filename);
  if (!setupLogging(run.reporter, args) || !speedUsable(args.baudrate)) return -1;
  // A raw image without a byte would install nothing; a package's decoder refuses an empty file.
  if (!takesPackage(kind) && emptyImageFile(args.filename)) return -1;
  // Ctrl-C stops the flow at the next step or chunk and closes the port; a second one ends the
  // process at once.
  InterruptScope interrupt;
  RunAdapter adapter(run);
  OpenThreadClass& ot = adapter.ot();
  int status = -1;
  const auto before = boardBefore(run, kind, args, ot, status);
  if (!before) return status;

  const PlanInputs inputs = planInputs(kind.command, adapterReport(*before), std::nullopt, args.force);
  const auto address = ot.loadFileFunc(args.filename, inputs);
  // The transfer logged the interrupt itself.
  if (!address) return run.stop.stopRequested() ? stopInterrupted(run, ot, nullptr) : -1;
  if (run.stop.stopRequested()) return stopInterrupted(run, ot, "after the image transfer; no install was requested");
  if (!requestInstall(kind, ot, *before, *address)) return -1;
  return confirmInstall(run, kind, ot, args, (*before).*kind.version);
}

}  // namespace

int updateFunc(Run& run, const Args& args) { return runUpgrade(run, UPDATE, args); }
int bootloaderFunc(Run& run, const Args& args) { return runUpgrade(run, BOOTLOADER, args); }
int seFunc(Run& run, const Args& args) { return runUpgrade(run, SE, args); }

}  // namespace kvo

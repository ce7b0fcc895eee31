// update, bootloader and se: one flow, the differences between the three kept as data.
#include <chrono>

#include <nlohmann/json.hpp>

#include "cli/commands.hpp"
#include "cli/report.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"
#include "common/kvo_serialport/bridge_text.hpp"
#include "open_thread/open_thread.hpp"

namespace kvo {
namespace {

// Where the image goes when the adapter's window is not used.
constexpr std::int64_t FALLBACK_IMAGE_ADDRESS = 491520;  // 0x78000
// update places its image at the fallback address under an older bootloader.
constexpr std::uint32_t BOOTLOADER_WINDOW_THRESHOLD = 33751043;  // 0x02030003
constexpr double RECONNECT_WAIT_S = 30.0;
constexpr double RECONNECT_PAUSE_S = 0.1;
constexpr const char* SPINNER[] = {"*  ", " * ", "  *", " * "};

enum class Trigger { Update, Bootloader, Se };

struct UpgradeKind {
  std::uint32_t BoardInfo::*version;  // the compared version entry
  const char* versionLine;            // followed by the version as 8 upper-case hex digits
  bool softResetFirst;                // restart the adapter right after connecting
  bool boot;                          // the file is a firmware package
  bool bootloaderThreshold;           // window only from bootloader 0x02030003 on
  Trigger trigger;
  bool explainTimeout;                // the explanatory line after TIMEOUT
  const char* name;                   // the sub-command
  const char* versionKind;            // the version's name in structured reports
};

constexpr UpgradeKind UPDATE{&BoardInfo::sdk_version, "\t\tAPP VERSION: \t\t", false, false, true,
                             Trigger::Update, true, "update", "application"};
constexpr UpgradeKind BOOTLOADER{&BoardInfo::bootloader_version, "\t\tBOOTLOADER VERSION: \t\t", true, true,
                                 false, Trigger::Bootloader, false, "bootloader", "bootloader"};
constexpr UpgradeKind SE{&BoardInfo::se_version, "\t\tSE VERSION: \t\t", true, false, false, Trigger::Se,
                         false, "se", "secure-element"};

bool hasWindow(const BoardInfo& info) { return info.image_base_min && info.image_base_max; }

void printVersion(const UpgradeKind& kind, const BoardInfo& info, const char* when) {
  const std::uint32_t version = info.*kind.version;
  kvoReporter().record(fmt::format("{}{:08X}\n", kind.versionLine, version),
                       {{"event", "version"}, {"when", when}, {"kind", kind.versionKind}, {"version", version},
                        {"version_text", func_argparse_update_version_int_to_str(version)}});
}

enum class WaitOutcome { Answered, TimedOut, Interrupted };

// The user stopped the upgrade: the record says how far it got; the port is closed and the
// status is the shell's one for an interrupt.
int stopInterrupted(OpenThreadClass& ot, const char* where) {
  if (where != nullptr) kvoLogCritical("{} {}", InterruptScope::cause(), where);
  ot.disconnect();
  return InterruptScope::exitStatus();
}

// Calls connect on the still-open connection until the restarted adapter answers its reset. An
// adapter with a native USB interface leaves the bus while it installs and may come back under
// another device name: a line that fails counts as a failed attempt, and each later attempt opens
// the name the user gave again (an alias resolved anew) until the wait runs out.
WaitOutcome waitForAdapter(OpenThreadClass& ot, const Args& args) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const int speed = lineSpeed(args.baudrate);
  Reporter& reporter = kvoReporter();
  reporter.stepPending("Waiting for update");
  // A reset in the wait is asked again at the next attempt: a stop need not wait for its answer.
  InterruptibleWaits interruptible;
  bool answered = false;
  bool lineFailed = false;
  for (std::size_t frame = 0; Clock::now() - start < std::chrono::duration<double>(RECONNECT_WAIT_S); ++frame) {
    if (InterruptScope::interrupted()) {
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
    sleepUnlessInterrupted(RECONNECT_PAUSE_S);
  }
  reporter.endLine();
  return answered ? WaitOutcome::Answered : WaitOutcome::TimedOut;
}

int runUpgrade(const UpgradeKind& kind, Args args) {
  args.filename = makeAbsolute(args.filename);
  if (!setupLogging(args) || !speedUsable(args.baudrate)) return -1;
  // A raw image without a byte would install nothing; a package's decoder refuses an empty file.
  if (!kind.boot && emptyImageFile(args.filename)) return -1;
  // Ctrl-C stops the flow at the next step or chunk and closes the port; a second one ends the
  // process at once.
  InterruptScope interrupt;
  OpenThreadClass ot;
  if (!connectAdapter(ot, args.device, lineSpeed(args.baudrate))) {
    return InterruptScope::interrupted() ? stopInterrupted(ot, "while connecting") : -1;
  }
  if (kind.softResetFirst) ot.softReset();
  if (InterruptScope::interrupted()) return stopInterrupted(ot, "before the image transfer; nothing was written");
  Reporter& reporter = kvoReporter();
  reporter.stepFinished("Openning port", "OK");

  const auto before = ot.getBoardInfo();
  if (InterruptScope::interrupted()) return stopInterrupted(ot, "before the image transfer; nothing was written");
  if (!before) {
    if (!ot.test()) {
      logGenericFirmware(args.device, kind.name);
    } else {
      reporter.outcome("failed", "the adapter's board information could not be read; nothing was written");
    }
    return -1;
  }
  const std::uint32_t oldVersion = (*before).*kind.version;
  printVersion(kind, *before, "before");

  const bool window = hasWindow(*before) && before->page_size &&
                      (!kind.bootloaderThreshold || before->bootloader_version >= BOOTLOADER_WINDOW_THRESHOLD);
  std::optional<std::int64_t> lo, hi, page;
  if (window) {
    lo = *before->image_base_min;
    hi = *before->image_base_max;
    page = *before->page_size;
  }
  const auto address = ot.loadFileFunc(args.filename, FALLBACK_IMAGE_ADDRESS, lo, hi, page, kind.boot);
  // The transfer logged the interrupt itself.
  if (!address) return InterruptScope::interrupted() ? stopInterrupted(ot, nullptr) : -1;
  if (InterruptScope::interrupted()) return stopInterrupted(ot, "after the image transfer; no install was requested");

  switch (kind.trigger) {
    case Trigger::Update:
      if (hasWindow(*before)) {
        ot.update(*address);  // the wait below tells whether the adapter installed
      } else if (!ot.softReset()) {
        // Without the restart notice the adapter did not take the staged image.
        kvoLogCritical("Soft update reset - fail");
        return -1;
      }
      break;
    case Trigger::Bootloader:
      if (!ot.bootloader(*address)) {
        kvoLogCritical("Update bootloader - fail");
        return -1;
      }
      break;
    case Trigger::Se:
      ot.se(*address);
      break;
  }
  // The flow waits for the adapter whatever the trigger's answer; a refusal is the reason if it
  // then does not come back upgraded.
  const auto refusal = ot.installRefusal();
  const auto becauseOfRefusal = [&](std::string reason) {
    if (!refusal) return reason;
    return fmt::format("the adapter refused the install request (LAST_STATUS {}); {}", *refusal, reason);
  };
  reporter.stepFinished("Soft update reset", "OK");

  switch (waitForAdapter(ot, args)) {
    case WaitOutcome::Answered:
      break;
    case WaitOutcome::Interrupted:
      return stopInterrupted(ot, "while waiting for the adapter; the install was requested but not confirmed");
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
  printVersion(kind, *after, "after");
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

}  // namespace

int updateFunc(const Args& args) { return runUpgrade(UPDATE, args); }
int bootloaderFunc(const Args& args) { return runUpgrade(BOOTLOADER, args); }
int seFunc(const Args& args) { return runUpgrade(SE, args); }

}  // namespace kvo

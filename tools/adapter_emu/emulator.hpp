// The adapter emulator: an adapter model behind a pseudo-terminal. The tool opens the slave device
// as it would open a real adapter; the emulator speaks on the master side, hands Spinel requests to
// the adapter model and Serial API bytes to the radio test's side, and sends their answers through
// the faults of its plan.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "adapter_model.hpp"
#include "command_line.hpp"
#include "common/kvo_platform/pseudo_terminal.hpp"
#include "open_thread/hdlc.hpp"
#include "sapi_model.hpp"

namespace kvo::emu {

// Faults of the line and of the device around the model: what the emulator does to the answers the
// model gives, and when the adapter disappears. The model knows nothing of them.
struct FaultPlan {
  using Clock = std::chrono::steady_clock;
  int delayMs = 0;        // pause before every answer
  bool wireTime = false;  // answer only after both frames' time on a real line (10 bits a byte)
  bool badFcs = false;    // every answer frame fails its FCS check
  Bytes strayBytes;       // sent before every answer frame
  int vanishAfter = 0;    // n > 0: the adapter disappears (the emulator ends) after n requests

  // The bytes that go on the line for one encoded answer frame.
  Bytes spoil(Bytes frame) const;
  // When the answer (answerBytes on the line) to a request (its payload) received at received may
  // go out, at speed bit/s.
  Clock::time_point due(Clock::time_point received, ByteView request, std::size_t answerBytes, int speed) const;
};

// Command line of the emulator. Gives the configuration, or an exit status with the text to show
// (help on the standard output, errors on the standard error stream).
struct EmuOptions {
  AdapterConfig adapter;
  FaultPlan faults;
  std::optional<std::string> linkPath;    // symbolic link to the pseudo-terminal's device
  SapiConfig sapi;                        // the radio test's Serial API side
  std::optional<std::string> requestLog;  // file that gets one line per received request
};
using EmuParse = tools::ParsedCommandLine<EmuOptions>;
EmuParse parseEmuOptions(const std::vector<std::string>& args);

// One emulated adapter, from its first pseudo-terminal to its end. Failures are written to the
// standard error stream ("kvo_adapter_emu: openpty: ...") and end in an exit status.
class Emulator {
 public:
  using Clock = std::chrono::steady_clock;
  // stop: set by the stop signals' handler, and by the emulator itself when the adapter is gone
  // for good; every wait of the emulator ends soon after it is set.
  Emulator(EmuOptions options, volatile std::sig_atomic_t& stop);
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Opens the pseudo-terminal at the configured speed and points the --link at it. 0, or the exit
  // status: 2 for a speed no line can be set to ("unsupported speed"), 1 for any other failure.
  int open();
  // Writes the device's name as the first line of the standard output, then serves the tool until
  // a stop signal, the end of a watched standard input, the adapter's disappearance or a failure.
  // Dumps the flash (--flash-dump) and removes the link at the end. The exit status: 0, or 1 after
  // a failure.
  int run();

  // Bytes the tool sent while the adapter speaks Spinel: each request frame is answered in turn. A
  // request that makes the adapter leave the bus (reenumerate) or start its radio test ends the
  // Spinel part; the test's Serial API side takes what follows.
  void onSpinelBytes(ByteView bytes);
  // Bytes the tool sent while the radio test has the line: the Serial API side's answers go out.
  void onSapiBytes(ByteView bytes);
  // The adapter leaves the bus and comes back as a new device when its restart is over: a new
  // pseudo-terminal is taken before the old one goes (so its name differs), the link is removed
  // while the adapter is away, then re-pointed, and the new name printed. False when no new
  // pseudo-terminal can be had: the emulator then ends with status 1.
  bool reenumerate();

 private:
  bool stopping() const { return _stop != 0; }
  void onLineBytes(ByteView bytes);
  bool answer(const Bytes& request);
  void sendUnasked();
  bool streamBacklogFull() const;
  void awayFor(int ms);
  bool watchedInputClosed(bool ready);
  void send(ByteView bytes);

  EmuOptions _options;
  volatile std::sig_atomic_t& _stop;
  const bool _verbose;
  const bool _watchStdin;
  std::optional<platform::PseudoTerminal> _pty;
  AdapterModel _model;
  HdlcDecoder _decoder;
  RequestLog _requestLog;
  SerialApiModel _sapi;
  int _requests = 0;  // Spinel requests answered or not, for --vanish-after
  Clock::time_point _nextStreamed = Clock::now();
  // With wire timing, until when the line is watched without sleeping after an answer: the next
  // request of a transfer comes within a fraction of a millisecond, and a wake-up from sleep would
  // count against the tool.
  Clock::time_point _watchUntil{};
  int _exitCode = 0;
};

}  // namespace kvo::emu

#include "emulator.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "common/kvo_platform.hpp"
#include "common/kvo_platform/serial_line.hpp"
#include "common/kvo_platform/standard_input.hpp"

namespace kvo::emu {
namespace {

using Clock = std::chrono::steady_clock;

// A frame as OpenThread's co-processor sends it: besides the flag and the escape byte it also
// escapes XON (0x11), XOFF (0x13) and 0xF8, which the tool's framer must take as any escaped byte.
kvo::Bytes openThreadFrame(kvo::ByteView payload) {
  static constexpr std::uint8_t ALSO_ESCAPED[] = {0x11, 0x13, 0xF8};
  return kvo::hdlcEncode(payload, ALSO_ESCAPED);
}

// A frame that fails its FCS check: one data byte flipped, chosen so that the flip makes neither a
// flag nor an escape and the frame keeps its length.
kvo::Bytes damaged(kvo::Bytes frame) {
  const auto special = [](std::uint8_t b) { return b == 0x7E || b == 0x7D; };
  for (std::size_t i = 1; i + 1 < frame.size(); ++i) {
    if (!special(frame[i]) && !special(static_cast<std::uint8_t>(frame[i] ^ 0x01))) {
      frame[i] ^= 0x01;
      break;
    }
  }
  return frame;
}

// Sleeps, then spins for the last stretch: a timer wake-up can come late by far more than the
// wire time of a short frame, which would count against the tool in the transfer benchmark. The
// spin gives way to any other thread that is ready: a real adapter takes no processor time from
// the host, and on a machine with two cores a plain spin held one of them from the tool and the
// serial bridge, so that every thread hand-over of a remote exchange waited for it.
void waitUntil(Clock::time_point due) {
  constexpr auto SPIN = std::chrono::microseconds(300);
  if (due - Clock::now() > SPIN) std::this_thread::sleep_until(due - SPIN);
  while (Clock::now() < due) std::this_thread::yield();
}

// How long the line is watched without sleeping after an answer, with wire timing.
constexpr auto WATCH_AFTER_ANSWER = std::chrono::milliseconds(2);

// The steady stream of an adapter left in receive mode: one received frame every 10 ms, while no
// more than 1 KiB waits unread on the tool's side, so that the emulator never blocks on a line
// nobody reads and a tool that opens it finds a backlog of some dozens of frames.
constexpr auto STREAM_INTERVAL = std::chrono::milliseconds(10);
constexpr int STREAM_BACKLOG = 1024;

// The step that failed and the system's reason, as perror words it.
void report(const char* step, const std::string& reason) {
  std::fprintf(stderr, "kvo_adapter_emu: %s: %s\n", step, reason.c_str());
}
void report(const char* step, int errorNumber) { report(step, platform::errorText(errorNumber)); }

// Points the link at the device; false, with the failure reported, when it cannot.
bool pointLink(const std::string& link, const std::string& device) {
  std::error_code error;
  std::filesystem::create_symlink(device, link, error);
  if (error) report("symlink", error.message());
  return !error;
}

void removeLink(const std::string& link) {
  std::error_code ignored;  // a link that is not there is no failure
  std::filesystem::remove(link, ignored);
}

}  // namespace

Bytes FaultPlan::spoil(Bytes frame) const {
  if (badFcs) frame = damaged(std::move(frame));
  if (!strayBytes.empty()) frame.insert(frame.begin(), strayBytes.begin(), strayBytes.end());
  return frame;
}

Clock::time_point FaultPlan::due(Clock::time_point received, ByteView request, std::size_t answerBytes,
                                 int speed) const {
  auto due = received + std::chrono::milliseconds(delayMs);
  if (wireTime) {
    // Both frames' time on a real line at 10 bit-times a byte.
    const double bits = 10.0 * static_cast<double>(hdlcEncode(request).size() + answerBytes);
    due += std::chrono::microseconds(static_cast<long>(bits * 1e6 / speed));
  }
  return due;
}

Emulator::Emulator(EmuOptions options, volatile std::sig_atomic_t& stop)
    : _options(std::move(options)),
      _stop(stop),
      _verbose(_options.adapter.verbose),
      _watchStdin(platform::standardInputCanClose()),
      _model(_options.adapter),
      _requestLog(_options.requestLog),
      _sapi(_options.sapi, _options.adapter.kavora && !_options.adapter.silent, _requestLog, _verbose) {}

int Emulator::open() {
  const int speed = _options.adapter.baudrate;
  int error = EINVAL;
  // Only a speed a local line can be set to (the platform's table), the one the tool checks its own against.
  if (platform::speedSupported(speed)) _pty = platform::PseudoTerminal::open(speed, error);
  if (!_pty && error == EINVAL) {
    std::cerr << "kvo_adapter_emu: error: unsupported speed " << speed << "\n";
    return 2;
  }
  if (!_pty) {
    report("openpty", error);
    return 1;
  }
  if (_options.linkPath) {
    removeLink(*_options.linkPath);
    if (!pointLink(*_options.linkPath, _pty->name())) return 1;
  }
  return 0;
}

int Emulator::run() {
  std::cout << _pty->name() << std::endl;
  _nextStreamed = Clock::now();
  while (!stopping()) {
    // Sleeps on the line until a request comes or something unasked is due, with wire timing too:
    // an answer's exact time is kept by waitUntil, which spins only for the last stretch, and the
    // line is watched without sleeping only for a moment after an answer (_watchUntil). An idle
    // adapter takes no processor time from the host, as a real one takes none.
    const int maxWaitMs = _model.streaming() ? static_cast<int>(STREAM_INTERVAL.count()) : 500;
    const bool watching = Clock::now() < _watchUntil;
    const int waitMs = watching ? 0 : _sapi.waitMs(Clock::now(), maxWaitMs);
    const auto ready = _pty->wait(waitMs, true, _watchStdin);
    using Readiness = platform::PseudoTerminal::Readiness;
    if (ready.outcome == Readiness::TIMED_OUT && watching) std::this_thread::yield();
    if (ready.outcome == Readiness::INTERRUPTED) continue;
    if (ready.outcome == Readiness::FAILED) {
      report("poll", ready.error);
      _exitCode = 1;
      break;
    }
    if (watchedInputClosed(ready.input)) break;
    sendUnasked();
    if (!ready.line) continue;
    std::uint8_t buf[4096];
    if (const std::size_t got = _pty->read(buf, sizeof buf); got > 0) onLineBytes(ByteView(buf, got));
  }
  if (_options.adapter.flashDump) _model.flash().dump(*_options.adapter.flashDump);
  if (_options.linkPath) removeLink(*_options.linkPath);
  _pty.reset();
  return _exitCode;
}

// True when the watched standard input has something to read (ready) and it is its end.
bool Emulator::watchedInputClosed(bool ready) {
  return _watchStdin && ready && platform::standardInputEnded();
}

// What the adapter sends unasked: the radio test's reception reports and the frames an adapter in
// receive mode hears, each on its own time.
void Emulator::sendUnasked() {
  send(_sapi.poll(Clock::now()));
  if (_model.streaming() && Clock::now() >= _nextStreamed && !streamBacklogFull()) {
    _nextStreamed = Clock::now() + STREAM_INTERVAL;
    send(openThreadFrame(_model.receivedFrameNotice()));
  }
}

bool Emulator::streamBacklogFull() const {
  const auto unread = _pty->unreadBytes();
  return !unread || *unread >= STREAM_BACKLOG;
}

void Emulator::send(ByteView bytes) { _pty->write(bytes); }

void Emulator::onLineBytes(ByteView bytes) {
  // A real adapter only makes sense of bytes sent at its own speed.
  if (const auto speed = _pty->speed(); speed && *speed != _model.baudrate()) {
    if (_verbose) std::fprintf(stderr, "emu: %zu bytes at a foreign speed ignored\n", bytes.size());
    _decoder.reset();
    return;
  }
  if (_sapi.link(Clock::now()) != SerialApiModel::Link::Spinel) return onSapiBytes(bytes);
  onSpinelBytes(bytes);
}

void Emulator::onSapiBytes(ByteView bytes) { send(_sapi.receive(bytes, Clock::now())); }

void Emulator::onSpinelBytes(ByteView bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (_decoder.push(bytes[i]) != HdlcDecoder::Event::Frame) continue;
    const Bytes frame = _decoder.takeFrame();
    const bool answered = answer(frame);
    if (_options.faults.vanishAfter > 0 && ++_requests >= _options.faults.vanishAfter) _stop = 1;
    if (_model.vanished()) _stop = 1;
    if (_model.takeLeaveBus()) {
      if (!reenumerate()) _stop = 1;
      return;
    }
    if (answered) _sapi.afterSpinelRequest(frame, Clock::now());
    if (_sapi.link(Clock::now()) != SerialApiModel::Link::Spinel) {
      // The adapter restarted into its radio test: the rest is no Spinel.
      _decoder.reset();
      return onSapiBytes(bytes.subspan(i + 1));
    }
  }
}

// Answers one Spinel request, each answer at the time the plan gives it; true when the model
// answered at all.
bool Emulator::answer(const Bytes& request) {
  if (_verbose) std::fprintf(stderr, "emu: <<%s\n", splitHexBuff(request).c_str());
  const auto received = Clock::now();
  _requestLog.record("spinel", request);
  const auto answers = _model.handle(request);
  for (const auto& answer : answers) {
    const Bytes encoded = _options.faults.spoil(openThreadFrame(answer));
    waitUntil(_options.faults.due(received, request, encoded.size(), _model.baudrate()));
    if (_verbose) std::fprintf(stderr, "emu: >>%s\n", splitHexBuff(answer).c_str());
    send(encoded);
  }
  if (_options.faults.wireTime && !answers.empty()) _watchUntil = Clock::now() + WATCH_AFTER_ANSWER;
  return !answers.empty();
}

bool Emulator::reenumerate() {
  int error = 0;
  auto next = platform::PseudoTerminal::open(_options.adapter.baudrate, error);
  if (!next) {
    report("openpty", error);
    _exitCode = 1;
    return false;
  }
  _pty = std::move(next);
  if (_options.linkPath) removeLink(*_options.linkPath);
  _decoder.reset();
  awayFor(_options.adapter.restartDelayMs);
  if (_options.linkPath) pointLink(*_options.linkPath, _pty->name());
  std::cout << _pty->name() << std::endl;
  return true;
}

// Waits up to ms, ending early when a stop signal comes or a watched standard input closes.
void Emulator::awayFor(int ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!stopping()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return;
    if (watchedInputClosed(_pty->wait(static_cast<int>(left.count()), false, _watchStdin).input)) _stop = 1;
  }
}

}  // namespace kvo::emu

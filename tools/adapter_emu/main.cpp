// kvo_adapter_emu: an adapter model behind a pseudo-terminal. The tool opens the slave device as
// it would open a real adapter; the emulator speaks on the master side.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include "adapter_model.hpp"
#include "open_thread/hdlc.hpp"

namespace {

volatile sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

speed_t speedConstant(int baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    default: return B0;
  }
}

// Stdin is watched only when it can close (a pipe, a socket or a terminal): /dev/null or a file
// would end the emulator at once.
bool stdinCanClose() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
}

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

bool writeAll(int fd, const kvo::Bytes& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Sleeps, then spins for the last stretch: a timer wake-up can come late by far more than the
// wire time of a short frame, which would count against the tool in the transfer benchmark. The
// spin gives way to any other thread that is ready: a real adapter takes no processor time from
// the host, and on a machine with two cores a plain spin held one of them from the tool and the
// serial bridge, so that every thread hand-over of a remote exchange waited for it.
void waitUntil(std::chrono::steady_clock::time_point due) {
  constexpr auto SPIN = std::chrono::microseconds(300);
  if (due - std::chrono::steady_clock::now() > SPIN) std::this_thread::sleep_until(due - SPIN);
  while (std::chrono::steady_clock::now() < due) std::this_thread::yield();
}

// A pseudo-terminal pair with its slave in raw mode at the adapter's speed; false when none can be
// had. The emulator keeps the slave open itself, so the master never sees a hang-up between two
// runs of the tool, and reads the speed the tool set.
bool openAdapterPty(int baudrate, int& master, int& slave, char (&name)[256]) {
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return false;
  termios tio{};
  tcgetattr(slave, &tio);
  cfmakeraw(&tio);
  cfsetispeed(&tio, speedConstant(baudrate));
  cfsetospeed(&tio, speedConstant(baudrate));
  tcsetattr(slave, TCSANOW, &tio);
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  return true;
}

// The steady stream of an adapter left in receive mode: one received frame every 10 ms, while no
// more than 1 KiB waits unread on the tool's side, so that the emulator never blocks on a line
// nobody reads and a tool that opens it finds a backlog of some dozens of frames.
constexpr auto STREAM_INTERVAL = std::chrono::milliseconds(10);
constexpr int STREAM_BACKLOG = 1024;

bool streamBacklogFull(int slave) {
  int waiting = 0;
  return ::ioctl(slave, FIONREAD, &waiting) != 0 || waiting >= STREAM_BACKLOG;
}

// Waits up to ms, ending early when a stop signal comes or a watched standard input closes.
void awayFor(int ms, bool watchStdin) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!g_stop) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd in{STDIN_FILENO, POLLIN, 0};
    if (::poll(&in, watchStdin ? 1 : 0, static_cast<int>(left.count())) > 0) {
      char sink[256];
      if (::read(STDIN_FILENO, sink, sizeof sink) <= 0) g_stop = 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kvo;
  const auto parsed = emu::parseEmuOptions(std::vector<std::string>(argv + 1, argv + argc));
  std::cout << parsed.out;
  std::cerr << parsed.err;
  if (!parsed.options) return parsed.exitCode;
  const emu::EmuOptions& opts = *parsed.options;
  if (speedConstant(opts.adapter.baudrate) == B0) {
    std::cerr << "kvo_adapter_emu: error: unsupported speed " << opts.adapter.baudrate << "\n";
    return 2;
  }

  int master = -1, slave = -1;
  char name[256] = {};
  if (!openAdapterPty(opts.adapter.baudrate, master, slave, name)) {
    std::perror("kvo_adapter_emu: openpty");
    return 1;
  }

  if (opts.linkPath) {
    ::unlink(opts.linkPath->c_str());
    if (::symlink(name, opts.linkPath->c_str()) != 0) {
      std::perror("kvo_adapter_emu: symlink");
      return 1;
    }
  }
  // Handlers first: whoever reads the device line may signal at once.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  std::cout << name << std::endl;

  emu::AdapterModel model(opts.adapter);
  HdlcDecoder decoder;
  const bool watchStdin = stdinCanClose();
  const bool verbose = opts.adapter.verbose;
  const emu::RequestLog requestLog(opts.requestLog);
  emu::SerialApiModel sapi(opts.sapi, opts.adapter.kavora && !opts.adapter.silent, requestLog, verbose);
  using SteadyClock = std::chrono::steady_clock;
  int exitCode = 0;
  int requests = 0;
  auto nextStreamed = SteadyClock::now();

  while (!g_stop) {
    pollfd fds[2] = {{master, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // With wire timing the emulator spins instead of sleeping in poll, so that its own wake-up
    // latency does not count against the tool; as in waitUntil, the spin gives way to others.
    const int maxWaitMs = model.streaming() ? static_cast<int>(STREAM_INTERVAL.count()) : 500;
    const int n = ::poll(fds, watchStdin ? 2 : 1, opts.adapter.wireTime ? 0 : sapi.waitMs(SteadyClock::now(), maxWaitMs));
    if (n == 0 && opts.adapter.wireTime) std::this_thread::yield();
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("kvo_adapter_emu: poll");
      exitCode = 1;
      break;
    }
    if (watchStdin && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      char sink[256];
      if (::read(STDIN_FILENO, sink, sizeof sink) <= 0) break;  // stdin closed
    }
    // The radio test's reception reports come on their own time, and so do the frames an adapter
    // in receive mode hears.
    writeAll(master, sapi.poll(SteadyClock::now()));
    if (model.streaming() && SteadyClock::now() >= nextStreamed && !streamBacklogFull(slave)) {
      nextStreamed = SteadyClock::now() + STREAM_INTERVAL;
      writeAll(master, openThreadFrame(model.receivedFrameNotice()));
    }
    if (!(fds[0].revents & POLLIN)) continue;
    std::uint8_t buf[4096];
    const ssize_t got = ::read(master, buf, sizeof buf);
    if (got <= 0) continue;
    // A real adapter only makes sense of bytes sent at its own speed.
    termios now{};
    if (tcgetattr(slave, &now) == 0 && cfgetospeed(&now) != speedConstant(model.baudrate())) {
      if (verbose) std::fprintf(stderr, "emu: %zd bytes at a foreign speed ignored\n", got);
      decoder.reset();
      continue;
    }
    if (sapi.link(SteadyClock::now()) != emu::SerialApiModel::Link::Spinel) {
      writeAll(master, sapi.receive(ByteView(buf, static_cast<std::size_t>(got)), SteadyClock::now()));
      continue;
    }
    for (ssize_t i = 0; i < got; ++i) {
      const auto frame = decoder.feed(buf[i]);
      if (!frame) continue;
      if (verbose) std::fprintf(stderr, "emu: <<%s\n", splitHexBuff(*frame).c_str());
      const auto received = std::chrono::steady_clock::now();
      requestLog.record("spinel", *frame);
      const auto answers = model.handle(*frame);
      for (const auto& answer : answers) {
        Bytes encoded = openThreadFrame(answer);
        if (opts.adapter.badFcs) encoded = damaged(std::move(encoded));
        if (!opts.adapter.strayBytes.empty()) encoded.insert(encoded.begin(), opts.adapter.strayBytes.begin(), opts.adapter.strayBytes.end());
        auto due = received + std::chrono::milliseconds(opts.adapter.delayMs);
        if (opts.adapter.wireTime) {
          // Both frames' time on a real line at 10 bit-times a byte.
          const double bits = 10.0 * static_cast<double>(hdlcEncode(*frame).size() + encoded.size());
          due += std::chrono::microseconds(static_cast<long>(bits * 1e6 / model.baudrate()));
        }
        waitUntil(due);
        if (verbose) std::fprintf(stderr, "emu: >>%s\n", splitHexBuff(answer).c_str());
        writeAll(master, encoded);
      }
      if (opts.adapter.vanishAfter > 0 && ++requests >= opts.adapter.vanishAfter) g_stop = 1;
      if (model.vanished()) g_stop = 1;
      if (model.takeLeaveBus()) {
        // Re-enumeration: the new device is taken before the old one goes, so its name differs.
        int newMaster = -1, newSlave = -1;
        char newName[256] = {};
        if (!openAdapterPty(opts.adapter.baudrate, newMaster, newSlave, newName)) {
          std::perror("kvo_adapter_emu: openpty");
          exitCode = 1;
          g_stop = 1;
          break;
        }
        ::close(slave);
        ::close(master);
        master = newMaster;
        slave = newSlave;
        std::memcpy(name, newName, sizeof name);
        if (opts.linkPath) ::unlink(opts.linkPath->c_str());
        decoder.reset();
        awayFor(opts.adapter.restartDelayMs, watchStdin);
        if (opts.linkPath && ::symlink(name, opts.linkPath->c_str()) != 0) std::perror("kvo_adapter_emu: symlink");
        std::cout << name << std::endl;
        break;
      }
      if (!answers.empty()) sapi.afterSpinelRequest(*frame, SteadyClock::now());
      if (sapi.link(SteadyClock::now()) != emu::SerialApiModel::Link::Spinel) {
        // The adapter restarted into its radio test: the rest is no Spinel.
        decoder.reset();
        const auto rest = static_cast<std::size_t>(got - i - 1);
        writeAll(master, sapi.receive(ByteView(buf + i + 1, rest), SteadyClock::now()));
        break;
      }
    }
  }
  if (opts.adapter.flashDump) model.flash().dump(*opts.adapter.flashDump);
  if (opts.linkPath) ::unlink(opts.linkPath->c_str());
  ::close(slave);
  ::close(master);
  return exitCode;
}

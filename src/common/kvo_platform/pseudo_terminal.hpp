// A pseudo-terminal pair, for a program that plays a serial device (the adapter emulator): another
// program opens the slave's device as it would open a real serial line, and the owner speaks on the
// master side. Like kvo_platform.hpp this header includes no system header; the definitions, system
// calls only, live in kvo_platform/posix/pseudo_terminal.cpp. POSIX systems only: on Windows
// (kvo_platform/windows/pseudo_terminal.cpp) no pair can be had.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace kvo::platform {

class PseudoTerminal {
 public:
  // Opens a pair with the slave in raw mode at speed bit/s (a speed the local line can be set to:
  // the line set-up sets it the same way); both descriptors are closed on exec. The owner keeps the
  // slave open itself, so that the master never sees a hang-up between two programs that open the
  // device one after the other, and so that it can read the speed they set. Nothing when no pair
  // can be had; errorNumber then holds the system's error number (EINVAL: a speed the system names
  // no setting for).
  static std::optional<PseudoTerminal> open(std::int64_t speed, int& errorNumber);

  PseudoTerminal(PseudoTerminal&& other) noexcept;
  PseudoTerminal& operator=(PseudoTerminal&& other) noexcept;
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;
  // Closes both sides: whoever has the device open sees a hang-up.
  ~PseudoTerminal();

  // The slave's device ("/dev/pts/3").
  const std::string& name() const { return _name; }
  // The master's descriptor.
  int master() const { return _master; }

  // What a wait saw: bytes on the master side (line), the standard input readable or at its end
  // (input), nothing before the time ran out, a signal, or a failure (the system's error number).
  struct Readiness {
    enum Outcome { READY, TIMED_OUT, INTERRUPTED, FAILED } outcome = TIMED_OUT;
    bool line = false;
    bool input = false;
    int error = 0;
  };
  // Waits up to ms (0: only looks) for what is asked: bytes on the master side (line) and the
  // standard input (input). Asked for neither, it waits out ms unless a signal comes.
  Readiness wait(int ms, bool line, bool input) const;
  // Reads what waits on the master side into into; 0 when nothing could be read.
  std::size_t read(std::uint8_t* into, std::size_t size) const;
  // Writes all of bytes on the master side (platform::writeAllTo); 0, or the system's error number.
  int write(std::span<const std::uint8_t> bytes) const;
  // The output speed in bit/s the slave's settings hold now (the speed whoever opened the device set);
  // nothing when the settings cannot be read or hold a speed the system names no number for.
  std::optional<std::int64_t> speed() const;
  // Bytes written on the master side that nobody has read from the device yet; nothing when the
  // system cannot tell.
  std::optional<int> unreadBytes() const;

 private:
  PseudoTerminal(int master, int slave, std::string name) : _master(master), _slave(slave), _name(std::move(name)) {}
  void close();

  int _master = -1;
  int _slave = -1;
  std::string _name;
};

}  // namespace kvo::platform

// A pseudo-terminal pair, for a program that plays a serial device (the adapter emulator): another
// program opens the slave's device as it would open a real serial line, and the owner speaks on the
// master side. Like kvo_platform.hpp this header includes no system header; the definitions, system
// calls only, live in kvo_platform/posix/pseudo_terminal.cpp. POSIX systems only: no Windows
// program links it.
#pragma once

#include <cstdint>
#include <optional>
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
  // The master's descriptor, for the owner's poll, read and write.
  int master() const { return _master; }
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

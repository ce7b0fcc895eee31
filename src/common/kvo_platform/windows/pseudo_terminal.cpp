// Windows has no pseudo-terminals the emulator could stand behind: no pair can be had.
#include <cerrno>
#include <utility>

#include "common/kvo_platform/pseudo_terminal.hpp"

namespace kvo::platform {

// The first argument is ignored; the caller gets an empty optional, with the reason in
// errorNumber.
std::optional<PseudoTerminal> PseudoTerminal::open(std::int64_t, int& errorNumber) {
  errorNumber = ENOSYS;
  return std::nullopt;
}

// The source is left with -1 in both numbers, so two objects never hold the same pair.
PseudoTerminal::PseudoTerminal(PseudoTerminal&& other) noexcept
    : _master(std::exchange(other._master, -1)),
      _slave(std::exchange(other._slave, -1)),
      _name(std::move(other._name)) {}

// Self-assignment keeps the numbers, since exchange hands back the old value before it is stored
// again.
PseudoTerminal& PseudoTerminal::operator=(PseudoTerminal&& other) noexcept {
  _master = std::exchange(other._master, -1);
  _slave = std::exchange(other._slave, -1);
  _name = std::move(other._name);
  return *this;
}

PseudoTerminal::~PseudoTerminal() = default;

void PseudoTerminal::close() {}

std::optional<std::int64_t> PseudoTerminal::speed() const { return std::nullopt; }
std::optional<int> PseudoTerminal::unreadBytes() const { return std::nullopt; }

// Returns at once without waiting, as a failure and not as a time-out.
PseudoTerminal::Readiness PseudoTerminal::wait(int, bool, bool) const {
  return {PseudoTerminal::Readiness::FAILED, false, false, ENOSYS};
}

// The buffer stays untouched.
std::size_t PseudoTerminal::read(std::uint8_t*, std::size_t) const { return 0; }

// The error number is the return value itself; errno is not set.
int PseudoTerminal::write(std::span<const std::uint8_t>) const { return ENOSYS; }

}  // namespace kvo::platform

// Entry of kvo_open_thread: parse the command line, run one handler, map failures to exit statuses.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_serialport.hpp"

namespace {

void writeAll(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// A failure nothing below caught: one CRITICAL record, one line on stderr, exit status 255.
// Allocates nothing that could throw out of the catch block that calls it.
int unhandled(const char* kind, const char* what) noexcept {
  try {
    kvo::kvoConsoleEndLine();
    kvo::kvoLogCritical("{}: {}", kind, what);
  } catch (...) {
  }
  std::fprintf(stderr, "kvo_open_thread: %s: %s\n", kind, what);
  std::fflush(stderr);
  return 255;
}

int Main(int argc, char** argv) {
  // A closed pipe on the console or the log must end in a failed write, not in a signal.
  std::signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = kvo::parseArgs(arguments);
  if (const auto* outcome = std::get_if<kvo::ParseOutcome>(&parsed)) {
    writeAll(stdout, outcome->out);
    writeAll(stderr, outcome->err);
    return outcome->exitCode;
  }
  // -1 of a handler is 255 to the shell, as a POSIX exit status keeps 8 bits.
  return kvo::runCommand(std::get<kvo::Args>(parsed)) & 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const kvo::KVOSerialPortException& e) {
    // The line failed in the middle of an exchange (the adapter was unplugged, say).
    return unhandled("Port failure", e.what());
  } catch (const std::exception& e) {
    return unhandled("Unhandled failure", e.what());
  } catch (...) {
    return unhandled("Unhandled failure", "unknown exception");
  }
}

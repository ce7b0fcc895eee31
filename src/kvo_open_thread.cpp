// Entry of kvo_open_thread: parse the command line, run one handler, map failures to exit statuses.
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_platform.hpp"
#include "common/kvo_serialport.hpp"

namespace {

// False when the text could not be written whole.
bool writeAll(std::FILE* stream, const std::string& text) {
  if (text.empty()) return true;
  const bool written = std::fwrite(text.data(), 1, text.size(), stream) == text.size();
  return std::fflush(stream) == 0 && written;
}

// The output of a run that could not be written (a full disk, an I/O error) fails the run: a
// script must not take a report it never got for a success.
int outputFailed(int error) {
  std::fprintf(stderr, "kvo_open_thread: cannot write the standard output: %s\n", std::strerror(error));
  std::fflush(stderr);
  return 255;
}

// A failure nothing below caught: one CRITICAL record, one line on stderr, exit status 255.
// Allocates nothing that could throw out of the catch block that calls it.
// detail, when there is one, names the device and the reason on the last line.
int unhandled(kvo::Session& session, const char* kind, const char* what, const char* detail = "") noexcept {
  try {
    kvo::kvoConsoleEndLine();
    kvo::kvoLogCritical("{}: {}", kind, what);
  } catch (...) {
  }
  if (*detail != '\0') {
    std::fprintf(stderr, "kvo_open_thread: %s: %s (%s)\n", kind, what, detail);
  } else {
    std::fprintf(stderr, "kvo_open_thread: %s: %s\n", kind, what);
  }
  std::fflush(stderr);
  try {
    session.finish(255);
  } catch (...) {
  }
  return 255;
}

int Main(kvo::Session& session, int argc, char** argv) {
  // A closed pipe on the console or the log must end in a failed write, not in a signal; the
  // output goes out byte for byte.
  kvo::platform::prepareConsole();
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = kvo::parseArgs(arguments);
  if (const auto* outcome = std::get_if<kvo::ParseOutcome>(&parsed)) {
    if (kvo::wantsJson(arguments)) {
      // The help or version text goes into an event; a usage error's text stays on stderr.
      kvo::reportParseEnd(*outcome, arguments);
      writeAll(stderr, outcome->err);
      if (const int error = kvo::kvoConsoleFailure()) return outputFailed(error);
      return outcome->exitCode;
    }
    errno = 0;
    const bool written = writeAll(stdout, outcome->out);
    const int error = errno != 0 ? errno : EIO;
    writeAll(stderr, outcome->err);
    return written ? outcome->exitCode : outputFailed(error);
  }
  // -1 of a handler is 255 to the shell, as a POSIX exit status keeps 8 bits.
  const int status = kvo::runCommand(session, std::get<kvo::Args>(parsed)) & 0xFF;
  session.finish(status);
  if (const int error = kvo::kvoConsoleFailure()) return outputFailed(error);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // The run ends at the stop signals (while a flow captures them).
  kvo::Session session(kvo::signalStopSource());
  try {
    return Main(session, argc, argv);
  } catch (const kvo::KVOSerialPortException& e) {
    // The line failed in the middle of an exchange (the adapter was unplugged, say).
    return unhandled(session, "Port failure", e.what(), e.detail().c_str());
  } catch (const std::exception& e) {
    return unhandled(session, "Unhandled failure", e.what());
  } catch (...) {
    return unhandled(session, "Unhandled failure", "unknown exception");
  }
}

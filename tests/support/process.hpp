// Child processes for end-to-end tests: run a program with a deadline and collect its output;
// keep the adapter emulator running beside a test.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kvo::test {

struct ProcResult {
  int status = -1;          // exit status, or 128 + signal number
  bool timedOut = false;    // killed at the deadline
  bool signaled = false;    // ended by a signal rather than an exit
  bool coreDumped = false;  // ... and left a core dump
  bool leftovers = false;   // a process of its group outlived it
  std::string out, err;
};

// Runs argv[0] with the arguments, in a process group of its own; kills it when the deadline
// passes.
ProcResult runProcess(const std::vector<std::string>& argv,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20));

// A started child, leader of its own process group, whose standard input is a pipe held open by the test; its first output line is
// read with a deadline.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // First line of the standard output (without its line end), or nothing by the deadline.
  std::optional<std::string> firstLine(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Sends a signal; waits for the end with a deadline; gives the status (128 + signal if killed).
  std::optional<int> stop(int signal, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Closes the child's standard input; waits for the end.
  std::optional<int> closeStdin(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // True once the standard output so far holds text; false at the deadline or the output's end.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // The same for the standard error stream (a server's log).
  bool waitForError(const std::string& text, std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // True once done holds for the standard error stream so far; false at the deadline or its end.
  bool waitForErrorWhere(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Everything the child wrote on its standard output so far (after it ended: all of it).
  std::string outText();
  // Everything the child wrote on its standard error stream so far (after it ended: all of it).
  std::string errText();
  int pid() const { return _pid; }
  // After the end: whether a signal ended it, and whether a process of its group outlived it.
  bool signaled() const { return _signaled; }
  bool leftovers() const;

 private:
  std::optional<int> waitEnd(std::chrono::milliseconds deadline);
  int _pid = -1;
  int _in = -1, _out = -1, _err = -1, _pidfd = -1;
  std::string _outBuf, _errBuf;
  std::optional<int> _status;
  bool _signaled = false;
};

// The emulator on a pseudo-terminal, stopped at the end of the test.
class PtyAdapter {
 public:
  explicit PtyAdapter(std::vector<std::string> options = {});
  const std::string& device() const { return _device; }
  ChildProcess& process() { return _child; }

 private:
  ChildProcess _child;
  std::string _device;
};

// Paths of the built programs.
// The programs under test; the environment variables KVO_TOOL_PATH, KVO_EMU_PATH and
// KVO_BRIDGE_PATH name other builds of them, for a benchmark that compares two builds.
std::string programPath(const char* variable, const char* built);
std::string toolPath();
std::string emulatorPath();

// Runs the tool with the arguments.
ProcResult runTool(const std::vector<std::string>& args,
                   std::chrono::milliseconds deadline = std::chrono::seconds(20));

}  // namespace kvo::test

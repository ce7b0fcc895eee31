/*
 * Starts programs in process groups of their own and talks to them over three pipes. runProcess
 * gives the child no input, collects both output streams until they end or the deadline passes,
 * then reaps it. ChildProcess keeps its child running beside the test; its waits append to two
 * buffers that are not emptied, so each looks at everything received so far. Reaping stores the
 * status, and from then on stop no longer signals the pid.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace kvo::test {
namespace {

using Clock = std::chrono::steady_clock;

// True while a process of the group led by pid (ended and reaped) is still alive.
bool groupAlive(int pid) { return ::kill(-pid, 0) == 0 || errno == EPERM; }

// Exit status 3 gives 3; death by SIGKILL (9) gives 128 + 9 = 137. A program may itself exit with
// 137, so callers record WIFSIGNALED separately.
int decodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Reads what is available on fd into buf; false on end of file.
bool drain(int fd, std::string& buf) {
  char chunk[4096];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n > 0) {
    buf.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // Zero bytes means end of file and ends the stream for the caller, as does a real read error; an
  // empty non-blocking pipe or an interrupted read counts as still open.
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

int spawn(const std::vector<std::string>& argv, int& in, int& out, int& err) {
  int pin[2], pout[2], perr[2];
  if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC) || pipe2(perr, O_CLOEXEC)) {
    throw std::runtime_error("pipe");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves the copies at 0, 1 and 2 without close-on-exec, while the original pipe ends
  // vanish at exec. Otherwise the child would inherit the write end of its own standard input and
  // never see end of file there.
  posix_spawn_file_actions_adddup2(&fa, pin[0], 0);
  posix_spawn_file_actions_adddup2(&fa, pout[1], 1);
  posix_spawn_file_actions_adddup2(&fa, perr[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // A group of its own: whatever the child leaves behind can be found by the group.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the group id equal the child's pid, which lets groupAlive and runProcess address
  // the group as -pid.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pin[0]);
  ::close(pout[1]);
  ::close(perr[1]);
  // The parent has closed the child's pipe ends by now: a write end still open here would keep out
  // and err from reaching end of file.
  if (rc != 0) throw std::runtime_error("posix_spawn " + argv[0]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  fcntl(out, F_SETFL, O_NONBLOCK);
  fcntl(err, F_SETFL, O_NONBLOCK);
  return pid;
}

}  // namespace

ProcResult runProcess(const std::vector<std::string>& argv, std::chrono::milliseconds deadline) {
  int in, out, err;
  const int pid = spawn(argv, in, out, err);
  ::close(in);
  ProcResult r;
  const auto end = Clock::now() + deadline;
  bool outOpen = true, errOpen = true;
  // The end of both streams, not the child's exit, ends this loop, so a descendant that still
  // holds a write end keeps it going until the deadline.
  while (outOpen || errOpen) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      r.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll skips a negative descriptor and leaves its revents at 0; a finished stream would
    // otherwise report a hang-up on every round and make the loop spin.
    pollfd fds[2] = {{outOpen ? out : -1, POLLIN, 0}, {errOpen ? err : -1, POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (outOpen && fds[0].revents) outOpen = drain(out, r.out);
    if (errOpen && fds[1].revents) errOpen = drain(err, r.err);
  }
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  ::close(out);
  ::close(err);
  r.status = decodeStatus(raw);
  r.signaled = WIFSIGNALED(raw);
  r.coreDumped = WIFSIGNALED(raw) && WCOREDUMP(raw);
  // Asked after waitpid, because an unreaped leader still counts as a member of its group.
  r.leftovers = groupAlive(pid);
  if (r.leftovers) ::kill(-pid, SIGKILL);
  return r;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv) {
  _pid = spawn(argv, _in, _out, _err);
  _pidfd = static_cast<int>(::syscall(SYS_pidfd_open, _pid, 0));
}

ChildProcess::~ChildProcess() {
  if (!_status) stop(SIGKILL, std::chrono::seconds(5));
  for (int fd : {_in, _out, _err, _pidfd}) {
    if (fd >= 0) ::close(fd);
  }
}

std::optional<std::string> ChildProcess::firstLine(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (true) {
    const auto nl = _outBuf.find('\n');
    // The line stays in the buffer, so a repeated call returns the same one and outText still
    // includes it.
    if (nl != std::string::npos) return _outBuf.substr(0, nl);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd fd{_out, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) > 0 && !drain(_out, _outBuf)) return std::nullopt;
  }
}

bool ChildProcess::waitForOutput(const std::string& text, std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  while (_outBuf.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || _out < 0) return false;
    pollfd fd{_out, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) > 0 && !drain(_out, _outBuf)) return false;
  }
  return true;
}

bool ChildProcess::waitForError(const std::string& text, std::chrono::milliseconds deadline) {
  return waitForErrorWhere([&](const std::string& log) { return log.find(text) != std::string::npos; }, deadline);
}

bool ChildProcess::waitForErrorWhere(const std::function<bool(const std::string&)>& done,
                                     std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  // Tested before the clock, so a condition the collected log already meets succeeds even with a
  // zero deadline.
  while (!done(_errBuf)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || _err < 0) return false;
    pollfd fd{_err, POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(left.count())) > 0 && !drain(_err, _errBuf)) return false;
  }
  return true;
}

std::string ChildProcess::outText() {
  while (_out >= 0) {
    pollfd fd{_out, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || !drain(_out, _outBuf)) break;
  }
  return _outBuf;
}

std::string ChildProcess::errText() {
  while (_err >= 0) {
    pollfd fd{_err, POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || !drain(_err, _errBuf)) break;
  }
  return _errBuf;
}

std::optional<int> ChildProcess::waitEnd(std::chrono::milliseconds deadline) {
  if (_status) return _status;
  const auto end = Clock::now() + deadline;
  while (Clock::now() < end) {
    int raw = 0;
    const int r = ::waitpid(_pid, &raw, WNOHANG);
    if (r == _pid) {
      _status = decodeStatus(raw);
      _signaled = WIFSIGNALED(raw);
      return _status;
    }
    // The process descriptor becomes readable when the child ends.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // The timeout is at least 1 ms: a remainder of 0.4 ms is truncated to 0, and poll would then
    // return at once and make this a busy loop.
    pollfd fd{_pidfd, POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(std::max<long>(1, left.count())));
    errText();
    outText();
  }
  return std::nullopt;
}

std::optional<int> ChildProcess::stop(int sig, std::chrono::milliseconds deadline) {
  if (_status) return _status;
  ::kill(_pid, sig);
  auto r = waitEnd(deadline);
  if (!r) {
    ::kill(_pid, SIGKILL);
    r = waitEnd(std::chrono::seconds(5));
    // Tells the caller that sig did not end the child in time, even if waitEnd has now stored 137,
    // which a later call returns.
    return std::nullopt;
  }
  return r;
}

bool ChildProcess::leftovers() const { return _status && groupAlive(_pid); }

std::optional<int> ChildProcess::closeStdin(std::chrono::milliseconds deadline) {
  if (_in >= 0) {
    ::close(_in);
    // Keeps a second call and the destructor from closing a descriptor number that may be in use
    // again.
    _in = -1;
  }
  return waitEnd(deadline);
}

PtyAdapter::PtyAdapter(std::vector<std::string> options)
    : _child([&] {
        options.insert(options.begin(), emulatorPath());
        return options;
      }()) {
  const auto line = _child.firstLine();
  // _child is fully constructed here, so the throw runs its destructor, which kills an emulator
  // not yet reaped.
  if (!line) throw std::runtime_error("the emulator did not report its device: " + _child.errText());
  _device = *line;
}

// A benchmark may be pointed at another build of a program, to compare two builds.
std::string programPath(const char* variable, const char* built) {
  const char* given = std::getenv(variable);
  // A variable set to an empty string counts as unset.
  return given && *given ? given : built;
}

std::string toolPath() { return programPath("KVO_TOOL_PATH", KVO_TOOL_PATH); }
std::string emulatorPath() { return programPath("KVO_EMU_PATH", KVO_EMU_PATH); }

ProcResult runTool(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  std::vector<std::string> argv{toolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProcess(argv, deadline);
}

}  // namespace kvo::test

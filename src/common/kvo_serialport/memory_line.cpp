// In-memory line over a shared MemoryLineState: a scripted peer for unit tests. Each kind of call
// is counted, and the n-th call of a kind can be made to fail, so every failure path of the
// layers above is reachable without a device.

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "common/kvo_serialport.hpp"

namespace kvo {
namespace {

// Holds no line data of its own: bytes, counters, callbacks and the open flag live in the shared
// state, so a test can inspect them or feed input from another thread. Access to them here is
// under the state's mutex.
class MemoryLine final : public SerialLine {
 public:
  MemoryLine(std::shared_ptr<MemoryLineState> state, bool checkSpeed)
      : _state(std::move(state)), _checkSpeed(checkSpeed) {}

  void open() override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    // Counted before the other checks, so a refused open also uses up a number.
    failIfDue(++_state->openCalls, _state->failOpenAt);
    if (_state->opened) throw std::runtime_error("line is already open");
    if (_checkSpeed && _state->baudrate <= 0) {
      throw std::invalid_argument("unsupported speed " + std::to_string(_state->baudrate));
    }
    _state->opened = true;
  }

  bool close() override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    ++_state->closeCalls;
    const bool fail = _state->closeCalls == _state->failCloseAt;
    // Cleared before the injected failure is thrown, so a failed close still leaves the line
    // closed and it can be opened again.
    _state->opened = false;
    if (fail) throw std::runtime_error("injected failure");
    return true;
  }

  bool isOpen() const override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    return _state->opened;
  }

  Bytes read(std::size_t n, double timeoutSeconds, const StopSource&) override {
    std::unique_lock<std::mutex> lock(_state->mutex);
    failIfDue(++_state->readCalls, _state->failReadAt);
    requireOpen();
    // Runs with the mutex held, unlike onWrite: the callback must change the state it is given
    // directly, since locking the mutex again would deadlock.
    if (_state->input.empty() && _state->onEmptyRead) _state->onEmptyRead(*_state);
    if (_state->input.empty() && _state->waitOnEmpty && timeoutSeconds > 0) {
      // The wait releases the mutex so that another thread can add input. The first byte ends it,
      // not the full n.
      _state->inputArrived.wait_for(lock, std::chrono::duration<double>(timeoutSeconds),
                                    [this] { return !_state->input.empty(); });
    }
    // Gives what is there: with n = 8 and 3 bytes queued it returns 3, with n = 2 it returns 2 and
    // leaves 1 for the next read. A time-out gives an empty result.
    const auto take = static_cast<std::ptrdiff_t>(std::min(n, _state->input.size()));
    Bytes out(_state->input.begin(), _state->input.begin() + take);
    _state->input.erase(_state->input.begin(), _state->input.begin() + take);
    return out;
  }

  bool write(ByteView data) override {
    std::function<void(MemoryLineState&, ByteView)> onWrite;
    {
      std::lock_guard<std::mutex> lock(_state->mutex);
      failIfDue(++_state->writeCalls, _state->failWriteAt);
      requireOpen();
      _state->written.insert(_state->written.end(), data.begin(), data.end());
      onWrite = _state->onWrite;
    }
    // Called without the mutex: the peer may push its answer or lock the state itself.
    if (onWrite) onWrite(*_state, data);
    return true;
  }

  std::size_t bytesWaiting() override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    failIfDue(++_state->waitingCalls, _state->failWaitingAt);
    requireOpen();
    return _state->input.size();
  }

  // Nothing to wait for: write has already stored its bytes when it returns.
  void drain() override {}

  void setBaudrate(int baudrate) override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    // Stored before the check, so a refused speed stays recorded and the next open refuses it too.
    // A closed line accepts it silently.
    _state->baudrate = baudrate;
    if (_checkSpeed && _state->opened && baudrate <= 0) {
      throw std::invalid_argument("unsupported speed " + std::to_string(baudrate));
    }
  }

  void setEvenParity(bool even) override {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->evenParity = even;
  }

 private:
  static void failIfDue(int call, int failAt) {
    if (call == failAt) throw std::runtime_error("injected failure");
  }

  // The caller must already hold the mutex; it is not taken here.
  void requireOpen() const {
    if (!_state->opened) throw std::runtime_error("line is not open");
  }

  std::shared_ptr<MemoryLineState> _state;
  bool _checkSpeed;  // made with settings: refuse a speed no device has, as a real line does
};

}  // namespace

std::unique_ptr<SerialLine> makeMemoryLine(std::shared_ptr<MemoryLineState> state) {
  return std::make_unique<MemoryLine>(std::move(state), false);
}

std::unique_ptr<SerialLine> makeMemoryLine(std::shared_ptr<MemoryLineState> state,
                                           const LineSettings& settings) {
  {
    // The lock's scope ends before the state is moved into the line below.
    std::lock_guard<std::mutex> lock(state->mutex);
    state->baudrate = settings.baudrate;
    state->evenParity = settings.evenParity;
    state->dtr = settings.dtr;
  }
  return std::make_unique<MemoryLine>(std::move(state), true);
}

}  // namespace kvo

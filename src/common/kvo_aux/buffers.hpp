// The locked first-in first-out queue shared by a caller's thread and a worker, and the event loop
// a blocking call runs an exchange on when it is given none.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace kvo {

// A first-in first-out queue shared by the caller's thread and the worker of a remote port. Its
// one lock is held for one operation at a time and never across a wait, so both threads use the
// same operations; a push wakes a blocking take at once.
template <typename T>
class LockedQueue {
 public:
  // Appends the items at the end, in order (kvoAsyncPushToBuff, kvoSyncPushToBuff).
  void push(std::vector<T> items) {
    {
      std::lock_guard guard(_mutex);
      for (auto& item : items) _items.push_back(std::move(item));
    }
    _changed.notify_all();
  }

  // The number of items (kvoAsyncBuffSize, kvoSyncBuffSize).
  std::size_t size() {
    std::lock_guard guard(_mutex);
    return _items.size();
  }

  // Removes every item (kvoAsyncClearBuff, kvoSyncClearBuff).
  void clear() {
    std::lock_guard guard(_mutex);
    _items.clear();
  }

  // The first n items, or nothing (and nothing removed) when fewer are there; never waits
  // (kvoAsyncPopFromBuff).
  std::optional<std::vector<T>> tryPop(std::size_t n = 1) {
    std::lock_guard guard(_mutex);
    return takeLocked(n);
  }

  // Takes n items, all or nothing, waiting up to timeout seconds for them to be there; at least
  // one test is made, also with a timeout of 0 (kvoSyncPopFromBuff). Gives up early once giveUp()
  // is true (tested under the lock after the queue, so items pushed before the condition arose are
  // still taken); whoever makes giveUp() true calls wakeWaiters.
  std::optional<std::vector<T>> pop(std::size_t n = 1, double timeout = 2.0,
                                    const std::function<bool()>& giveUp = {}) {
    using Clock = std::chrono::steady_clock;
    const auto wait = std::chrono::duration<double>(timeout > 0 ? timeout : 0.0);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
    std::unique_lock guard(_mutex);
    while (true) {
      if (auto items = takeLocked(n)) return items;
      if (giveUp && giveUp()) return std::nullopt;
      // One last look after the deadline: a push may have come with it.
      if (_changed.wait_until(guard, deadline) == std::cv_status::timeout) return takeLocked(n);
    }
  }

  // Wakes every blocking take so it tests its giveUp condition again.
  void wakeWaiters() {
    // Taking the mutex orders the waker's change before a waiter's next test.
    { std::lock_guard guard(_mutex); }
    _changed.notify_all();
  }

 private:
  std::optional<std::vector<T>> takeLocked(std::size_t n) {
    if (_items.size() < n) return std::nullopt;
    const auto end = _items.begin() + static_cast<std::ptrdiff_t>(n);
    std::vector<T> items(std::make_move_iterator(_items.begin()), std::make_move_iterator(end));
    _items.erase(_items.begin(), end);
    return items;
  }

  std::mutex _mutex;
  std::condition_variable _changed;  // notified after every push, and by wakeWaiters
  std::deque<T> _items;
};

// The calling thread's event loop, for a blocking call that runs an asynchronous exchange and was
// given no loop of its own. A thread without one gets a new loop, kept for the thread's life, and
// an ERROR record "*** (Thread:<thread>) New event loop:<loop>".
boost::asio::io_context& kvoSyncEventLoop();

}  // namespace kvo

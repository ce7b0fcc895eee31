// Locked buffers between the caller's thread and a remote port's worker, and the per-thread
// event loop. A blocking take sleeps on the lock's condition variable, so it wakes when a push
// brings its items instead of polling for them.
#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "common/kvo_aux.hpp"

namespace kvo {
namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
std::optional<std::vector<T>> takeLocked(KvoBuff<T>& buff, std::size_t n) {
  if (buff.size() < n) return std::nullopt;
  const auto end = buff.begin() + static_cast<std::ptrdiff_t>(n);
  std::vector<T> items(std::make_move_iterator(buff.begin()), std::make_move_iterator(end));
  buff.erase(buff.begin(), end);
  return items;
}

thread_local boost::asio::io_context* t_loop = nullptr;
thread_local std::unique_ptr<boost::asio::io_context> t_ownLoop;

}  // namespace

template <typename T>
void kvoAsyncPushToBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::vector<T> items) {
  {
    std::lock_guard guard(lock.mutex);
    for (auto& item : items) buff.push_back(std::move(item));
  }
  lock.changed.notify_all();
}

template <typename T>
std::size_t kvoAsyncBuffSize(KvoBuffLock& lock, KvoBuff<T>& buff) {
  std::lock_guard guard(lock.mutex);
  return buff.size();
}

template <typename T>
void kvoAsyncClearBuff(KvoBuffLock& lock, KvoBuff<T>& buff) {
  std::lock_guard guard(lock.mutex);
  buff.clear();
}

template <typename T>
std::optional<std::vector<T>> kvoAsyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n) {
  std::lock_guard guard(lock.mutex);
  return takeLocked(buff, n);
}

template <typename T>
void kvoSyncPushToBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::vector<T> items) {
  kvoAsyncPushToBuff(lock, buff, std::move(items));
}

template <typename T>
std::size_t kvoSyncBuffSize(KvoBuffLock& lock, KvoBuff<T>& buff) {
  return kvoAsyncBuffSize(lock, buff);
}

template <typename T>
void kvoSyncClearBuff(KvoBuffLock& lock, KvoBuff<T>& buff) {
  kvoAsyncClearBuff(lock, buff);
}

template <typename T>
std::optional<std::vector<T>> kvoSyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n,
                                                 double timeout, const std::function<bool()>& giveUp) {
  const auto wait = std::chrono::duration<double>(timeout > 0 ? timeout : 0.0);
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(wait);
  std::unique_lock guard(lock.mutex);
  while (true) {
    if (auto items = takeLocked(buff, n)) return items;
    if (giveUp && giveUp()) return std::nullopt;
    if (lock.changed.wait_until(guard, deadline) == std::cv_status::timeout) {
      // One last look: a push may have come with the deadline.
      return takeLocked(buff, n);
    }
  }
}

template <typename T>
std::optional<std::vector<T>> kvoSyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n,
                                                 double timeout) {
  return kvoSyncPopFromBuff(lock, buff, n, timeout, std::function<bool()>());
}

void kvoWakeBuffWaiters(KvoBuffLock& lock) {
  // Taking the mutex orders the waker's change before a waiter's next test.
  { std::lock_guard guard(lock.mutex); }
  lock.changed.notify_all();
}

boost::asio::io_context& kvoSyncEventLoop() {
  if (t_loop) return *t_loop;
  t_ownLoop = std::make_unique<boost::asio::io_context>(1);
  t_loop = t_ownLoop.get();
  kvoLogError("*** (Thread:{}) New event loop:{}", kvoThreadName(), fmt::ptr(t_loop));
  return *t_loop;
}

void kvoSetThreadEventLoop(boost::asio::io_context* loop) { t_loop = loop; }

#define KVO_BUFF_INSTANTIATE(T)                                                                          \
  template void kvoAsyncPushToBuff<T>(KvoBuffLock&, KvoBuff<T>&, std::vector<T>);                        \
  template std::size_t kvoAsyncBuffSize<T>(KvoBuffLock&, KvoBuff<T>&);                                   \
  template void kvoAsyncClearBuff<T>(KvoBuffLock&, KvoBuff<T>&);                                         \
  template std::optional<std::vector<T>> kvoAsyncPopFromBuff<T>(KvoBuffLock&, KvoBuff<T>&, std::size_t);  \
  template void kvoSyncPushToBuff<T>(KvoBuffLock&, KvoBuff<T>&, std::vector<T>);                         \
  template std::size_t kvoSyncBuffSize<T>(KvoBuffLock&, KvoBuff<T>&);                                    \
  template void kvoSyncClearBuff<T>(KvoBuffLock&, KvoBuff<T>&);                                          \
  template std::optional<std::vector<T>> kvoSyncPopFromBuff<T>(KvoBuffLock&, KvoBuff<T>&, std::size_t,   \
                                                               double);                                  \
  template std::optional<std::vector<T>> kvoSyncPopFromBuff<T>(KvoBuffLock&, KvoBuff<T>&, std::size_t,   \
                                                               double, const std::function<bool()>&);

KVO_BUFF_INSTANTIATE(std::uint8_t)
KVO_BUFF_INSTANTIATE(std::string)
KVO_BUFF_INSTANTIATE(nlohmann::json)

#undef KVO_BUFF_INSTANTIATE

}  // namespace kvo

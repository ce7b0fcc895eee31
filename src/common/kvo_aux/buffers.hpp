// Locked first-in first-out buffers shared by a caller's thread and a worker, and the event loop
// a blocking call runs an exchange on.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace kvo {

// Locked buffers shared by the caller's thread and the worker of a remote port: first-in
// first-out sequences, each with a lock of its own that is held for one operation at a time and
// never across a wait. A push wakes a blocking take at once.
//
// Item types: std::uint8_t (input bytes), std::string (request texts) and nlohmann::json (decoded
// responses); the functions are instantiated for these in kvo_aux/buffers.cpp.

struct KvoBuffLock {
  std::mutex mutex;
  std::condition_variable changed;  // notified after every push, and by wakeBuffWaiters
};
template <typename T>
using KvoBuff = std::deque<T>;

// The forms a worker task calls: they never wait.
template <typename T>
void kvoAsyncPushToBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::vector<T> items);
template <typename T>
std::size_t kvoAsyncBuffSize(KvoBuffLock& lock, KvoBuff<T>& buff);
template <typename T>
void kvoAsyncClearBuff(KvoBuffLock& lock, KvoBuff<T>& buff);
// The first n items, or nothing (and nothing removed) when fewer are there.
template <typename T>
std::optional<std::vector<T>> kvoAsyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n = 1);

// The forms the caller's thread uses.
template <typename T>
void kvoSyncPushToBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::vector<T> items);
template <typename T>
std::size_t kvoSyncBuffSize(KvoBuffLock& lock, KvoBuff<T>& buff);
template <typename T>
void kvoSyncClearBuff(KvoBuffLock& lock, KvoBuff<T>& buff);
// Takes n items, all or nothing, waiting up to timeout seconds for them to be there; at least one
// test is made, also with a timeout of 0. The take wakes as soon as a push brings enough items.
template <typename T>
std::optional<std::vector<T>> kvoSyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n = 1,
                                                 double timeout = 2.0);
// Same, and gives up early once giveUp() is true (tested under the lock after the buffer, so items
// pushed before the condition arose are still taken). Whoever makes giveUp() true calls
// kvoWakeBuffWaiters on the lock.
template <typename T>
std::optional<std::vector<T>> kvoSyncPopFromBuff(KvoBuffLock& lock, KvoBuff<T>& buff, std::size_t n,
                                                 double timeout, const std::function<bool()>& giveUp);
// Wakes every blocking take on this lock so it tests its giveUp condition again.
void kvoWakeBuffWaiters(KvoBuffLock& lock);

// The calling thread's event loop, on which a blocking call runs an asynchronous exchange. A thread
// without one gets a new loop, kept for the thread's life, and an ERROR record
// "*** (Thread:<thread>) New event loop:<loop>".
boost::asio::io_context& kvoSyncEventLoop();
// Installs loop as the calling thread's event loop (a worker does so for its own loop); nullptr
// removes it. The thread keeps ownership elsewhere.
void kvoSetThreadEventLoop(boost::asio::io_context* loop);

}  // namespace kvo

// The calling thread's own event loop, made when a blocking exchange first needs one.
#include <memory>

#include <boost/asio/io_context.hpp>

#include "common/kvo_aux.hpp"

namespace kvo {

boost::asio::io_context& kvoSyncEventLoop() {
  thread_local std::unique_ptr<boost::asio::io_context> loop;
  if (loop) return *loop;
  loop = std::make_unique<boost::asio::io_context>(1);
  kvoLogError("*** (Thread:{}) New event loop:{}", kvoThreadName(), fmt::ptr(loop.get()));
  return *loop;
}

}  // namespace kvo

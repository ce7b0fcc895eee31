// The standard input on POSIX systems: its type from fstat(2), its end seen by read(2), and an
// Asio stream descriptor over a copy of it for a program that runs an io_context.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/kvo_platform/standard_input.hpp"

namespace kvo::platform {
namespace {

class DescriptorWatch final : public InputEndWatch {
 public:
  DescriptorWatch(boost::asio::io_context& io, int fd, std::function<void()> onEnd)
      : _input(io, fd), _onEnd(std::move(onEnd)) {
    watch();
  }

 private:
  void watch() {
    _input.async_read_some(boost::asio::buffer(_sink), [this](boost::system::error_code ec, std::size_t) {
      if (ec == boost::asio::error::operation_aborted) return;  // the watch went first
      if (ec) return _onEnd();                                  // the end of the input
      watch();
    });
  }

  boost::asio::posix::stream_descriptor _input;
  std::function<void()> _onEnd;
  char _sink[256];
};

}  // namespace

bool standardInputCanClose() {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || ::isatty(STDIN_FILENO);
}

bool standardInputEnded() {
  char sink[256];
  return ::read(STDIN_FILENO, sink, sizeof sink) <= 0;
}

std::unique_ptr<InputEndWatch> watchInputEnd(boost::asio::io_context& io, std::function<void()> onEnd) {
  if (!standardInputCanClose()) return nullptr;
  // A copy: the stream descriptor closes what it holds, and the standard input stays open.
  const int fd = ::dup(STDIN_FILENO);
  if (fd < 0) return nullptr;
  return std::make_unique<DescriptorWatch>(io, fd, std::move(onEnd));
}

}  // namespace kvo::platform

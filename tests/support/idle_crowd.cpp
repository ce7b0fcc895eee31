#include "support/idle_crowd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace kvo::test {

std::vector<std::string> loopbackSources(std::size_t count) {
  std::vector<std::string> sources;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t n = 256 + i;  // 127.0.1.0 on
    sources.push_back("127." + std::to_string(n >> 16 & 0xFF) + "." + std::to_string(n >> 8 & 0xFF) + "." +
                      std::to_string(n & 0xFF));
  }
  return sources;
}

int connectFrom(const std::string& source, const std::string& host) {
  const auto colon = host.rfind(':');
  sockaddr_in local{}, remote{};
  local.sin_family = remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host.substr(colon + 1))));
  if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) != 1 ||
      ::inet_pton(AF_INET, host.substr(0, colon).c_str(), &remote.sin_addr) != 1) {
    return -1;
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The port is chosen at connect, for this destination: many connections from one address do
  // not run out of ports at bind.
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &yes, sizeof yes);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

IdleCrowd::IdleCrowd(std::string host, std::size_t sockets, std::vector<std::string> sources, std::size_t threads)
    : _host(std::move(host)), _sources(std::move(sources)) {
  if (::pipe2(_wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  threads = std::max<std::size_t>(1, std::min(threads, sockets));
  // Back once every thread made its first connections: the crowd is at the door.
  _connected.emplace(static_cast<std::ptrdiff_t>(threads));
  for (std::size_t share = 0; share < threads; ++share) {
    const std::size_t count = (sockets - share + threads - 1) / threads;
    _threads.emplace_back([this, count, share, threads] { run(count, share, threads); });
  }
  _connected->wait();
}

IdleCrowd::~IdleCrowd() {
  ::close(_wake[1]);  // every thread sees the end of the pipe
  for (auto& thread : _threads) thread.join();
  ::close(_wake[0]);
}

void IdleCrowd::run(std::size_t count, std::size_t share, std::size_t shares) {
  // This thread's turn of the addresses: share, share + shares, ... round and round.
  std::size_t turn = share;
  const auto connect = [&] {
    const int fd = connectFrom(_sources[turn % _sources.size()], _host);
    turn += shares;
    _made += fd >= 0;
    return fd;
  };
  std::vector<int> sockets(count);
  for (int& fd : sockets) fd = connect();
  _connected->count_down();
  std::vector<pollfd> polled;
  while (true) {
    polled.assign(1, pollfd{_wake[0], POLLIN, 0});
    for (const int fd : sockets) polled.push_back(pollfd{fd, POLLIN, 0});
    // A connection that could not be made is tried again a little later.
    const bool missing = std::find(sockets.begin(), sockets.end(), -1) != sockets.end();
    if (::poll(polled.data(), polled.size(), missing ? 10 : -1) < 0 && errno != EINTR) break;
    if (polled[0].revents) break;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      int& fd = sockets[i];
      if (fd >= 0 && !polled[i + 1].revents) continue;
      if (fd >= 0) {
        char sink[256];
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // still open
        ::close(fd);
      }
      fd = connect();
    }
  }
  for (const int fd : sockets) {
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace kvo::test

// Idle connections, kept as an attacker keeps them: TCP connections to a server that send nothing,
// each made again as soon as the server ends it, from local source addresses in turn (on Linux
// every 127.x.y.z is loopback, so one machine can play a thousand peers). Threads of its own keep
// them until the crowd is destroyed, each a share of the sockets and of the addresses.
#pragma once

#include <atomic>
#include <cstddef>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kvo::test {

// count loopback addresses from 127.0.1.0 on: peers other than the 127.0.0.1 of the tests' clients.
std::vector<std::string> loopbackSources(std::size_t count);

// A TCP connection to host ("ADDR:PORT", IPv4) from the local address source; -1 when it cannot
// be made.
int connectFrom(const std::string& source, const std::string& host);

class IdleCrowd {
 public:
  // sockets connections at once to host, from sources in turn, kept by threads threads.
  IdleCrowd(std::string host, std::size_t sockets, std::vector<std::string> sources, std::size_t threads = 2);
  ~IdleCrowd();
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;
  // Connections made so far, the first ones included.
  std::size_t connections() const { return _made; }

 private:
  // One thread of shares: makes count connections, counts _connected down, then keeps them up.
  void run(std::size_t count, std::size_t share, std::size_t shares);

  const std::string _host;
  const std::vector<std::string> _sources;
  std::atomic<std::size_t> _made{0};
  std::optional<std::latch> _connected;  // the threads that have not made their first connections
  int _wake[2] = {-1, -1};               // closed when the crowd is to go
  std::vector<std::thread> _threads;
};

}  // namespace kvo::test

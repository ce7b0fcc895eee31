// kvo_secret_catcher: a listener that stands where a bridge should be and records what a client
// sends it, for the tests that make sure a bridge's access secret never reaches it.
//
//   kvo_secret_catcher [--setup-netns ADDRESS HOSTS] [--listen ADDRESS]
//
// It listens on ADDRESS (default 127.0.0.1) at a free port and prints the port on its first line.
// Each connection is told as "CONNECTION n", what arrives on it as "DATA <bytes>" lines (printable
// ASCII as it is, every other byte as \xNN), and its end as "END n": the catcher ends a
// connection at the client's end or after half a second without data. It answers nothing. It
// ends when its standard input closes, once it has told every connection made before.
//
// --setup-netns, in a network and mount namespace of its own (unshare -n -m): brings the loopback
// interface up, gives it ADDRESS as a second address, and bind-mounts HOSTS over /etc/hosts, so
// that a name can be made to resolve to an address off the loopback network.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

void say(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "kvo_secret_catcher: %s: %s\n", what.c_str(), std::strerror(errno));
  std::_Exit(1);
}

void setUpNamespace(const char* address, const char* hosts) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) fail("socket");
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) fail("SIOCGIFFLAGS lo");
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
  if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) fail("SIOCSIFFLAGS lo");
  ifreq alias{};
  std::strncpy(alias.ifr_name, "lo:1", IFNAMSIZ - 1);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address, &in.sin_addr) != 1) fail(std::string("not an IPv4 address: ") + address);
  std::memcpy(&alias.ifr_addr, &in, sizeof in);
  if (::ioctl(fd, SIOCSIFADDR, &alias) != 0) fail("SIOCSIFADDR lo:1");
  ::close(fd);
  if (::mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) fail(std::string("bind-mount ") + hosts);
}

int listenOn(const char* address) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family = AF_INET;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
    family = AF_INET6;
    v6->sin6_family = AF_INET6;
    size = sizeof *v6;
  } else {
    errno = EINVAL;
    fail(std::string("not an address: ") + address);
  }
  const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail("socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), size) != 0) fail(std::string("bind ") + address);
  if (::listen(fd, 8) != 0) fail("listen");
  sockaddr_storage bound{};
  socklen_t boundSize = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundSize);
  const unsigned port = family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                          : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  say(std::to_string(port) + "\n");
  return fd;
}

std::string escaped(const char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

// Records one connection until the client's end or half a second of silence.
void record(int fd, int number) {
  say("CONNECTION " + std::to_string(number) + "\n");
  while (true) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 500);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    say("DATA " + escaped(buffer, static_cast<std::size_t>(n)) + "\n");
  }
  ::close(fd);
  say("END " + std::to_string(number) + "\n");
}

}  // namespace

int main(int argc, char** argv) {
  const char* address = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--setup-netns" && i + 2 < argc) {
      setUpNamespace(argv[i + 1], argv[i + 2]);
      i += 2;
    } else if (option == "--listen" && i + 1 < argc) {
      address = argv[++i];
    } else {
      std::fprintf(stderr, "usage: kvo_secret_catcher [--setup-netns ADDRESS HOSTS] [--listen ADDRESS]\n");
      return 2;
    }
  }
  const int listener = listenOn(address);
  int number = 0;
  while (true) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    // Connections that wait to be accepted first: when its standard input closes, the catcher has
    // told every connection made before.
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) record(fd, ++number);
      continue;
    }
    if (fds[1].revents != 0) {
      char byte;
      if (::read(STDIN_FILENO, &byte, 1) <= 0) return 0;
    }
  }
}

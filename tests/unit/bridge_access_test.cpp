// Where a bridge's access secret may go: the transport rule, what counts as a loopback address,
// which of a bridge's own token files a listener gets, and the platform's look at who holds the
// server end of a loopback connection.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/kvo_bridge/access.hpp"
#include "common/kvo_bridge/connect.hpp"
#include "common/kvo_platform.hpp"

namespace kvo::bridge {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

// A route in words: "PLAIN", "TLS", "REFUSED pinned" ..., and its flags.
std::string describe(const Route& route) {
  std::string text = route.transport == Route::PLAIN ? "PLAIN" : route.transport == Route::TLS ? "TLS" : "REFUSED";
  switch (route.refusal) {
    case Route::PLAIN_TO_PINNED: text += " pinned"; break;
    case Route::FILE_NAMES_HOST: text += " names-host"; break;
    case Route::FILE_UNREADABLE: text += " unreadable"; break;
    case Route::NONE: break;
  }
  if (route.tlsForSecret) text += " for-secret";
  if (route.clearTextWarning) text += " clear-text";
  if (route.fileIgnoredWarning) text += " file-ignored";
  return text;
}

TEST(TransportRule, NoSecretInClearOffThisHostUnlessTheNameSaysSo) {
  constexpr auto BARE = WsScheme::Unspecified;
  constexpr auto WS = WsScheme::Plain;
  constexpr auto WSS = WsScheme::Tls;
  constexpr bool PINNED = true, SECRET = true, LOOPBACK = true;
  constexpr bool NO = false;
  using F = KnownFileState;
  struct Row {
    WsScheme scheme;
    bool pinned, secret, loopback;
    F file;
    const char* expected;
  };
  const Row rows[] = {
      // A bare name: plain text on this host or without a secret, TLS when pinned or when a secret
      // leaves the host.
      {BARE, NO, NO, LOOPBACK, F::USABLE, "PLAIN"},
      {BARE, NO, SECRET, LOOPBACK, F::USABLE, "PLAIN"},
      {BARE, NO, NO, NO, F::USABLE, "PLAIN"},
      {BARE, NO, SECRET, NO, F::USABLE, "TLS for-secret"},
      {BARE, PINNED, NO, LOOPBACK, F::USABLE, "TLS"},
      {BARE, PINNED, NO, NO, F::USABLE, "TLS"},
      {BARE, PINNED, SECRET, NO, F::USABLE, "TLS"},
      {BARE, PINNED, SECRET, LOOPBACK, F::USABLE, "TLS"},
      // ws://: plain text as asked, never to a pinned host, and a warning when a secret leaves.
      {WS, NO, SECRET, NO, F::USABLE, "PLAIN clear-text"},
      {WS, NO, SECRET, LOOPBACK, F::USABLE, "PLAIN"},
      {WS, NO, NO, NO, F::USABLE, "PLAIN"},
      {WS, PINNED, SECRET, LOOPBACK, F::USABLE, "REFUSED pinned"},
      {WS, PINNED, NO, NO, F::USABLE, "REFUSED pinned"},
      // wss://: TLS, always.
      {WSS, NO, NO, LOOPBACK, F::USABLE, "TLS"},
      {WSS, NO, SECRET, NO, F::USABLE, "TLS"},
      {WSS, PINNED, SECRET, NO, F::USABLE, "TLS"},
      // A known-bridges file that cannot be trusted: the hosts it names are refused, whatever the
      // name says; when it cannot be read, every host off this one is.
      {BARE, NO, SECRET, NO, F::NAMES_HOST, "REFUSED names-host"},
      {BARE, NO, NO, LOOPBACK, F::NAMES_HOST, "REFUSED names-host"},
      {WSS, NO, SECRET, NO, F::NAMES_HOST, "REFUSED names-host"},
      {WS, NO, NO, NO, F::NAMES_HOST, "REFUSED names-host"},
      {BARE, NO, SECRET, NO, F::UNREADABLE, "REFUSED unreadable"},
      {WSS, NO, NO, NO, F::UNREADABLE, "REFUSED unreadable"},
      {BARE, NO, NO, LOOPBACK, F::UNREADABLE, "PLAIN file-ignored"},
      {WS, NO, SECRET, LOOPBACK, F::UNREADABLE, "PLAIN file-ignored"},
      {BARE, NO, SECRET, NO, F::IGNORED, "TLS for-secret file-ignored"},
      {BARE, NO, NO, NO, F::IGNORED, "PLAIN file-ignored"},
      {WS, NO, SECRET, NO, F::IGNORED, "PLAIN clear-text file-ignored"},
      {WSS, NO, NO, LOOPBACK, F::IGNORED, "TLS file-ignored"},
  };
  for (const auto& row : rows) {
    const RouteFacts facts{row.scheme, row.pinned, row.secret, row.loopback, row.file};
    EXPECT_EQ(describe(chooseRoute(facts)), row.expected)
        << "scheme " << static_cast<int>(row.scheme) << " pinned " << row.pinned << " secret " << row.secret
        << " loopback " << row.loopback << " file " << static_cast<int>(row.file);
  }
}

// Loopback is an address, never a name's prefix.
TEST(TransportRule, LoopbackIsTheAddressConnectedTo) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},         {"127.1.2.3", true},          {"127.255.255.254", true},
      {"::1", true},               {"::ffff:127.0.0.1", true},   {"::ffff:127.9.9.9", true},
      {"128.0.0.1", false},        {"126.255.255.255", false},   {"10.200.0.1", false},
      {"0.0.0.0", false},          {"::", false},                {"::2", false},
      {"::127.0.0.1", false},      {"::ffff:10.0.0.1", false},   {"fe80::1", false},
      {"64:ff9b::7f00:1", false},  {"::ffff:128.0.0.1", false},
  };
  for (const auto& [text, loopback] : cases) {
    const auto endpoint = tcpEndpointOf(tcp::endpoint(make_address(text), 8765));
    EXPECT_EQ(isLoopbackAddress(endpoint.address), loopback) << text;
    EXPECT_EQ(endpoint.port, 8765);
  }
}

TEST(BridgeTokenFiles, TheListenersOwnOnly) {
  const std::vector<BridgeTokenFile> files = {
      {"/home/u/.local/state/kvo-serial-bridge/token", "user-secret-0123456", 1000},
      {"/var/lib/kvo-serial-bridge/token", "service-secret-012345", 990},
  };
  ASSERT_NE(bridgeTokenFileOf(files, 990), nullptr);
  EXPECT_EQ(bridgeTokenFileOf(files, 990)->path, "/var/lib/kvo-serial-bridge/token");
  ASSERT_NE(bridgeTokenFileOf(files, 1000), nullptr);
  EXPECT_EQ(bridgeTokenFileOf(files, 1000)->secret, "user-secret-0123456");
  EXPECT_EQ(bridgeTokenFileOf(files, 0), nullptr);
  EXPECT_EQ(bridgeTokenFileOf(files, 65534), nullptr);
  EXPECT_EQ(bridgeTokenFileOf({}, 1000), nullptr);
}

// The server end of a loopback connection: not accepted yet, then held by this process's user.
TEST(PeerOwners, TheUserOfTheProcessThatAccepted) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    const tcp::endpoint where(make_address(address), 0);
    acceptor.open(where.protocol(), ec);
    if (!ec) acceptor.bind(where, ec);
    if (ec) {
      // No IPv6 on this host.
      continue;
    }
    acceptor.listen();
    tcp::socket client(ioc);
    client.connect(acceptor.local_endpoint());
    const auto local = tcpEndpointOf(client.local_endpoint());
    const auto peer = tcpEndpointOf(client.remote_endpoint());
    auto owner = platform::tcpPeerOwner(local, peer);
#ifdef _WIN32
    EXPECT_EQ(owner.outcome, platform::PeerOwner::UNSUPPORTED);
    continue;
#else
    if (owner.outcome == platform::PeerOwner::UNSUPPORTED) GTEST_SKIP() << owner.why;
    EXPECT_EQ(owner.outcome, platform::PeerOwner::NOT_ACCEPTED) << owner.why;
    tcp::socket server = acceptor.accept();
    owner = platform::tcpPeerOwner(local, peer);
    EXPECT_EQ(owner.outcome, platform::PeerOwner::KNOWN) << owner.why;
    EXPECT_EQ(owner.uid, static_cast<platform::UserId>(::geteuid()));
    // A connection nobody has.
    auto nowhere = peer;
    nowhere.port = static_cast<std::uint16_t>(peer.port == 1 ? 2 : 1);
    EXPECT_EQ(platform::tcpPeerOwner(local, nowhere).outcome, platform::PeerOwner::NOT_FOUND);
#endif
  }
}

}  // namespace
}  // namespace kvo::bridge

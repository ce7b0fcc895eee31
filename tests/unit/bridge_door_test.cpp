// The bridge's door and its message time limit, as pure rules: which connection makes room when
// the door is full, the peer a connection counts for, and when a client's frames leave a message
// pending.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge_server.hpp"
#include "frame_watch.hpp"

namespace kvo::bridge {
namespace {

using Progress = DoorProgress;
constexpr auto C = Progress::Connected;
constexpr auto T = Progress::TlsHandshake;
constexpr auto R = Progress::Request;

struct EvictionCase {
  const char* what;
  std::vector<std::pair<std::string, Progress>> places;  // in the order they came, the new one last
  std::set<std::size_t> bytesWaiting;                    // places recorded Connected whose bytes came since
  std::size_t totalMax, perPeerMax;
  std::optional<std::size_t> dropped;
  std::vector<std::size_t> looked;  // the places looked at again, in order
};

TEST(BridgeDoor, TheLeastProgressedMakesRoomTheOldestAmongEquals) {
  const EvictionCase cases[] = {
      {"room for all", {{"a", C}, {"a", C}, {"b", C}}, {}, 4, 3, std::nullopt, {}},
      {"the peer is full: its oldest idle one, not an older one of another peer",
       {{"b", C}, {"a", C}, {"a", C}, {"a", C}}, {}, 64, 2, 1, {1}},
      {"one that got on with its TLS handshake stays", {{"a", T}, {"a", C}, {"a", C}}, {}, 64, 2, 1, {1}},
      {"one whose request comes stays", {{"a", R}, {"a", C}, {"a", C}}, {}, 64, 2, 1, {1}},
      {"the newcomer goes when all the others got further", {{"a", T}, {"a", R}, {"a", C}}, {}, 64, 2, 2, {2}},
      {"bytes waiting unread count as come", {{"a", C}, {"a", C}, {"a", C}}, {0}, 64, 2, 1, {0, 1}},
      {"a newcomer whose bytes wait makes the oldest of its equals go",
       {{"a", T}, {"a", T}, {"a", C}}, {2}, 64, 2, 0, {2}},
      {"the least progressed goes before an older one further on",
       {{"a", R}, {"a", T}, {"a", R}, {"a", R}}, {}, 64, 3, 1, {}},
      {"the door is full: the oldest idle one of any peer",
       {{"a", T}, {"b", R}, {"c", C}, {"d", C}, {"e", C}}, {}, 4, 4, 2, {2}},
      {"the door is full of further ones: the newcomer", {{"a", R}, {"b", T}, {"c", C}}, {}, 2, 4, 2, {2}},
      {"the door is full: the least progressed of all", {{"a", R}, {"b", T}, {"c", R}, {"d", R}}, {}, 3, 4, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DoorPlace> places;
    for (const auto& [peer, progress] : c.places) places.push_back({peer, progress});
    std::vector<std::size_t> looked;
    const auto dropped = doorEviction(
        places,
        [&](std::size_t i) {
          looked.push_back(i);
          return c.bytesWaiting.count(i) ? T : C;
        },
        c.totalMax, c.perPeerMax);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(looked, c.looked);
    // What was looked at is kept: a place is not asked twice.
    for (const std::size_t i : c.bytesWaiting) EXPECT_EQ(places[i].progress, T) << i;
  }
}

TEST(BridgeDoor, APeerIsAnIpv4AddressOrAnIpv6Slash64) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"127.0.3.4", "127.0.3.4"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "[2001:db8:1:2::]/64"},
      {"2001:db8:1:2::1", "[2001:db8:1:2::]/64"},
      {"2001:db8:1:3::1", "[2001:db8:1:3::]/64"},
      {"::1", "[::]/64"},
  };
  for (const auto& [address, peer] : cases) {
    SCOPED_TRACE(address);
    EXPECT_EQ(doorPeer(boost::asio::ip::make_address(address)), peer);
  }
}

// ---- The frames of a message ----------------------------------------------------------------

// A frame as a client sends it (masked, with a key of zeros), with the payload's length given
// apart, for headers without their payload.
std::string frame(std::uint8_t first, std::uint64_t length, const std::string& payload = "") {
  std::string bytes(1, static_cast<char>(first));
  if (length < 126) {
    bytes += static_cast<char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    bytes += static_cast<char>(0x80 | 126);
    for (int shift = 8; shift >= 0; shift -= 8) bytes += static_cast<char>(length >> shift & 0xFF);
  } else {
    bytes += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>(length >> shift & 0xFF);
  }
  return bytes + std::string(4, '\0') + payload;
}
std::string frame(std::uint8_t first, const std::string& payload) { return frame(first, payload.size(), payload); }

constexpr std::uint8_t TEXT = 0x81, TEXT_BEGINS = 0x01, MORE = 0x00, LAST = 0x80, BINARY = 0x82;
constexpr std::uint8_t PING = 0x89, PONG = 0x8A, CLOSE = 0x88;

struct Step {
  std::string bytes;
  bool quiet;    // no message was pending before them or at some point within them
  bool pending;  // a message is pending after them
};

TEST(BridgeFrameWatch, AMessageIsPendingFromItsFirstHeaderByteToItsLastByte) {
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"a whole message", {{frame(TEXT, "hello"), true, false}}},
      {"a header, then its payload", {{frame(TEXT, 3), true, true}, {"ab", false, true}, {"c", true, false}}},
      {"one byte of a header", {{frame(TEXT, "x").substr(0, 1), true, true}, {frame(TEXT, "x").substr(1), true, false}}},
      {"control frames between messages", {{frame(PING, "?"), true, false}, {frame(PONG, ""), true, false},
                                           {frame(CLOSE, std::string("\x03\xE8", 2)), true, false}}},
      {"a control frame's header alone begins no message", {{frame(PING, 4), true, false}, {"ping", true, false}}},
      {"empty fragments with pings and pongs between them",
       {{frame(TEXT_BEGINS, ""), true, true},
        {frame(PING, ""), false, true},
        {frame(MORE, ""), false, true},
        {frame(PONG, "!"), false, true},
        {frame(MORE, ""), false, true},
        {frame(LAST, "x"), true, false}}},
      {"a ping and a first fragment in one piece", {{frame(PING, "") + frame(TEXT_BEGINS, ""), true, true}}},
      {"a message's end and the next one's beginning in one piece",
       {{frame(TEXT_BEGINS, "a"), true, true}, {frame(LAST, "b") + frame(TEXT, 2), true, true}, {"cd", true, false}}},
      {"two whole messages in one piece", {{frame(TEXT, "a") + frame(TEXT, "b"), true, false}}},
      {"lengths of 16 and 64 bits",
       {{frame(TEXT, 200), true, true},
        {std::string(199, 'x'), false, true},
        {"x" + frame(BINARY, 70000, std::string(70000, 'y')), true, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameWatch watch;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& bytes = c.steps[i].bytes;
      EXPECT_EQ(watch.feed(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), c.steps[i].quiet);
      EXPECT_EQ(watch.messagePending(), c.steps[i].pending);
    }
  }
}

// Byte by byte, through every header form: pending from the first byte to the last, then not;
// quiet only before the first and after the last.
TEST(BridgeFrameWatch, ByteByByte) {
  for (const std::uint64_t length : {0u, 5u, 125u, 126u, 300u, 65535u, 65536u}) {
    SCOPED_TRACE(length);
    const std::string bytes = frame(TEXT, length, std::string(length, 'z'));
    FrameWatch watch;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const auto byte = static_cast<std::uint8_t>(bytes[i]);
      EXPECT_EQ(watch.feed(&byte, 1), i == 0 || i + 1 == bytes.size()) << i;
      ASSERT_EQ(watch.messagePending(), i + 1 < bytes.size()) << i;
    }
  }
}

}  // namespace
}  // namespace kvo::bridge

// The adapter's second protocol: after a radio test request (Spinel set of 0x3C07) and the soft
// reset that follows, the firmware runs the test. In the modem mode it speaks the Serial API at
// the same speed: it acknowledges and answers requests, reports radio receptions as RAIL test
// notifications and goes back to Spinel on the Serial API soft reset (command 8 without data). In
// the other modes it stays silent for the test's duration and then restarts into Spinel.
// The pseudo-terminal plumbing lives apart (emulator.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/kvo_aux.hpp"
#include "common/kvo_sapi.hpp"

namespace kvo::emu {

// Appends one line per request the adapter received: "spinel <hex>" for a Spinel payload,
// "sapi <hex>" for a whole Serial API frame (SOF to checksum). No path: records nothing.
class RequestLog {
 public:
  explicit RequestLog(std::optional<std::string> path) : _path(std::move(path)) {}
  void record(std::string_view kind, ByteView bytes) const;

 private:
  std::optional<std::string> _path;
};

// What the adapter reports in the modem mode, one frame per interval.
enum class NotificationKind {
  Rail,         // a RAIL test notification (command 0x2A) with the configured index, RSSI and data
  Unknown,      // the same frame with another command byte
  BadChecksum,  // a RAIL test notification whose checksum is wrong
  Short,        // a RAIL test notification cut after its command byte
};

struct SapiConfig {
  int intervalMs = 500;  // between two notifications; the first comes one interval after the test string
  std::uint8_t channelIndex = 10;
  std::uint8_t rssi = 0xC4;
  Bytes data{0x01, 0xA2, 0x3F};
  // Sent in this order, then nothing; none: RAIL test notifications without end.
  std::optional<std::vector<NotificationKind>> notifications;
  // How the first Serial API request after each switch is answered (the fault knobs).
  enum class FirstAnswer { Ack, Nak, Can, Silence } firstAnswer = FirstAnswer::Ack;
  bool nakAll = false;  // refuses every request with NAK, as a device that never takes one
};

// Parses "rail,unknown,badsum,short"; nothing for an unknown word.
std::optional<std::vector<NotificationKind>> parseNotificationKinds(std::string_view text);

class SerialApiModel {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Link { Spinel, RunningTest, SerialApi };

  // firmware false: a generic co-processor, which never takes a radio test.
  SerialApiModel(SapiConfig config, bool firmware, const RequestLog& log, bool verbose = false)
      : _config(std::move(config)), _firmware(firmware), _log(log), _verbose(verbose) {}

  // A Spinel request the adapter answered, after its answer went out: a radio test request arms
  // the test, the vendor soft reset after it starts the test.
  void afterSpinelRequest(ByteView request, Clock::time_point now);
  // The protocol in force; a test of a non-modem mode ends by itself after its duration.
  Link link(Clock::time_point now);
  // Bytes from the host while the link is not Spinel; gives the bytes to send back. A running
  // test drops them.
  Bytes receive(ByteView bytes, Clock::time_point now);
  // Notifications due by now.
  Bytes poll(Clock::time_point now);
  // How long the caller may wait for input before poll has something to send, at most maxMs.
  int waitMs(Clock::time_point now, int maxMs) const;

 private:
  struct Test {
    std::uint8_t mode = 0;
    std::uint32_t durationMs = 0;
  };
  Bytes handleFrame(const SapiFrameReceiver& rx, Clock::time_point now);
  Bytes notification(NotificationKind kind) const;
  void backToSpinel();

  SapiConfig _config;
  bool _firmware;
  const RequestLog& _log;
  bool _verbose;
  Link _link = Link::Spinel;
  std::optional<Test> _armed;
  Clock::time_point _testEnd{};
  bool _firstRequestSeen = false;
  // Frame being received, from its SOF on; none between frames. Extended frames are not spoken.
  std::optional<SapiFrameReceiver> _frame;
  Clock::time_point _lastByte{};
  // Notifications.
  std::optional<Clock::time_point> _nextNotification;
  std::size_t _sent = 0;
};

}  // namespace kvo::emu

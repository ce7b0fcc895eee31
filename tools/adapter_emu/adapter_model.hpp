// A model of an adapter's firmware as the tool sees it: it takes one Spinel request and gives the
// answers the firmware would send. The pseudo-terminal plumbing lives apart (emulator.hpp).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/kvo_aux.hpp"
#include "sapi_model.hpp"

namespace kvo::emu {

struct AdapterConfig {
  bool kavora = true;          // false: a generic OpenThread co-processor without the vendor block
  bool silent = false;         // answers nothing at all
  int baudrate = 115200;       // the only speed it understands
  bool verbose = false;
  std::uint8_t spinelMajor = 4, spinelMinor = 3;
  std::string ncpVersion = "KVO-OT-RCP/1.2.3; EFR32MG24; Dec  1 2026 10:00:00";
  bool nulTerminator = true;   // the version text ends in a zero byte, as OpenThread sends Spinel strings
  // Board information record.
  std::size_t recordLength = 46;
  std::uint64_t uuid = 0x0123456789ABCDEFULL;
  std::uint32_t sdkVersion = 0x01020304;
  std::uint32_t bootloaderVersion = 0x02030003;
  std::uint32_t seVersion = 0x00050001;
  std::uint64_t buildTime = 1700000000;  // 2023-11-14T22:13:20 UTC
  std::uint8_t lock = 0;
  std::uint32_t imageMin = 0x40000, imageMax = 0x80000;
  std::uint16_t pageSize = 0x2000;
  std::uint8_t family = 5, chip = 13;
  std::uint32_t keyCrc = 0xA5A55A5A;
  std::uint8_t flags = 0x03;
  // Flash and restarts.
  int failWriteAt = 0;               // n > 0: the n-th flash write is refused
  int failWritesFrom = 0;            // n > 0: every flash write from the n-th on is refused
  int restartDelayMs = 300;          // time an install keeps the adapter away
  enum class AfterInstall { NewVersion, SameVersion, Never, Vanish, Reappear } afterInstall = AfterInstall::NewVersion;
  std::optional<std::uint32_t> newVersion;  // version after an install; default: old one + 1
  std::optional<std::string> flashDump;     // file the written flash is dumped to
  bool uartStays = false;     // accepts a new UART speed but keeps the old one after restarts
  bool refuseInstall = false; // refuses the install triggers (LAST_STATUS FAILURE)
  bool ignoreSoftReset = false;  // never answers the vendor soft reset (the Spinel reset still is)
  // n > 0: left in receive mode by an earlier host, the adapter streams received-frame notices
  // until the first reset (the emulator sends the steady stream) and n more ahead of that reset's notice.
  int streamBeforeReset = 0;
  bool wrongTid = false;  // answers carry another transaction number than the request's
};

// What was written where. Unwritten bytes read as 0xFF, like erased flash.
class FlashMemory {
 public:
  void write(std::uint32_t address, ByteView data);
  bool empty() const { return _pages.empty(); }
  // The written span: its first address and its bytes (gaps as 0xFF).
  std::pair<std::uint32_t, Bytes> span() const;
  // "address=0x%08X length=%u\n" followed by the span's bytes; false when the file fails.
  bool dump(const std::string& path) const;

 private:
  static constexpr std::uint32_t PAGE = 4096;
  struct Page {
    std::array<std::uint8_t, PAGE> data{};
    std::array<bool, PAGE> written{};
  };
  std::map<std::uint32_t, Page> _pages;  // by page number
};

// Spinel LAST_STATUS values the model answers with.
inline constexpr std::uint64_t EMU_STATUS_OK = 0;
inline constexpr std::uint64_t EMU_STATUS_INVALID_COMMAND = 5;
inline constexpr std::uint64_t EMU_STATUS_INVALID_INTERFACE = 6;
inline constexpr std::uint64_t EMU_STATUS_PARSE_ERROR = 9;
inline constexpr std::uint64_t EMU_STATUS_PROP_NOT_FOUND = 13;
inline constexpr std::uint64_t EMU_STATUS_RESET_POWER_ON = 112;
inline constexpr std::uint64_t EMU_STATUS_RESET_SOFTWARE = 114;

class AdapterModel {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AdapterModel(AdapterConfig config);
  // Answers (Spinel payloads, before framing) to one request payload; none for a silent adapter,
  // one that is restarting, or a request it cannot parse or that is no Spinel frame. An adapter
  // that came up (a board that restarts as its port opens, or one back from an install) sent its
  // restart notice unasked, after the tool's open had discarded what waited on the line and before
  // the tool read anything: the answers to its first request begin with that notice. A request at
  // another speed never reaches the model, so such a tool never sees the notice either.
  std::vector<Bytes> handle(ByteView request, Clock::time_point now = Clock::now());
  // While the adapter streams before the first reset (streamBeforeReset): one more received-frame
  // notice of the stream.
  bool streaming() const { return _config.streamBeforeReset > 0 && !_resetSeen && !_config.silent; }
  Bytes receivedFrameNotice();
  // The speed the adapter's UART runs at now (a new speed takes effect at a restart).
  int baudrate() const { return _baudrate; }
  const FlashMemory& flash() const { return _flash; }
  // The board information record as configured (its length included).
  Bytes boardInfoRecord() const;
  const AdapterConfig& config() const { return _config; }
  // True once a request came after an install with --after-install vanish: the adapter is to disappear.
  bool vanished() const { return _vanished; }
  // True once, at the first request after an install with --after-install reappear: the adapter
  // leaves the bus now and comes back under a new device when its restart is over.
  bool takeLeaveBus() { return std::exchange(_leaveBus, false); }

 private:
  Bytes lastStatus(std::uint8_t header, std::uint64_t status) const;
  // The header of an answer to a request with this header: the same interface and transaction,
  // or another transaction with wrongTid.
  std::uint8_t answerHeader(std::uint8_t requestHeader) const;
  std::vector<Bytes> handleRequest(ByteView request);
  Bytes propertyIs(std::uint8_t header, std::uint64_t key, ByteView value) const;
  std::vector<Bytes> handleGet(std::uint8_t header, std::uint64_t key);
  std::vector<Bytes> handleSet(std::uint8_t header, std::uint64_t key, ByteView value);
  enum class Install { None, App, Bootloader, Se };
  void restart(Install what);
  void finishRestart();
  void dumpFlash() const;

  AdapterConfig _config;
  int _baudrate;
  std::optional<int> _pendingBaudrate;
  FlashMemory _flash;
  bool _flashWrittenSinceRestart = false;
  int _flashWrites = 0;
  Clock::time_point _now{};
  std::optional<Clock::time_point> _restartEnd;  // set while the adapter is away
  Install _installing = Install::None;
  bool _vanished = false;
  bool _leaveBus = false;
  bool _leftBus = false;
  // The restart notice the adapter sent when it came up, not yet read: the reset reason.
  std::optional<std::uint64_t> _pendingRestartNotice;
  bool _resetSeen = false;
  std::uint8_t _receivedFrames = 0;  // sequence number of the stream's frames
};

}  // namespace kvo::emu

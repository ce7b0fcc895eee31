// OpenThreadClass: the tool's connection to one adapter running Kavora's OpenThread co-processor
// firmware. Every operation is one Spinel exchange over the HDLC-lite framer; failures come back
// as false, empty text or no record. Port exceptions pass through to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/kvo_aux.hpp"
#include "open_thread/hdlc.hpp"
#include "open_thread/image_plan.hpp"
#include "open_thread/spinel.hpp"

namespace kvo {

// Identifier that Kavora firmware answers to the vendor probe; the adapter emulator shares it.
inline constexpr std::string_view KVO_VENDOR_PROBE_ID = "4B564F4F50454E5448524541444E4350";

// Decoded board information record. The optional members are absent when the adapter's record
// was too short to hold them (or, for the names, when the tables do not know the number). The two
// user-data flags are present only when set, and then always true.
struct BoardInfo {
  std::uint64_t chip_uuid = 0;
  std::uint32_t sdk_version = 0;
  std::uint32_t bootloader_version = 0;
  std::uint32_t se_version = 0;
  std::uint64_t time_stamp = 0;  // seconds since 1970-01-01 00:00 UTC
  std::uint8_t lock_status = 0;
  std::optional<std::uint32_t> image_base_min;  // record of 39 bytes or more
  std::optional<std::uint32_t> image_base_max;  // first address past the image window
  std::optional<std::uint16_t> page_size;
  std::optional<std::string> family_name;       // record of 41 bytes or more
  std::optional<std::string> chip_name;
  std::optional<std::uint32_t> crc32_key_update;  // record of 46 bytes or more
  std::optional<bool> b_user_data_valid;
  std::optional<bool> b_user_data_pin_valid;
  std::optional<std::uint8_t> family;  // record of 41 bytes or more: the numbers behind the names
  std::optional<std::uint8_t> chip;

  bool operator==(const BoardInfo&) const = default;
};

// A Spinel string without the zero bytes that end it. The co-processor's version text comes with
// its terminator; the text report shows the bytes as they came, structured reports and the log
// show the text.
std::string_view withoutTerminator(std::string_view text);

// What the board information says for the image plan: the window, the bootloader version and the
// chip (each window value and chip number absent from a short record).
AdapterReport adapterReport(const BoardInfo& info);

// The CRITICAL record that refuses an image file without a byte in it: "Image file 'NAME' is
// empty (0 bytes)". The upgrades of raw images (update, se) and inspect give it.
void logEmptyImage(const std::string& filename);

// Decodes a board information record (little-endian fields); nothing when shorter than 29 bytes.
std::optional<BoardInfo> decodeBoardInfo(ByteView record);

// One line showing each present field of a result record, ending with a line end:
// "status: 11 (STATUS_LAST_STATUS) raw: 81 06 00 05 key: 0 payload: status_setProp: 5\n".
// Bytes are upper-case hex pairs separated by blanks; an empty sequence shows nothing after ':'.
std::string formatSpinelResult(const SpinelResult& result);

// The same record as a structured report ("event": "adapter-result"): status and its name, the
// byte sequences as lower-case hex digits, the numbers as numbers.
nlohmann::json spinelResultRecord(const SpinelResult& result);

// One step of an image transfer, as loadFileFunc reports it to the command layer.
struct TransferEvent {
  enum Kind {
    FILE_READY,  // the file was read (and a package decoded): the image is planned
    CHUNK,       // done of total bytes are through: while each chunk's frame is on the line, and
                 // once more after the last with done == total
    STOPPED,     // a stop signal ended the transfer, done bytes acknowledged by the adapter
    WRITTEN,     // every chunk was acknowledged
  };
  Kind kind;
  std::uint64_t done = 0;   // bytes
  std::uint64_t total = 0;  // the image's size, bytes
};
// What the command layer does with each step of a transfer: draw it.
using TransferProgress = std::function<void(const TransferEvent&)>;

// The transfer's steps on reporter, as the status line shows an upgrade: "Openning file" OK, a bar
// per chunk and a full one, "Writing data" OK; a stop ends the running line.
void reportTransferProgress(Reporter& reporter, const TransferEvent& event);

class OpenThreadClass {
 public:
  // framer: the HDLC-lite framer to use, not owned, with the wait rule its maker gave it;
  // nullptr: the default framer, one per process, whose waits end only at their deadline.
  // reporter: where the connection's own records go (nullptr: the console's text), not owned.
  // stop: the run's stop request, which ends an image transfer between two chunks.
  explicit OpenThreadClass(HdlcLiteProtocolInterface* framer = nullptr, Reporter* reporter = nullptr,
                           StopSource stop = {});

  // Opens the line once (CRITICAL "Connect port fail" when it does not open), then sends a
  // Spinel reset on every call; a later call on an open connection ignores name and speed.
  bool connect(const std::string& portname, int baudrate = 115200);
  // Why the last open of the line failed (connect or reopen); nothing after one that opened.
  const std::optional<OpenFailure>& openFailure() const { return _spinel.openFailure(); }
  // Opens the line again after it failed (an adapter that re-enumerated while it restarted),
  // resolving an alias in portname anew; no reset and no record. False when it cannot be opened.
  bool reopen(const std::string& portname, int baudrate);
  // CRITICAL "Disconnect - fail" and false when closing fails.
  bool disconnect();

  // "major.minor" of the Spinel protocol version; empty text on failure.
  std::string getVersionSpinel();
  // The co-processor's version text (bytes above 127 dropped, a terminating zero byte kept);
  // empty text on failure.
  std::string getVersionNcp();
  // True when the adapter answers the vendor probe with KVO_VENDOR_PROBE_ID.
  bool test();
  std::optional<BoardInfo> getBoardInfo();
  // One flash chunk at addr; on failure prints the result record (formatSpinelResult) on the
  // console, on a line of its own (an open progress line is ended first), and gives false.
  // sent, when given, runs once the chunk's frame has gone out, under the time the line and the
  // adapter take.
  bool writeNVM(std::uint32_t addr, ByteView data, const std::function<void()>& sent = {});
  // True when the adapter answers with its restart notice (LAST_STATUS 114); LAST_STATUS OK,
  // another answer or none within timeout seconds give false. The framer's time-out is restored.
  bool softReset(double timeout = 3.0);
  // Install triggers with the image address. bootloader: true on LAST_STATUS OK. update and se:
  // true on LAST_STATUS OK or on a restart notice (any reset reason), since the adapter may
  // restart at once.
  bool bootloader(std::uint32_t addr);
  bool update(std::uint32_t addr);
  bool se(std::uint32_t addr);
  // The LAST_STATUS value with which the adapter refused the last update or se trigger; nothing
  // when it took it, or when no answer came (it may have restarted at once).
  std::optional<std::uint64_t> installRefusal() const { return _installRefusal; }
  // New UART speed in bit/s, used by the adapter after its next restart; true on LAST_STATUS OK.
  bool uart(std::uint32_t uart);
  // Radio test for the next restart: mode, region, channel and power as single bytes (low 8 bits
  // taken), duration t in milliseconds as its low 32 bits, most significant byte first.
  bool radiotest(int mode, int region, int ch, int power, std::int64_t t);

  // Image transfer, the thin flow over the image plan (planImage): reads the file within
  // inputs.readLimit, plans it with inputs (planInputs made them), and writes the image (a
  // package's inner part) where the plan places it in IMAGE_CHUNK-byte chunks, reporting each step
  // to progress (none: to the connection's reporter). The connection's stop request ends the
  // file's read and the transfer between two chunks. Gives the start address, or nothing after
  // logging the reason (or after writeNVM printed the refused chunk). The file may be a regular
  // file, a pipe or FIFO, or a character device: a regular file is judged by its size before it is
  // read, a stream once it passes the limit, and either is refused with "The file size is too
  // large", as is an image that does not fit the window in whole pages. A raw image without a byte
  // is refused with logEmptyImage; a package for another chip than the adapter's with the plan's
  // reason, unless inputs.force (then a WARNING names both chips). Nothing is written and nothing
  // installed on a refusal.
  std::optional<std::uint32_t> loadFileFunc(const std::string& filename, const PlanInputs& inputs,
                                            const TransferProgress& progress = {});

  // True while this connection holds the line open (from connect until a successful disconnect).
  bool isConnected() const { return _bConnect; }

 private:
  // Set of key to a 4-byte little-endian value; true on LAST_STATUS OK.
  bool setUint32(std::uint64_t key, std::uint32_t value);
  bool installTrigger(std::uint64_t key, std::uint32_t addr);

  SpinelProtocolInterface _spinel;
  Reporter* _reporter;
  StopSource _stop;
  bool _bConnect = false;
  std::optional<std::uint64_t> _installRefusal;
};

}  // namespace kvo

// A model of an adapter's firmware as the tool sees it: it takes one Spinel request and gives the
// answers the firmware would send. The pseudo-terminal plumbing lives apart (main.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/kvo_aux.hpp"

namespace kvo::emu {

struct AdapterConfig {
  bool kavora = true;          // false: a generic OpenThread co-processor without the vendor block
  bool silent = false;         // answers nothing at all
  int baudrate = 115200;       // the only speed it understands
  int delayMs = 0;             // pause before every answer
  bool verbose = false;
  std::uint8_t spinelMajor = 4, spinelMinor = 3;
  std::string ncpVersion = "KVO-OT-RCP/1.2.3; EFR32MG24; Dec  1 2026 10:00:00";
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
};

// Spinel LAST_STATUS values the model answers with.
inline constexpr std::uint64_t EMU_STATUS_OK = 0;
inline constexpr std::uint64_t EMU_STATUS_PROP_NOT_FOUND = 13;
inline constexpr std::uint64_t EMU_STATUS_RESET_SOFTWARE = 114;

class AdapterModel {
 public:
  explicit AdapterModel(AdapterConfig config) : _config(std::move(config)) {}
  // Answers (Spinel payloads, before framing) to one request payload; none for a silent adapter
  // or a request it cannot parse.
  std::vector<Bytes> handle(ByteView request);
  // The board information record as configured (its length included).
  Bytes boardInfoRecord() const;
  const AdapterConfig& config() const { return _config; }

 private:
  Bytes lastStatus(std::uint8_t header, std::uint64_t status) const;
  Bytes propertyIs(std::uint8_t header, std::uint64_t key, ByteView value) const;
  std::vector<Bytes> handleGet(std::uint8_t header, std::uint64_t key);
  std::vector<Bytes> handleSet(std::uint8_t header, std::uint64_t key, ByteView value);

  AdapterConfig _config;
};

// Command line of the emulator. Gives the configuration, or an exit status with the text to show
// (help on the standard output, errors on the standard error stream).
struct EmuOptions {
  AdapterConfig adapter;
  std::optional<std::string> linkPath;  // symbolic link to the pseudo-terminal's device
};
struct EmuParse {
  std::optional<EmuOptions> options;
  int exitCode = 0;
  std::string out, err;
};
EmuParse parseEmuOptions(const std::vector<std::string>& args);

}  // namespace kvo::emu

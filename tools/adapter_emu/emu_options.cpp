// Command line of the adapter emulator: a table of options, each writing one field.
#include <charconv>

#include "command_line.hpp"
#include "emulator.hpp"

namespace kvo::emu {
namespace {

using tools::setNumber;
using Option = tools::Option<EmuOptions>;

// Hex digits in pairs, e.g. "01A23F"; empty text gives no bytes.
bool setHexBytes(Bytes& out, const std::string& text) {
  // An odd count is refused up front. This also keeps the loop in range: with an even size, i + 2
  // never points past the end of the text.
  if (text.size() % 2 != 0) return false;
  // The bytes are gathered in a local, so text that fails halfway, such as "01ZZ", leaves out as
  // it was.
  Bytes bytes;
  // Takes one pair at a time: "01A23F" is read at i = 0, 2 and 4 and gives 0x01, 0xA2, 0x3F. Empty
  // text skips the loop and succeeds with no bytes, so an option that needs some has to test for
  // that itself, as --stray-bytes does and --sapi-data does not.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t b = 0;
    // The end pointer limits each read to two digits, so the value is at most 0xFF and cannot
    // overflow the byte. from_chars skips no spaces and takes no "0x" prefix.
    const auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
    // The error code alone is not enough: for "1G" from_chars stops after the 1 and reports
    // success with the value 1. Only a stop exactly two characters on proves that both were hex
    // digits.
    if (ec != std::errc() || p != text.data() + i + 2) return false;
    bytes.push_back(b);
  }
  // Replaces what out held instead of appending, so of two successful calls on the same field the
  // last one stands.
  out = std::move(bytes);
  return true;
}

// Makes the table handler for one numeric field of the adapter configuration. T follows from the
// member pointer, so the same template serves 8-bit fields and 64-bit ones. The caller picks max
// and must keep it within T's range, as 255 for a std::uint8_t field; no lower bound is passed.
template <typename T>
std::function<bool(EmuOptions&, const std::string&)> number(T AdapterConfig::*field, std::uint64_t max) {
  // field and max are captured by value because the handler outlives this call: it sits in the
  // table and runs later, on whichever EmuOptions it is given. The result of setNumber becomes the
  // handler's own verdict on the text.
  return [field, max](EmuOptions& o, const std::string& v) { return setNumber(o.adapter.*field, v, max); };
}

// The same for a field of the fault plan.
std::function<bool(EmuOptions&, const std::string&)> fault(int FaultPlan::*field, std::uint64_t max) {
  // No template is needed here, as the numeric fields of the fault plan are all int. The bounds
  // given in the table, 60000 and 1u << 30, fit that type.
  return [field, max](EmuOptions& o, const std::string& v) { return setNumber(o.faults.*field, v, max); };
}

// The one source for both the parser and the help text: an entry added here is accepted and listed
// without further changes. An entry holds the name, the placeholder of its value (null for a plain
// switch), the help and the handler. A handler writes its field and returns false to refuse the
// value.
const std::vector<Option>& options() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The order of the entries is their order in the help. Defaults quoted in the help are
  // plain text; the real ones are the member initialisers, so change both together. A bound here
  // does not make a value usable: a --baud within 4000000 can still be turned down by
  // Emulator::open, with exit status 2.
  static const std::vector<Option> table = {
      {"--generic", nullptr, "act as a generic OpenThread co-processor without the vendor properties",
       [](EmuOptions& o, const std::string&) { o.adapter.kavora = false; return true; }},
      {"--silent", nullptr, "never answer",
       [](EmuOptions& o, const std::string&) { o.adapter.silent = true; return true; }},
      {"--baud", "BPS", "line speed the adapter understands (default 115200); bytes sent at another speed are ignored",
       number(&AdapterConfig::baudrate, 4000000)},
      {"--delay-ms", "MS", "pause before every answer (default 0)", fault(&FaultPlan::delayMs, 60000)},
      {"--spinel-major", "N", "Spinel protocol version, major (default 4)", number(&AdapterConfig::spinelMajor, 255)},
      {"--spinel-minor", "N", "Spinel protocol version, minor (default 3)", number(&AdapterConfig::spinelMinor, 255)},
      {"--ncp-version", "TEXT", "co-processor version text",
       [](EmuOptions& o, const std::string& v) { o.adapter.ncpVersion = v; return true; }},
      {"--no-nul-terminator", nullptr,
       "send the version text without the zero byte that ends it (OpenThread sends Spinel strings with it)",
       [](EmuOptions& o, const std::string&) { o.adapter.nulTerminator = false; return true; }},
      {"--record-length", "N", "length of the board information record in bytes (default 46; 29, 39, 41, 46 ...)",
       number(&AdapterConfig::recordLength, 4096)},
      {"--uuid", "N", "chip identifier (64 bits)", number(&AdapterConfig::uuid, UINT64_MAX)},
      {"--sdk-version", "N", "application version, e.g. 0x01020304", number(&AdapterConfig::sdkVersion, UINT32_MAX)},
      {"--bootloader-version", "N", "bootloader version (default 0x02030003)", number(&AdapterConfig::bootloaderVersion, UINT32_MAX)},
      {"--se-version", "N", "secure-element version", number(&AdapterConfig::seVersion, UINT32_MAX)},
      {"--build-time", "SECONDS", "firmware build time, seconds since 1970-01-01 UTC", number(&AdapterConfig::buildTime, UINT64_MAX)},
      {"--lock", "CODE", "lock state code (0 unlocked .. 3 full lock)", number(&AdapterConfig::lock, 255)},
      {"--image-min", "ADDR", "lowest address of the image window (default 0x40000)", number(&AdapterConfig::imageMin, UINT32_MAX)},
      {"--image-max", "ADDR", "first address past the image window (default 0x80000)", number(&AdapterConfig::imageMax, UINT32_MAX)},
      {"--page-size", "N", "flash page size (default 0x2000)", number(&AdapterConfig::pageSize, 0xFFFF)},
      {"--family", "N", "chip family number (default 5, EFR32MG24)", number(&AdapterConfig::family, 255)},
      {"--chip", "N", "chip number within the family (default 13)", number(&AdapterConfig::chip, 255)},
      {"--key-crc", "N", "CRC-32 of the update key", number(&AdapterConfig::keyCrc, UINT32_MAX)},
      {"--flags", "N", "user-data flags: bit 0 data valid, bit 1 PIN valid (default 3)", number(&AdapterConfig::flags, 255)},
      {"--fail-write", "N", "refuse the N-th flash write (LAST_STATUS FAILURE)", number(&AdapterConfig::failWriteAt, 1u << 30)},
      {"--fail-writes-from", "N", "refuse every flash write from the N-th on", number(&AdapterConfig::failWritesFrom, 1u << 30)},
      {"--restart-ms", "MS", "time an install keeps the adapter away (default 300)",
       number(&AdapterConfig::restartDelayMs, 600000)},
      {"--after-install", "new|same|never|vanish|reappear",
       "after an install: report a greater version (default), the same one, never answer again, disappear at the next "
       "request, or leave at the next request and come back after --restart-ms on a new pseudo-terminal (printed, "
       "and --link re-pointed to it) with a greater version",
       [](EmuOptions& o, const std::string& v) {
         using A = AdapterConfig::AfterInstall;
         // The words must match exactly, case included. Any other text, "New" for instance,
         // reaches the final else and leaves the field at its former value.
         if (v == "new") o.adapter.afterInstall = A::NewVersion;
         else if (v == "same") o.adapter.afterInstall = A::SameVersion;
         else if (v == "never") o.adapter.afterInstall = A::Never;
         else if (v == "vanish") o.adapter.afterInstall = A::Vanish;
         else if (v == "reappear") o.adapter.afterInstall = A::Reappear;
         else return false;
         return true;
       }},
      {"--new-version", "N", "version reported after an install (default: the old one + 1)",
       [](EmuOptions& o, const std::string& v) { return setNumber(o.adapter.newVersion, v, UINT32_MAX); }},
      {"--flash-dump", "PATH", "write the flash written so far to PATH at every install and at the end",
       [](EmuOptions& o, const std::string& v) { o.adapter.flashDump = v; return !v.empty(); }},
      {"--uart-stays", nullptr, "accept a new UART speed but keep using the old one",
       [](EmuOptions& o, const std::string&) { o.adapter.uartStays = true; return true; }},
      {"--refuse-install", nullptr, "refuse the application, bootloader and secure-element install requests",
       [](EmuOptions& o, const std::string&) { o.adapter.refuseInstall = true; return true; }},
      {"--vanish-after", "N", "disappear after answering N requests, as an unplugged adapter does",
       fault(&FaultPlan::vanishAfter, 1u << 30)},
      {"--wire-time", nullptr, "answer each frame only after its bytes' time on a real line (10 bits a byte, both ways)",
       [](EmuOptions& o, const std::string&) { o.faults.wireTime = true; return true; }},
      {"--bad-fcs", nullptr, "send every answer frame with a damaged byte, so that its FCS check fails",
       [](EmuOptions& o, const std::string&) { o.faults.badFcs = true; return true; }},
      {"--stray-bytes", "HEX", "send these bytes before every answer frame, e.g. 55AA00",
       [](EmuOptions& o, const std::string& v) { return setHexBytes(o.faults.strayBytes, v) && !v.empty(); }},
      {"--ignore-soft-reset", nullptr, "never answer the vendor soft reset (the Spinel reset is still answered)",
       [](EmuOptions& o, const std::string&) { o.adapter.ignoreSoftReset = true; return true; }},
      {"--stream-before-reset", "N",
       "act as a co-processor left in receive mode: stream received-frame notices (transaction 0, STREAM_RAW) "
       "until the first reset, and send N more ahead of that reset's restart notice",
       number(&AdapterConfig::streamBeforeReset, 100000)},
      {"--wrong-tid", nullptr, "answer every request with another transaction number than the request's",
       [](EmuOptions& o, const std::string&) { o.adapter.wrongTid = true; return true; }},
      // The radio test's Serial API side.
      {"--sapi-interval-ms", "MS", "time between two radio reception reports in the modem test (default 500)",
       [](EmuOptions& o, const std::string& v) { return setNumber(o.sapi.intervalMs, v, 600000); }},
      {"--sapi-channel-index", "N", "channel index the reception reports carry (default 10)",
       [](EmuOptions& o, const std::string& v) { return setNumber(o.sapi.channelIndex, v, 255); }},
      {"--sapi-rssi", "N", "RSSI byte the reception reports carry (default 0xC4)",
       [](EmuOptions& o, const std::string& v) { return setNumber(o.sapi.rssi, v, 255); }},
      {"--sapi-data", "HEX", "received radio data the reports carry, e.g. 01A23F (default); empty for none",
       [](EmuOptions& o, const std::string& v) { return setHexBytes(o.sapi.data, v); }},
      {"--sapi-notify", "LIST", "reports to send, in order, then none: rail, unknown (another command), "
       "badsum (wrong checksum), short (cut after the command); e.g. rail,rail (default: rail without end)",
       [](EmuOptions& o, const std::string& v) {
         // The result is stored before it is tested, so a refused list leaves the field without a
         // value instead of keeping the earlier one. The false returned below is what tells a
         // refusal apart.
         o.sapi.notifications = parseNotificationKinds(v);
         return o.sapi.notifications.has_value();
       }},
      {"--sapi-first", "ack|nak|can|silence", "answer to the first Serial API request after the switch (default ack)",
       [](EmuOptions& o, const std::string& v) {
         using F = SapiConfig::FirstAnswer;
         // As with --after-install, the field changes only on an exact match; a new answer needs
         // its word both here and in the placeholder above.
         if (v == "ack") o.sapi.firstAnswer = F::Ack;
         else if (v == "nak") o.sapi.firstAnswer = F::Nak;
         else if (v == "can") o.sapi.firstAnswer = F::Can;
         else if (v == "silence") o.sapi.firstAnswer = F::Silence;
         else return false;
         return true;
       }},
      {"--sapi-nak-all", nullptr, "refuse every Serial API request with NAK",
       [](EmuOptions& o, const std::string&) { o.sapi.nakAll = true; return true; }},
      {"--log-requests", "PATH", "append one line per received request to PATH: \"spinel <hex>\" or \"sapi <hex>\"",
       [](EmuOptions& o, const std::string& v) { o.requestLog = v; return !v.empty(); }},
      {"--link", "PATH", "also make PATH a symbolic link to the pseudo-terminal's device",
       [](EmuOptions& o, const std::string& v) { o.linkPath = v; return !v.empty(); }},
      {"-v", nullptr, "log every request and answer on the standard error stream",
       [](EmuOptions& o, const std::string&) { o.adapter.verbose = true; return true; }},
  };
  return table;
}

// Joins a fixed introduction with one line for each table entry. Help and version are not in the
// table, so their two lines are typed by hand and padded to the same column, 28 characters in.
std::string helpText() {
  std::string h =
      "usage: kvo_adapter_emu [options]\n\n"
      "Emulates an adapter with Kavora OpenThread firmware on a pseudo-terminal. The first line\n"
      "printed is the device to give the tool (kvo_open_thread info -d DEVICE). The emulator stops\n"
      "on SIGINT or SIGTERM, and when its standard input (a pipe or terminal) closes.\n\n"
      "Like OpenThread's co-processor it answers with the request's transaction number, sends its\n"
      "restart notice (LAST_STATUS 112 power-on, 114 software) after a reset and when it comes up\n"
      "(the first request after power-on or after an install finds it waiting), and answers an\n"
      "unknown property with LAST_STATUS PROP_NOT_FOUND.\n\noptions:\n"
      "  -h, --help                show this help and exit\n"
      "  --version                 show the version and exit\n";
  for (const auto& o : options()) {
    // The placeholder is tested first because a switch has a null one, and a std::string must not
    // be built from a null pointer. "--baud" becomes "--baud BPS", while "--generic" stays as it
    // is.
    std::string left = std::string(o.name) + (o.value ? std::string(" ") + o.value : "");
    // Pads the left part to 24 characters: "--baud BPS" has 10 and gets 14 spaces, then the fixed
    // two. The size is compared before subtracting because the difference is unsigned and would
    // wrap for a longer text. The 46 characters of --after-install with its choices get one space
    // plus the two, so that help starts further right.
    h += "  " + left + std::string(left.size() < 24 ? 24 - left.size() : 1, ' ') + "  " + o.help + "\n";
  }
  return h;
}

}  // namespace

EmuParse parseEmuOptions(const std::vector<std::string>& args) {
  // Starts from the defaults of the configuration structs, so a field whose option is not given
  // keeps its initialiser.
  EmuOptions opts;
  // Has to be a statement of its own before the next one, which moves opts away: the handlers must
  // have written their fields by then.
  const auto read = tools::readCommandLine(options(), args, opts, false);
  return tools::parsedCommandLine(read, std::move(opts), {"kvo_adapter_emu", helpText(), false});
}

}  // namespace kvo::emu

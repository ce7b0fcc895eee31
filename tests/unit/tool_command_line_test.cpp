// The command lines of the emulator and the bridge: the shared number parser and option reader,
// and the texts each program answers a wrong command line with, exactly as scripts and users see
// them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bridge_server.hpp"
#include "command_line.hpp"
#include "emulator.hpp"
#include "kvo_version.hpp"

namespace kvo::tools {
namespace {

// A limit is inclusive, so 10 passes with a limit of 10 and 11 does not. A leading zero keeps the
// number decimal: "08" is 8. Only 0x or 0X switches to hexadecimal, and at least one digit must
// follow it. Signs, blanks, exponents and trailing text refuse the whole string.
// 18446744073709551616 is 2^64, one more than the type holds, and must be refused, not wrapped to
// 0.
TEST(ToolCommandLine, Numbers) {
  struct Case {
    const char* text;
    std::uint64_t max;
    // nullopt means the text must be refused, which keeps a refusal distinct from a parsed 0.
    std::optional<std::uint64_t> value;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"10", 10, 10},
      {"11", 10, std::nullopt},
      {"08", 10, 8},
      {"0x1F", 255, 31},
      {"0X1f", 255, 31},
      {"0x100", 255, std::nullopt},
      {"0xFFFFFFFFFFFFFFFF", UINT64_MAX, UINT64_MAX},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"0x", 10, std::nullopt},
      {"0x-1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1 ", 10, std::nullopt},
      {"1e3", 10000, std::nullopt},
      {"0b1", 10, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseNumber(c.text, c.max), c.value);
  }
}

// The upper bound comes before the lower one: with 100, 1 the accepted range is 1 to 100, both
// included. The field starts at 7, a value none of the refused texts could produce, so a write
// before the range check would show.
TEST(ToolCommandLine, SetNumberLeavesTheFieldOnRefusal) {
  int field = 7;
  EXPECT_FALSE(setNumber(field, "0", 100, 1));
  EXPECT_FALSE(setNumber(field, "101", 100, 1));
  EXPECT_FALSE(setNumber(field, "x", 100, 1));
  EXPECT_EQ(field, 7);
  // 0x64 is 100, exactly the upper bound.
  EXPECT_TRUE(setNumber(field, "0x64", 100, 1));
  EXPECT_EQ(field, 100);
}

struct Settings {
  int count = 0;
  bool flag = false;
  std::vector<std::string> names;
};

// A handler stores the value and returns false to refuse it. A null value name marks an option
// that takes no value, so the argument after --flag is read as the next option. The table is built
// on the first call and then shared by reference.
const std::vector<Option<Settings>>& table() {
  static const std::vector<Option<Settings>> options = {
      {"--count", "N", "", [](Settings& s, const std::string& v) { return setNumber(s.count, v, 99); }},
      {"--flag", nullptr, "", [](Settings& s, const std::string&) { return s.flag = true; }},
      {"--name", "TEXT", "", [](Settings& s, const std::string& v) {
         // The name is stored before it is checked, so a refused empty name still ends up in the
         // list. The --name "" case relies on this to show that the reader does not undo what a
         // handler did.
         s.names.push_back(v);
         return !v.empty();
       }},
  };
  return options;
}

// Options take effect one by one, and those before the ending argument stay applied: --count 5
// --bogus --count 6 leaves 5. A repeated --count overwrites while a repeated --name adds. The
// argument after an option that needs a value is taken as it is, so --name --b stores "--b".
TEST(ToolCommandLine, ReadsUpToTheFirstArgumentThatEndsIt) {
  using R = CommandLineRead;
  struct Case {
    std::vector<std::string> args;
    // When set, an argument is split at its first "=", so --name=a=b gives "a=b". When clear,
    // --count=5 as a whole is an unknown option.
    bool inlineValues;
    R::Outcome outcome;
    std::string detail;  // the unknown argument, or the reason of a refusal
    int count;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {{}, false, R::READ, "", 0, {}},
      {{"--count", "5", "--flag", "--name", "a", "--name", "--b"}, false, R::READ, "", 5, {"a", "--b"}},
      {{"--count", "5", "--count", "6"}, false, R::READ, "", 6, {}},
      {{"--count", "5", "-h", "--bogus"}, false, R::HELP, "", 5, {}},
      {{"--help", "--count", "5"}, false, R::HELP, "", 0, {}},
      {{"--version", "--bogus"}, false, R::VERSION, "", 0, {}},
      {{"--count", "5", "--bogus", "--count", "6"}, false, R::UNKNOWN, "--bogus", 5, {}},
      {{"--count"}, false, R::REFUSED, "--count needs a value", 0, {}},
      {{"--count", "100"}, false, R::REFUSED, "bad value for --count: 100", 0, {}},
      {{"--name", ""}, false, R::REFUSED, "bad value for --name: ", 0, {""}},
      // "=" joins a value only where the program takes it so.
      {{"--count=5"}, false, R::UNKNOWN, "--count=5", 0, {}},
      {{"--count=5"}, true, R::READ, "", 5, {}},
      {{"--count="}, true, R::REFUSED, "bad value for --count: ", 0, {}},
      {{"--name=a=b"}, true, R::READ, "", 0, {"a=b"}},
      {{"--flag=whatever"}, true, R::READ, "", 0, {}},
      {{"--bogus=1"}, true, R::UNKNOWN, "--bogus=1", 0, {}},
      {{"--help=1"}, true, R::UNKNOWN, "--help=1", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args) + (c.inlineValues ? " inline" : ""));
    // Fresh settings for each case, since names would otherwise pile up from one case to the next.
    Settings settings;
    const CommandLineRead read = readCommandLine(table(), c.args, settings, c.inlineValues);
    EXPECT_EQ(read.outcome, c.outcome);
    // Cases that read through or end at help or version have an empty detail, so they also require
    // an empty reason.
    EXPECT_EQ(c.outcome == R::UNKNOWN ? read.argument : read.reason, c.detail);
    EXPECT_EQ(settings.count, c.count);
    EXPECT_EQ(settings.names, c.names);
  }
}

// What each program answers: exit status, standard output, standard error.
struct ProgramCase {
  std::vector<std::string> args;
  int exitCode;
  std::string out, err;
};

// The parser is a template parameter because only exitCode, out, err and options are needed from
// its result, whatever the type of the options.
template <typename Parse, std::size_t N>
void expectAnswers(Parse parse, const ProgramCase (&cases)[N]) {
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto parsed = parse(c.args);
    EXPECT_EQ(parsed.exitCode, c.exitCode);
    EXPECT_EQ(parsed.out, c.out);
    EXPECT_EQ(parsed.err, c.err);
    // In these cases the program has nothing to run, so no options may come back, even when
    // --version exits with 0.
    EXPECT_FALSE(parsed.options.has_value());
  }
}

// Texts are compared whole, line end included. The emulator does not join values with "=", so
// --baud=5 is unknown. "5" is half a byte of hex, and 0x100000000 is one more than 32 bits hold.
TEST(ToolCommandLine, EmulatorTexts) {
  const std::string E = "kvo_adapter_emu: error: ";
  const ProgramCase cases[] = {
      {{"--version"}, 0, std::string("kvo_adapter_emu ") + KVO_VERSION_TEXT + "\n", ""},
      {{"--bogus"}, 2, "", E + "unknown option --bogus (see --help)\n"},
      {{"--baud=5"}, 2, "", E + "unknown option --baud=5 (see --help)\n"},
      {{"--baud"}, 2, "", E + "--baud needs a value\n"},
      {{"--baud", "x"}, 2, "", E + "bad value for --baud: x\n"},
      {{"--baud", "4000001"}, 2, "", E + "bad value for --baud: 4000001\n"},
      {{"--after-install", "later"}, 2, "", E + "bad value for --after-install: later\n"},
      {{"--stray-bytes", ""}, 2, "", E + "bad value for --stray-bytes: \n"},
      {{"--stray-bytes", "5"}, 2, "", E + "bad value for --stray-bytes: 5\n"},
      {{"--new-version", "0x100000000"}, 2, "", E + "bad value for --new-version: 0x100000000\n"},
      {{"--sapi-notify", "rail,loud"}, 2, "", E + "bad value for --sapi-notify: rail,loud\n"},
  };
  expectAnswers(emu::parseEmuOptions, cases);
}

TEST(ToolCommandLine, EmulatorSettings) {
  // 0x1C200 is 65536 + 49152 + 512 = 115200. Stray bytes are read as pairs of hex digits, so 55aa
  // becomes two bytes.
  const auto parsed = emu::parseEmuOptions({"--baud", "0x1C200", "--uuid", "0xFFFFFFFFFFFFFFFF", "--delay-ms", "7",
                                            "--wire-time", "--bad-fcs", "--stray-bytes", "55aa", "--vanish-after",
                                            "3", "--new-version", "0x01020305", "--sapi-rssi", "0xC0"});
  // Stops the test here, because the next line dereferences the optional; the parser's own error
  // text is printed with the failure.
  ASSERT_TRUE(parsed.options.has_value()) << parsed.err;
  const emu::EmuOptions& o = *parsed.options;
  EXPECT_EQ(o.adapter.baudrate, 115200);
  EXPECT_EQ(o.adapter.uuid, UINT64_MAX);
  EXPECT_EQ(o.adapter.newVersion, std::optional<std::uint32_t>(0x01020305));
  EXPECT_EQ(o.sapi.rssi, 0xC0);
  EXPECT_EQ(o.faults.delayMs, 7);
  EXPECT_TRUE(o.faults.wireTime);
  EXPECT_TRUE(o.faults.badFcs);
  EXPECT_EQ(o.faults.strayBytes, (Bytes{0x55, 0xAA}));
  EXPECT_EQ(o.faults.vanishAfter, 3);
}

// An unknown option is answered with the full usage before the error, a bad or missing value with
// the error alone. The certificate and key options are each well formed, but are refused together
// when --tls is absent.
TEST(ToolCommandLine, BridgeTexts) {
  const std::string E = "kvo_serial_bridge: error: ";
  const std::string usage = bridge::parseBridgeOptions({"--help"}).out;
  // Searching backwards from position 0 can only match at the start, so this checks the prefix.
  // The rest of the usage text is taken as the program gives it.
  ASSERT_EQ(usage.rfind("usage: kvo_serial_bridge [options]\n", 0), 0u) << usage;
  const ProgramCase cases[] = {
      {{"--version"}, 0, std::string("kvo_serial_bridge ") + KVO_VERSION_TEXT + "\n", ""},
      {{"--bogus"}, 2, "", usage + E + "unknown option --bogus\n"},
      {{"--help=1"}, 2, "", usage + E + "unknown option --help=1\n"},
      {{"--port"}, 2, "", E + "--port needs a value\n"},
      {{"--port=70000"}, 2, "", E + "bad value for --port: 70000\n"},
      {{"--port", "-1"}, 2, "", E + "bad value for --port: -1\n"},
      {{"--max-clients", "0"}, 2, "", E + "bad value for --max-clients: 0\n"},
      {{"--max-message", "0"}, 2, "", E + "bad value for --max-message: 0\n"},
      {{"--port-record", "a,0x10000,1,,d"}, 2, "", E + "bad value for --port-record: a,0x10000,1,,d\n"},
      {{"--tls-cert", "c.pem", "--tls-key", "k.pem"}, 2, "", E + "--tls-cert and --tls-key go together, with --tls\n"},
  };
  expectAnswers(bridge::parseBridgeOptions, cases);
}

TEST(ToolCommandLine, BridgeSettings) {
  // 0x1F90 is 8080. In the port record the empty fourth field becomes nullopt, and the fifth takes
  // all the remaining text, so the comma in "A, B" does not split it.
  const auto parsed = bridge::parseBridgeOptions(
      {"--port=0x1F90", "--max-message", "1073741824", "--port-record", "ttyX,0x10C4,60000,,A, B", "--tls=on"});
  ASSERT_TRUE(parsed.options.has_value()) << parsed.err;
  const auto& o = *parsed.options;
  EXPECT_EQ(o.port, 8080);
  EXPECT_EQ(o.maxMessage, std::size_t{1} << 30);
  EXPECT_TRUE(o.tls);
  // The size must hold before the first record is indexed.
  ASSERT_EQ(o.records.size(), 1u);
  EXPECT_EQ(o.records[0], (PortRecord{"ttyX", 0x10C4, 60000, std::nullopt, "A, B"}));
}

}  // namespace
}  // namespace kvo::tools

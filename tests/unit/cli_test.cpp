// The command line: parsing as argparse does, help pages, usage errors, the banner, the logging
// set-up of the handlers and the dispatch.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/usage_texts.hpp"
#include "cli/args.hpp"
#include "cli/commands.hpp"
#include "common/kvo_aux.hpp"
#include "kvo_version.hpp"
#include "support/temp_dir.hpp"

namespace kvo {
namespace {

namespace fs = std::filesystem;
using test::RADIOTEST_USAGE;

// Eight sub-commands make the main usage longer than a line: wrapped as argparse wraps it.
const std::string MAIN_USAGE =
    "usage: kvo_open_thread [-h] [--version]\n"
    "                       {info,update,bootloader,se,uart,radiotest,ports,inspect}\n"
    "                       ...\n";
// Usage of a sub-command with the common options: wrapped under the program name.
std::string commandUsage(const std::string& name, const std::string& positional = "") {
  // Continuation lines start below the first option. "usage: kvo_open_thread " has 23 characters,
  // so "info" with its blank gives an indent of 28.
  const std::string indent(std::string("usage: kvo_open_thread ").size() + name.size() + 1, ' ');
  // These two lines are fixed for each sub-command with a device. The level list alone has 60
  // characters, which after an indent of 28 already passes 78, so it stands on a line of its own
  // and is never broken.
  std::string text = "usage: kvo_open_thread " + name + " [-h] -d DEVICE [-b BAUDRATE]\n" + indent +
                     "[-dbg {CRITICAL,FATAL,ERROR,WARN,WARNING,INFO,DEBUG,NOTSET}]\n";
  // The rest fills lines of at most 78 columns, as argparse fills them.
  std::string line = indent;
  // For "info" the first two parts bring the line to 71 columns; "[--json]" with its blank would
  // make it 80, so it opens the next line. A longer command name moves these breaks, which is why
  // the text is computed and not written out per command.
  for (const std::string part : {"[-dbgo DEBUG_FILENAME]", "[-dbgf DEBUG_FORMAT]", "[--json]",
                                 "[--token-file TOKEN_FILE]", "[--strict-tls]", "[--tls-ca TLS_CA]"}) {
    // The first condition keeps a part that directly follows the indent from being pushed down,
    // which would leave a line of blanks only. The extra 1 is the blank that separates two parts.
    if (line.size() > indent.size() && line.size() + 1 + part.size() > 78) {
      text += line + "\n";
      line = indent;
    }
    // The separating blank is left out for the first part of a line, since the indent already
    // places it.
    line += (line.size() > indent.size() ? " " : "") + part;
  }
  // The loop writes a line out only when the next part does not fit, so the last one is still
  // pending here.
  text += line + "\n";
  // Once the usage is wrapped, argparse puts positional arguments on lines of their own after the
  // options, even if they would fit behind the last option.
  if (!positional.empty()) text += indent + positional + "\n";
  return text;
}


// The fields a run uses, in one line, so a case compares them all at once.
std::string describe(const Args& a) {
  // The table is indexed by the numeric value of the command, so its order must follow the
  // enumerators of `Command`. A new command needs its name at the same position here, or the cases
  // compare against the wrong name or read past the table.
  static const char* const names[] = {"banner", "info", "update", "bootloader", "se", "uart", "radiotest", "ports", "inspect"};
  return fmt::format("{} d={} b={} dbg={} dbgo={} dbgf={} file={} new={} m={} fr={} c={} p={} t={}",
                     names[static_cast<int>(a.command)], a.device, a.baudrate, a.debug,
                     a.debug_filename.value_or("<none>"), a.debug_format, a.filename, a.newBaudrate, a.mode, a.freq,
                     a.channel, a.power, a.timeout);
}

// Turns either result of `parseArgs` into one text: the fields when a command is to run, or the
// exit code and both output texts when parsing ended the program. A case that expects fields
// therefore shows the full error message when the line is refused.
std::string parsed(const std::vector<std::string>& argv) {
  const auto result = parseArgs(argv);
  if (const auto* outcome = std::get_if<ParseOutcome>(&result)) {
    return fmt::format("exit {}\nout: {}\nerr: {}", outcome->exitCode, outcome->out, outcome->err);
  }
  return describe(std::get<Args>(result));
}

// Brackets around each argument keep empty ones and inner blanks visible in a failure message:
// {"-d", ""} becomes [-d][].
std::string joined(const std::vector<std::string>& argv) {
  std::string text;
  for (const auto& a : argv) text += "[" + a + "]";
  return text;
}

// The part of the `describe` text that follows the device when no common option is given. Cases
// that change one of these values write the whole stretch out instead.
constexpr std::string_view DEFAULTS = "b=115200 dbg=ERROR dbgo=<none> dbgf=%(levelname)-8s [%(asctime)s]  %(message)s";

// Each case compares the complete set of fields, so a new field in `describe` or a changed default
// has to be carried into `DEFAULTS`, `rest` and the cases that spell them out.
TEST(ParseArgs, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> argv;
    std::string want;
  };
  // A `std::string` copy is needed because the cases join it with `+`, which does not take a
  // `std::string_view`.
  const std::string common(DEFAULTS);
  // The radio test defaults show up for every command, since they are initial values of `Args` and
  // not something the radiotest parser adds.
  const std::string rest = " file= new=0 m=PKG fr=2P4GHZ c=11 p=180 t=1000";
  // An argument that is no option as a whole is split after a short option: "-dbgfoo" is neither
  // -dbg nor -dbgf, so it becomes -d with the value "bgfoo". With "=" the name before it is
  // matched first, so "-dbg=INFO" is the level. "-f" reaches -fr as its only match among the
  // radiotest options. A text with a blank, such as " -1_0 ", is never taken for an option and so
  // can be the positional speed, here -10.
  const Case cases[] = {
      {{}, "banner d= " + common + rest},
      {{"info", "-d", "/dev/ttyUSB0"}, "info d=/dev/ttyUSB0 " + common + rest},
      {{"info", "-d", "x", "-dbg", "WARN"},
       "info d=x b=115200 dbg=WARN dbgo=<none> dbgf=%(levelname)-8s [%(asctime)s]  %(message)s" + rest},
      // Abbreviated long options; the exact name wins over the longer ones it starts.
      {{"info", "--dev", "x", "--bau", "9", "--debug_fi", "f", "--debug_fo", "g", "--debug", "NOTSET"},
       "info d=x b=9 dbg=NOTSET dbgo=f dbgf=g" + rest},
      {{"info", "--dev=x", "--debug_fo=%%"}, "info d=x b=115200 dbg=ERROR dbgo=<none> dbgf=%%" + rest},
      // Attached values, "=" after single-dash options, the last of repeated options.
      {{"info", "-dx"}, "info d=x " + common + rest},
      {{"info", "-d=x", "-dbg=INFO"},
       "info d=x b=115200 dbg=INFO dbgo=<none> dbgf=%(levelname)-8s [%(asctime)s]  %(message)s" + rest},
      {{"info", "-d", "x", "-dbgfoo"}, "info d=bgfoo " + common + rest},
      {{"info", "-d", "x", "-d", "y"}, "info d=y " + common + rest},
      // Values that look like options but are not: negative numbers, texts with blanks, "--".
      {{"info", "-d", "-5"}, "info d=-5 " + common + rest},
      {{"info", "-d", "-x y"}, "info d=-x y " + common + rest},
      {{"info", "-d", ""}, "info d= " + common + rest},
      {{"info", "-d", "x", "--debug_format="}, "info d=x b=115200 dbg=ERROR dbgo=<none> dbgf=" + rest},
      {{"update", "fw.bin", "-d", "x"},
       "update d=x " + common + " file=fw.bin new=0 m=PKG fr=2P4GHZ c=11 p=180 t=1000"},
      {{"bootloader", "-d", "x", "pkg.kvo"},
       "bootloader d=x " + common + " file=pkg.kvo new=0 m=PKG fr=2P4GHZ c=11 p=180 t=1000"},
      {{"se", "-d", "x", "--", "-f"}, "se d=x " + common + " file=-f new=0 m=PKG fr=2P4GHZ c=11 p=180 t=1000"},
      {{"update", "-d", "x", "f", "--"}, "update d=x " + common + " file=f new=0 m=PKG fr=2P4GHZ c=11 p=180 t=1000"},
      // Integers as Python's int() reads them.
      {{"uart", " -1_0 ", "-d", "x"}, "uart d=x " + common + " file= new=-10 m=PKG fr=2P4GHZ c=11 p=180 t=1000"},
      {{"uart", "-5", "-d", "x"}, "uart d=x " + common + " file= new=-5 m=PKG fr=2P4GHZ c=11 p=180 t=1000"},
      {{"uart", "921600", "-d", "x", "-b", "+0_09600"},
       "uart d=x b=9600 dbg=ERROR dbgo=<none> dbgf=%(levelname)-8s [%(asctime)s]  %(message)s file= new=921600 m=PKG "
       "fr=2P4GHZ c=11 p=180 t=1000"},
      {{"info", "-d", "x", "-b", "-9223372036854775808"},
       "info d=x b=-9223372036854775808 dbg=ERROR dbgo=<none> dbgf=%(levelname)-8s [%(asctime)s]  %(message)s" + rest},
      {{"radiotest", "-d", "x"}, "radiotest d=x " + common + rest},
      {{"radiotest", "-d", "x", "-fr", "BLE_CODED_125KBPS", "-m", "MODEM", "-c", "26", "-p", "3", "-t", "0"},
       "radiotest d=x " + common + " file= new=0 m=MODEM fr=BLE_CODED_125KBPS c=26 p=3 t=0"},
      // The edges of what the radio test request can carry.
      {{"radiotest", "-d", "x", "-c", "0", "-p", "255", "-t", "4294967295"},
       "radiotest d=x " + common + " file= new=0 m=PKG fr=2P4GHZ c=0 p=255 t=4294967295"},
      {{"radiotest", "-d", "x", "-c", "255", "-p", "0"},
       "radiotest d=x " + common + " file= new=0 m=PKG fr=2P4GHZ c=255 p=0 t=1000"},
      {{"radiotest", "-mCARRIER", "-dx", "-f", "ZIGBEE", "--t", "5"},
       "radiotest d=x " + common + " file= new=0 m=CARRIER fr=ZIGBEE c=11 p=180 t=5"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.argv), c.want) << joined(c.argv);
  // Goes through the level names the logging code itself reports, so a name known there but
  // refused by the parser fails here. The name must come back as typed: WARN is not turned into
  // WARNING, nor FATAL into CRITICAL.
  for (const auto& name : kvoLevelNames()) {
    EXPECT_EQ(parsed({"info", "-d", "x", "-dbg", name}),
              "info d=x b=115200 dbg=" + name + " dbgo=<none> dbgf=%(levelname)-8s [%(asctime)s]  %(message)s" + rest);
  }
}

// A refused line ends with exit code 2, nothing on the standard output and, on the error output,
// the usage of the parser that found the error followed by one message line. Which parser speaks
// is part of the expectation: a bad value is reported by the sub-command, an argument nobody knows
// by the main parser.
TEST(ParseArgs, UsageErrors) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const std::string info = commandUsage("info");
  // The positional name passed here appears in the usage; in the message for missing arguments it
  // comes before -d/--device, in the order of declaration.
  const std::string update = commandUsage("update", "filename");
  const std::string uart = commandUsage("uart", "new");
  // Leftover arguments are collected and reported once at the end, with the main usage even when
  // they stood after the sub-command: "-x info -d a -z" yields one message naming -x and -z.
  const std::string mainError = MAIN_USAGE + "kvo_open_thread: error: ";
  // Errors of a sub-command carry its name in the program part, "kvo_open_thread info", and its
  // own usage.
  const std::string infoError = info + "kvo_open_thread info: error: ";
  const std::string choices = "(choose from 'info', 'update', 'bootloader', 'se', 'uart', 'radiotest', 'ports', 'inspect')\n";
  // Order decides several of these. In "-d x info" the main parser does not know -d, so x is read
  // as the sub-command; in "-d info" the word info is the sub-command and then lacks its device.
  // After "--" even -d is a plain argument. In "-hx" the x is no option, so it counts as a value
  // for -h, while "-hd" reads as -h and -d, and the missing value of -d is found before any help
  // is printed. Range messages show the parsed number, so "1_000" appears as 1000.
  const Case cases[] = {
      {{"info"}, infoError + "the following arguments are required: -d/--device\n"},
      {{"update"},
       update + "kvo_open_thread update: error: the following arguments are required: filename, -d/--device\n"},
      {{"update", "f"}, update + "kvo_open_thread update: error: the following arguments are required: -d/--device\n"},
      {{"update", "--", "f", "-d", "x"},
       update + "kvo_open_thread update: error: the following arguments are required: -d/--device\n"},
      // An option before the sub-command belongs to nobody.
      {{"-d", "x", "info"},
       mainError + "argument {info,update,bootloader,se,uart,radiotest,ports,inspect}: invalid choice: 'x' " + choices},
      {{"-d", "info"}, infoError + "the following arguments are required: -d/--device\n"},
      {{"--bogus", "info", "-d", "x"}, mainError + "unrecognized arguments: --bogus\n"},
      {{"foo"}, mainError + "argument {info,update,bootloader,se,uart,radiotest,ports,inspect}: invalid choice: 'foo' " + choices},
      {{"--"}, mainError + "unrecognized arguments: --\n"},
      {{"info", "-d", "x", "extra"}, mainError + "unrecognized arguments: extra\n"},
      {{"-x", "info", "-d", "a", "-z"}, mainError + "unrecognized arguments: -x -z\n"},
      {{"info", "-d", "x", "-c", "1"}, mainError + "unrecognized arguments: -c 1\n"},
      {{"update", "a", "b", "-d", "x"}, mainError + "unrecognized arguments: b\n"},
      {{"info", "-dbg", "debug", "-d", "x"},
       infoError + "argument -dbg/--debug: invalid choice: 'debug' (choose from 'CRITICAL', 'FATAL', 'ERROR', 'WARN', "
                   "'WARNING', 'INFO', 'DEBUG', 'NOTSET')\n"},
      {{"uart", "abc", "-d", "x"}, uart + "kvo_open_thread uart: error: argument new: invalid int value: 'abc'\n"},
      {{"uart", "1__0", "-d", "x"}, uart + "kvo_open_thread uart: error: argument new: invalid int value: '1__0'\n"},
      {{"info", "-d", "x", "-b", "1e3"}, infoError + "argument -b/--baudrate: invalid int value: '1e3'\n"},
      {{"info", "-d", "x", "-b", "0x10"}, infoError + "argument -b/--baudrate: invalid int value: '0x10'\n"},
      {{"info", "-d", "x", "-b", "it's"}, infoError + "argument -b/--baudrate: invalid int value: \"it's\"\n"},
      // Beyond 64 bits (Python would take it; no line speed is that large).
      {{"info", "-d", "x", "-b", "9223372036854775808"},
       infoError + "argument -b/--baudrate: invalid int value: '9223372036854775808'\n"},
      {{"info", "--debug_", "x", "-d", "y"},
       infoError + "ambiguous option: --debug_ could match --debug_filename, --debug_format\n"},
      {{"info", "--deb", "x", "-d", "y"},
       infoError + "ambiguous option: --deb could match --debug, --debug_filename, --debug_format\n"},
      {{"info", "-db", "x", "-d", "y"}, infoError + "ambiguous option: -db could match -d, -dbg, -dbgo, -dbgf\n"},
      {{"info", "-d", "x", "-b"}, infoError + "argument -b/--baudrate: expected one argument\n"},
      {{"info", "-d", "--", "x"}, infoError + "argument -d/--device: expected one argument\n"},
      {{"info", "-d", "x", "-dbgf", "-%(message)s"},
       infoError + "argument -dbgf/--debug_format: expected one argument\n"},
      {{"info", "-hx"}, infoError + "argument -h/--help: ignored explicit argument 'x'\n"},
      {{"info", "-hd"}, infoError + "argument -d/--device: expected one argument\n"},
      {{"info", "-d", "x", "--help="}, infoError + "argument -h/--help: ignored explicit argument ''\n"},
      {{"info", "-d", "x", "-b", "z", "-h"}, infoError + "argument -b/--baudrate: invalid int value: 'z'\n"},
      {{"radiotest", "-d", "x", "-m", "modem"},
       RADIOTEST_USAGE + "kvo_open_thread radiotest: error: argument -m/--mode: invalid choice: 'modem' (choose from "
                         "'CARRIER', 'PN9', 'B10', 'PKG', 'MODEM')\n"},
      {{"radiotest", "-d", "x", "-c", ""},
       RADIOTEST_USAGE + "kvo_open_thread radiotest: error: argument -c/--channel: invalid int value: ''\n"},
      // Values the radio test request cannot carry are refused before anything is opened.
      {{"radiotest", "-d", "x", "-c", "256"},
       RADIOTEST_USAGE + "kvo_open_thread radiotest: error: argument -c/--channel: 256 is out of range 0 to 255\n"},
      {{"radiotest", "-d", "x", "-c", "-1"},
       RADIOTEST_USAGE + "kvo_open_thread radiotest: error: argument -c/--channel: -1 is out of range 0 to 255\n"},
      {{"radiotest", "-d", "x", "-p", "-3"},
       RADIOTEST_USAGE + "kvo_open_thread radiotest: error: argument -p/--power: -3 is out of range 0 to 255\n"},
      {{"radiotest", "-d", "x", "--power=1_000"},
       RADIOTEST_USAGE + "kvo_open_thread radiotest: error: argument -p/--power: 1000 is out of range 0 to 255\n"},
      {{"radiotest", "-d", "x", "-t", "4294967296"},
       RADIOTEST_USAGE +
           "kvo_open_thread radiotest: error: argument -t/--timeout: 4294967296 is out of range 0 to 4294967295\n"},
      {{"radiotest", "-d", "x", "-t", "-1"},
       RADIOTEST_USAGE + "kvo_open_thread radiotest: error: argument -t/--timeout: -1 is out of range 0 to 4294967295\n"},
  };
  // The shared prefix is added here, so an error that also wrote to the standard output or ended
  // with another code would fail in each case.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.argv), "exit 2\nout: \nerr: " + c.err) << joined(c.argv);
}

// Built from `MAIN_USAGE`, which must stay defined above it: constants at this level are
// initialised in the order they are written, and a later one would still be empty here.
const std::string MAIN_HELP =
    MAIN_USAGE +
    "\n"
    "Kavora OpenThread Serial Tool\n"
    "\n"
    "positional arguments:\n"
    "  {info,update,bootloader,se,uart,radiotest,ports,inspect}\n"
    "    info                Prints board information\n"
    "    update              Firmware upgrade\n"
    "    bootloader          Bootloader upgrade\n"
    "    se                  SE Upgrade\n"
    "    uart                Set UART speed\n"
    "    radiotest           Radio test\n"
    "    ports               List serial ports\n"
    "    inspect             Image or package file: contents, verdict, placement\n"
    "\n"
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  --version             show program's version number and exit\n";

// Kept apart from `HELP_AND_DEVICE` because radiotest prints its own options between the two. An
// option heading of up to 20 characters shares its line with the help text, which starts after 24
// columns; a longer one, such as "--token-file TOKEN_FILE" with 23, pushes the text to the next
// line.
const std::string COMMON_OPTIONS_HELP =
    "  -b BAUDRATE, --baudrate BAUDRATE\n"
    "                        Baude rate from 9600 to 921600\n"
    "  -dbg {CRITICAL,FATAL,ERROR,WARN,WARNING,INFO,DEBUG,NOTSET}, --debug "
    "{CRITICAL,FATAL,ERROR,WARN,WARNING,INFO,DEBUG,NOTSET}\n"
    "                        Log level\n"
    "  -dbgo DEBUG_FILENAME, --debug_filename DEBUG_FILENAME\n"
    "                        Log output file name\n"
    "  -dbgf DEBUG_FORMAT, --debug_format DEBUG_FORMAT\n"
    "                        Logging format\n"
    "  --json                Write JSON Lines to the standard output, one object\n"
    "                        per event\n"
    "  --token-file TOKEN_FILE\n"
    "                        File whose first line is the bridge's access secret\n"
    "  --strict-tls          Refuse a bridge certificate that is neither pinned nor\n"
    "                        signed by --tls-ca\n"
    "  --tls-ca TLS_CA       CA certificates (PEM) that sign bridges' certificates\n";

// Start of the option list for the sub-commands that need a device. The ports command has none and
// spells out its own list.
const std::string HELP_AND_DEVICE =
    "options:\n"
    "  -h, --help            show this help message and exit\n"
    "  -d DEVICE, --device DEVICE\n"
    "                        Device file (UNIX) or COM-port (WINDOWS)\n";

// Help and version are successful ends: exit code 0, the text on the standard output and nothing
// on the error output.
TEST(ParseArgs, HelpAtEveryLevel) {
  const std::string infoHelp = commandUsage("info") + "\n" + HELP_AND_DEVICE + COMMON_OPTIONS_HELP;
  // A positional argument adds a section of its own between the usage and the options, with a
  // blank line on either side.
  const std::string uartHelp = commandUsage("uart", "new") +
                               "\npositional arguments:\n"
                               "  new                   Baude rate from 9600 to 921600\n\n" +
                               HELP_AND_DEVICE + COMMON_OPTIONS_HELP;
  // Adjacent literals join into one text, so the breaks inside the -fr choices exist only in this
  // source; the program prints that heading as one long line. Choices are listed in the order the
  // parser declares them, so reordering them there changes this text.
  const std::string radiotestHelp =
      RADIOTEST_USAGE + "\n" + HELP_AND_DEVICE +
      "  -m {CARRIER,PN9,B10,PKG,MODEM}, --mode {CARRIER,PN9,B10,PKG,MODEM}\n"
      "                        Rail test mode\n"
      "  -fr {ZIGBEE,2P4GHZ_ANTDIV_COEX,2P4GHZ_COEX,2P4GHZ_ANTDIV,2P4GHZ,BLE_CODED_500KBPS,BLE_CODED_125KBPS,"
      "BLE_2MBPS,BLE_1MBPS}, --freq {ZIGBEE,2P4GHZ_ANTDIV_COEX,2P4GHZ_COEX,2P4GHZ_ANTDIV,2P4GHZ,BLE_CODED_500KBPS,"
      "BLE_CODED_125KBPS,BLE_2MBPS,BLE_1MBPS}\n"
      "                        Rail test mode\n"
      "  -c CHANNEL, --channel CHANNEL\n"
      "                        Channel. For most cases\n"
      "  -p POWER, --power POWER\n"
      "                        Power\n"
      "  -t TIMEOUT, --timeout TIMEOUT\n"
      "                        Timeout in milliseconds\n" +
      COMMON_OPTIONS_HELP;
  struct Case {
    std::vector<std::string> argv;
    std::string out;
  };
  // The first help or version option reached ends the parse. "-h info" therefore prints the main
  // help and "info -h" that of info, and a bad "-b z" after -h is never looked at, whereas the
  // usage errors above refuse the same value when it comes before. "-hd y" first gives y to -d and
  // then prints help, so it succeeds where "-hd" alone fails.
  const Case cases[] = {
      {{"-h"}, MAIN_HELP},
      {{"--help"}, MAIN_HELP},
      {{"--version"}, std::string("kvo_open_thread ") + KVO_VERSION_TEXT + "\n"},
      {{"--vers", "info"}, std::string("kvo_open_thread ") + KVO_VERSION_TEXT + "\n"},
      {{"--he"}, MAIN_HELP},
      {{"-hh"}, MAIN_HELP},
      {{"-h", "info"}, MAIN_HELP},
      {{"info", "-h"}, infoHelp},
      {{"info", "-d", "x", "-h", "-b", "z"}, infoHelp},  // help ends the parse where it stands
      {{"info", "-d", "x", "-hd", "y"}, infoHelp},
      {{"uart", "--h"}, uartHelp},
      {{"radiotest", "--help"}, radiotestHelp},
  };
  // Comparing the error output as well makes sure that help never comes with a message.
  for (const auto& c : cases) EXPECT_EQ(parsed(c.argv), "exit 0\nout: " + c.out + "\nerr: ") << joined(c.argv);
}

// ports, the seventh sub-command: no device, an optional bridge host and the logging options.
TEST(ParseArgs, PortsListing) {
  // Shortens the result to what matters for this command. A refused line becomes the single word
  // "refused", so a failed case shows that parsing ended but not why; the refusals below use
  // `parsed` to check their full text.
  const auto accepted = [](const std::vector<std::string>& argv) {
    const auto result = parseArgs(argv);
    const auto* args = std::get_if<Args>(&result);
    if (!args) return std::string("refused");
    // The first five characters of the `describe` text are just the command name, as "ports" has
    // five letters. Another command would show up as a different word or with a trailing blank.
    return fmt::format("{} host={} dbg={}", describe(*args).substr(0, 5), args->host.value_or("<none>"), args->debug);
  };
  // Without --host the field stays unset, which differs from an empty host and stands for this
  // machine.
  EXPECT_EQ(accepted({"ports"}), "ports host=<none> dbg=ERROR");
  EXPECT_EQ(accepted({"ports", "--host", "10.0.0.2:8765", "-dbg", "INFO"}), "ports host=10.0.0.2:8765 dbg=INFO");
  // The value may be attached to the short option, as with -d of the other commands.
  EXPECT_EQ(accepted({"ports", "-Hh:1"}), "ports host=h:1 dbg=ERROR");
  EXPECT_EQ(accepted({"ports", "--ho=h:2"}), "ports host=h:2 dbg=ERROR");
  // Written out because `commandUsage` begins with -d and -b, which this command lacks. The indent
  // is 29 here, and the line from "[--json]" to "[--strict-tls]" fills the 78 columns exactly.
  const std::string usage =
      "usage: kvo_open_thread ports [-h] [-H HOST]\n"
      "                             [-dbg {CRITICAL,FATAL,ERROR,WARN,WARNING,INFO,DEBUG,NOTSET}]\n"
      "                             [-dbgo DEBUG_FILENAME] [-dbgf DEBUG_FORMAT]\n"
      "                             [--json] [--token-file TOKEN_FILE] [--strict-tls]\n"
      "                             [--tls-ca TLS_CA]\n";
  // No device option: "-d" only starts the logging options.
  EXPECT_EQ(parsed({"ports", "-d", "x"}),
            "exit 2\nout: \nerr: " + usage + "kvo_open_thread ports: error: ambiguous option: -d could match -dbg, -dbgo, -dbgf\n");
  // Unlike "-d", the long name is not the start of any option of this command, so nothing is
  // ambiguous. It is left over together with its value and reported by the main parser, with the
  // main usage.
  EXPECT_EQ(parsed({"ports", "--device", "x"}),
            "exit 2\nout: \nerr: " + MAIN_USAGE + "kvo_open_thread: error: unrecognized arguments: --device x\n");
  // "-H HOST, --host HOST" has exactly 20 characters, the longest heading that still shares its
  // line with the help text. A longer option name or placeholder would move the text down a line.
  EXPECT_EQ(parsed({"ports", "-h"}),
            "exit 0\nout: " + usage +
                "\noptions:\n"
                "  -h, --help            show this help message and exit\n"
                "  -H HOST, --host HOST  Bridge host (HOST:PORT); absent: this machine\n"
                "  -dbg {CRITICAL,FATAL,ERROR,WARN,WARNING,INFO,DEBUG,NOTSET}, --debug "
                "{CRITICAL,FATAL,ERROR,WARN,WARNING,INFO,DEBUG,NOTSET}\n"
                "                        Log level\n"
                "  -dbgo DEBUG_FILENAME, --debug_filename DEBUG_FILENAME\n"
                "                        Log output file name\n"
                "  -dbgf DEBUG_FORMAT, --debug_format DEBUG_FORMAT\n"
                "                        Logging format\n"
                "  --json                Write JSON Lines to the standard output, one object\n"
                "                        per event\n"
                "  --token-file TOKEN_FILE\n"
                "                        File whose first line is the bridge's access secret\n"
                "  --strict-tls          Refuse a bridge certificate that is neither pinned nor\n"
                "                        signed by --tls-ca\n"
                "  --tls-ca TLS_CA       CA certificates (PEM) that sign bridges' certificates\n"
                "\nerr: ");
}

// The bridge's access options are taken when spelled out only: every abbreviation of the other
// options means what it meant before they came.
TEST(ParseArgs, BridgeAccessOptionsLeaveAbbreviationsAsTheyWere) {
  // Gives the timeout next to the three access options, because an abbreviation taken by the wrong
  // option would show in one of them.
  const auto access = [](const std::vector<std::string>& argv) -> std::string {
    const auto result = parseArgs(argv);
    if (const auto* args = std::get_if<Args>(&result)) {
      return fmt::format("t={} token={} strict={} ca={}", args->timeout, args->token_file.value_or("-"),
                         args->strict_tls, args->tls_ca.value_or("-"));
    }
    const auto& outcome = std::get<ParseOutcome>(result);
    // Cuts the usage off and keeps the message from its last "error: " on. An outcome without that
    // word, such as a help page, makes `substr` throw and so fails the test.
    return outcome.err.substr(outcome.err.rfind("error: "));
  };
  // --token-file and --tls-ca also begin with "--t", yet "--t" and "--ti" must still mean
  // --timeout and not become ambiguous. The price is that "--tok" matches nothing, so it and its
  // value are both left over as unrecognized.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"radiotest", "-d", "x", "--t", "5"}, "t=5 token=- strict=false ca=-"},
      {{"radiotest", "-d", "x", "--ti", "6"}, "t=6 token=- strict=false ca=-"},
      {{"radiotest", "-d", "x", "--token-file", "f", "--strict-tls", "--tls-ca=c"}, "t=1000 token=f strict=true ca=c"},
      {{"info", "-d", "x", "--token-file=f"}, "t=1000 token=f strict=false ca=-"},
      {{"info", "-d", "x", "--tok", "f"}, "error: unrecognized arguments: --tok f\n"},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(access(argv), want) << joined(argv);
}

// --json is a switch of every sub-command: no value, abbreviable, after the sub-command only.
TEST(ParseArgs, JsonSwitch) {
  // Reduces an accepted line to the state of the switch and a refused one to its message without
  // the usage.
  const auto json = [](const std::vector<std::string>& argv) -> std::string {
    const auto result = parseArgs(argv);
    if (const auto* args = std::get_if<Args>(&result)) return args->json ? "json" : "text";
    const auto& outcome = std::get<ParseOutcome>(result);
    return outcome.err.substr(outcome.err.rfind("error: "));
  };
  // The switch takes no value, so in "--js f" the f stays free and becomes the file name; giving
  // the switch twice changes nothing. An attached value is an error, not a way to turn it off, and
  // before the sub-command the main parser does not know it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"info", "-d", "x"}, "text"},
      {{"info", "-d", "x", "--json"}, "json"},
      {{"update", "--js", "f", "-d", "x"}, "json"},
      {{"uart", "9600", "--json", "-d", "x", "--json"}, "json"},
      {{"radiotest", "--json", "-d", "x"}, "json"},
      {{"ports", "--json"}, "json"},
      {{"info", "-d", "x", "--json=yes"}, "error: argument --json: ignored explicit argument 'yes'\n"},
      {{"--json", "info", "-d", "x"}, "error: unrecognized arguments: --json\n"},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(json(argv), want) << joined(argv);
}

// --force belongs to bootloader and inspect, spelled out: "--fo" is still inspect's --for, and the
// raw-image upgrades do not know it.
TEST(ParseArgs, ForceIsSpelledOutAndOnlyWhereAPackageIsWritten) {
  // Shows --force together with --for, since a shortened form of one could be taken for the other.
  const auto force = [](const std::vector<std::string>& argv) -> std::string {
    const auto result = parseArgs(argv);
    if (const auto* args = std::get_if<Args>(&result)) {
      return fmt::format("force={} for={}", args->force, args->forCommand.value_or("-"));
    }
    const auto& outcome = std::get<ParseOutcome>(result);
    return outcome.err.substr(outcome.err.rfind("error: "));
  };
  // "--forc" could only mean --force and is refused all the same, which shows that the option is
  // left out of abbreviation matching altogether. That is what keeps "--fo" unambiguous for
  // inspect: "--fo se" sets the command to se and leaves force off.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"bootloader", "p", "-d", "x"}, "force=false for=-"},
      {{"bootloader", "p", "-d", "x", "--force"}, "force=true for=-"},
      {{"bootloader", "p", "-d", "x", "--forc"}, "error: unrecognized arguments: --forc\n"},
      {{"inspect", "p", "--force", "--for", "bootloader"}, "force=true for=bootloader"},
      {{"inspect", "p", "--fo", "se"}, "force=false for=se"},
      {{"update", "f", "-d", "x", "--force"}, "error: unrecognized arguments: --force\n"},
      {{"se", "f", "-d", "x", "--force"}, "error: unrecognized arguments: --force\n"},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(force(argv), want) << joined(argv);
}

// --window is judged by the rule the adapter's window is judged by, and must leave room for a page.
TEST(ParseImageWindow, TheAdaptersRule) {
  // The text is start, end and page size, in decimal or with 0x: 262144:524288:8192 is the same
  // window as the first case. From 0x7E000 to 0x80000 there are 0x2000 bytes, exactly one page;
  // from 0x7F000 only 0x1000 remain. The page size must be a power of two, so 0x1800 fails with
  // its two set bits, while 1 is accepted. The end may be 0xFFFFFFFF but not one more.
  // 0x8000000000000000 is a power of two, but fails earlier because the number itself does not
  // fit.
  const std::pair<const char*, std::optional<ImageWindow>> cases[] = {
      {"0x40000:0x80000:0x2000", ImageWindow{0x40000, 0x80000, 0x2000}},
      {"262144:524288:8192", ImageWindow{0x40000, 0x80000, 0x2000}},
      {"0:0xFFFFFFFF:1", ImageWindow{0, 0xFFFFFFFF, 1}},
      {"0x7E000:0x80000:0x2000", ImageWindow{0x7E000, 0x80000, 0x2000}},  // room for one page
      {"0x7F000:0x80000:0x2000", std::nullopt},                          // not one page
      {"5:4:1", std::nullopt},                                           // ends below its start
      {"0:0x100000000:0x1000", std::nullopt},                            // past 32-bit addresses
      {"0:0x80000:0x1800", std::nullopt},                                // no power of two
      {"0:0x80000:0", std::nullopt},
      {"0:0x80000:0x8000000000000000", std::nullopt},                    // no 64-bit signed number
      {"0xFFFFFFFFFFFFFFFF:0x80000:0x2000", std::nullopt},
      {"0:0x80000", std::nullopt},
      {"-1:0x80000:0x2000", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseImageWindow(text), want) << text;
}

// A text that is no number and a number that does not fit 64 bits give the same empty result, so a
// caller cannot tell the two apart.
TEST(ParsePyInt, AsPythonInt) {
  // The lower limit needs its own case because its magnitude, 9223372036854775808, is one more
  // than the largest positive value: code that reads the digits into a signed number and negates
  // it afterwards would overflow. Leading zeros stay decimal, and an underscore is accepted only
  // singly between two digits. The last text writes the digit as \x35 because a plain 5 after \x1c
  // would be read as part of the escape.
  const std::pair<std::string_view, std::optional<std::int64_t>> cases[] = {
      {"115200", 115200},
      {" \t\n\v\f\r5 ", 5},
      {"+5", 5},
      {"-0", 0},
      {"007", 7},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"- 5", std::nullopt},
      {"+-5", std::nullopt},
      {"_5", std::nullopt},
      {"5_", std::nullopt},
      {"1__0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"5.0", std::nullopt},
      {"\x1c\x35", std::nullopt},  // "5" after a separator control Python does not strip
  };
  // The brackets make leading and trailing blanks visible when a case fails.
  for (const auto& [text, want] : cases) EXPECT_EQ(parsePyInt(text), want) << "[" << text << "]";
}

TEST(Banner, PlatformAndVersion) {
#ifdef __linux__
  // The expected text names the platform, so it is compared literally on Linux only. The check at
  // the end of the test compares the printed text with `bannerText()` on every system.
  EXPECT_EQ(bannerText(), "*** Platform: Linux Version: 00.00.00.04 ***\n");
#endif
  std::string console;
  // Collects what the command prints to the console. The function holds a reference to `console`,
  // so it must not stay installed after this test returns.
  kvoSetConsoleSink([&](std::string_view text) { console += text; });
  Session session;
  // Default `Args` carry the banner command, the same result as an empty command line gives in the
  // parser cases.
  EXPECT_EQ(runCommand(session, Args{}), 0);
  // Takes the collecting function out while `console` still exists; later output would otherwise
  // be written to a destroyed string.
  kvoSetConsoleSink({});
  EXPECT_EQ(console, bannerText());
}

// For tests that change the logging set-up, which is shared by the whole process. Without the
// reset, the level, format and file of one test would carry over into the next.
class HandlerTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends the test early, and before `_dir` is destroyed, so logging no
  // longer points into the directory by then.
  void TearDown() override { kvoLogReset(); }
  test::TempDir _dir;
};

TEST_F(HandlerTest, LoggingSetUpFromTheOptions) {
  Args args;
  args.debug = "WARN";
  args.debug_format = "%(levelname)s:%(message)s";
  args.debug_filename = _dir.file("kvo.log");
  // An ASSERT, because without a working log file the checks that follow would say nothing.
  ASSERT_TRUE(setupLogging(consoleReporter(), args));
  // INFO lies below the chosen WARN level, so this line must not reach the file.
  kvoLogInfo("dropped");
  kvoLogWarning("kept");
  // Ends the logging to the file before it is read back below.
  kvoLogReset();
  std::ifstream in(_dir.file("kvo.log"));
  // Compares the whole file, so an extra or repeated line fails too. The level is written as
  // WARNING although the option said WARN: both names stand for one level, as in Python's logging.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "WARNING:kept\n");

  // A copy of the working options with only the file changed, so the refusal can come from nothing
  // else. The missing directory is not created on the way.
  Args missingDir = args;
  missingDir.debug_filename = _dir.file("missing/kvo.log");
  EXPECT_FALSE(setupLogging(consoleReporter(), missingDir));
  // Here the file is valid again and only the format differs. As in Python's logging, a format
  // without a single %(...) field is refused.
  Args noPlaceholder = args;
  noPlaceholder.debug_format = "no placeholder";
  EXPECT_FALSE(setupLogging(consoleReporter(), noPlaceholder));
}

// A handler whose logging set-up fails ends with -1 before anything else and prints nothing.
TEST_F(HandlerTest, FailedLoggingSetUpEndsTheHandlerSilently) {
  Args args;
  args.command = Command::Radiotest;
  // A device that does not exist: if the handler went on to open it, the attempt would be expected
  // to leave a message, which the checks for silence would catch.
  args.device = "/dev/kvo-no-such-device";
  // The directory is missing, so the log file cannot be opened and the set-up fails.
  args.debug_filename = _dir.file("missing/kvo.log");
  std::string console;
  kvoSetConsoleSink([&](std::string_view text) { console += text; });
  ::testing::internal::CaptureStderr();
  Session session;
  // The result is -1, which differs from the 2 of a usage error: parsing is over by now and the
  // handler itself gives up.
  EXPECT_EQ(runCommand(session, args), -1);
  // Fetching the text also ends the capture, so this has to run once for each capture begun.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Removed before the check, since a reference to the local `console` must not outlive the test.
  kvoSetConsoleSink({});
  EXPECT_EQ(console, "");
}

TEST_F(HandlerTest, AbsoluteFilenames) {
  // In the system's own spelling: "/x/y" on POSIX, "C:\x\y" on Windows (the current drive).
  const fs::path cwd = fs::current_path();
  // The root is taken from the current directory, so the expected paths carry the right drive on
  // Windows and are plain "/" paths on POSIX.
  const fs::path root = cwd.root_path();
  // A relative name is placed under the current directory; the file need not exist.
  EXPECT_EQ(makeAbsolute("fw.bin"), (cwd / "fw.bin").string());
  // "a/.." cancels out in the text alone, so the directory a does not have to exist either.
  EXPECT_EQ(makeAbsolute("a/../b/./fw.bin"), (cwd / "b" / "fw.bin").string());
  // An absolute name keeps its place, but the trailing slash is dropped.
  EXPECT_EQ(makeAbsolute("/x/y/"), (root / "x" / "y").string());
  EXPECT_EQ(makeAbsolute("/x/../y"), (root / "y").string());
  EXPECT_EQ(makeAbsolute("."), cwd.string());
  // An empty name gives the current directory, the same as "." does, and is not an error.
  EXPECT_EQ(makeAbsolute(""), cwd.string());
  // The root keeps its slash, although a trailing slash is dropped elsewhere; without it the
  // result would be empty.
  EXPECT_EQ(makeAbsolute("/"), root.string());
}

}  // namespace
}  // namespace kvo

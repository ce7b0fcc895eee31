// The process-wide log: record layouts, level names and thresholds, destinations.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/kvo_aux.hpp"
#include "common/kvo_aux/log_layout.hpp"
#include "support/temp_dir.hpp"

namespace kvo {
namespace {

namespace fs = std::filesystem;

// 2024-03-05 14:07:09.0423453 UTC.
constexpr double CREATED = 1709647629.0423453;

// Runs every test in UTC, so asctime has one right answer.
class UtcClock {
 public:
  // Copies the current TZ before changing it, because the pointer getenv returns may not survive
  // the setenv that follows.
  UtcClock() {
    if (const char* tz = std::getenv("TZ")) _old = tz;
    setTimeZone("UTC");
  }
  // Puts back what the constructor found. A null pointer stands for "was not set" and removes the
  // variable again, so later tests see the environment they would have seen without this object.
  ~UtcClock() { setTimeZone(_old ? _old->c_str() : nullptr); }

 private:
  // Sets TZ (nullptr: removes it) and has the C library read it again. Windows' C library has no
  // setenv; an empty value removes the variable there.
  static void setTimeZone(const char* tz) {
#ifdef _WIN32
    ::_putenv_s("TZ", tz ? tz : "");
    ::_tzset();
#else
    // On POSIX an empty TZ is not the same as a missing one, so the null case needs unsetenv. The
    // tzset afterwards matters because localtime_r is not required to look at the variable again
    // by itself.
    if (tz) {
      ::setenv("TZ", tz, 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
#endif
  }

  // Empty when TZ was not set at construction.
  std::optional<std::string> _old;
};

// Runs a layout through both stages and folds the outcome into one text, so a table row can state
// a success or a failure alike. "refused: " marks a layout that parse rejects, "failed: " one that
// parses but cannot format this record. The record's fixed values are what the expected texts are
// built from: CREATED has the fraction .0423453, hence 42 milliseconds, and the thread number lies
// far above 0x10FFFF, which the %c overflow case relies on.
std::string formatted(std::string_view layout, int level, std::string_view message) {
  std::string why;
  const auto parsed = LogLayout::parse(layout, &why);
  if (!parsed) return "refused: " + why;
  LogRecordData record;
  record.level = level;
  record.message = message;
  record.created = CREATED;
  record.relativeCreated = 1234.5;
  record.process = 4242;
  record.thread = 140000000000;
  const auto text = parsed->format(record, &why);
  return text ? *text : "failed: " + why;
}

TEST(LogLayoutFormat, FieldsFlagsAndWidthsAsPython) {
  // Must live until the last case is formatted, because asctime depends on the local time zone.
  const UtcClock utc;
  struct Case {
    std::string_view layout;
    int level;
    std::string_view message;
    std::string_view want;
  };
  // The numbers in the less obvious rows follow Python's % operator. Level 40 under "%08.3d" first
  // becomes 040 by its precision and is then filled with zeros to width 8: 00000040. Under "%#08X"
  // the prefix counts towards the width, so 0X and six digits make up the eight characters. "%c"
  // turns 40 into the character "(". A level without a name, such as 65, is shown as "Level 65".
  const Case cases[] = {
      // The default layout and the example record of a port that does not open.
      {LOG_DEFAULT_LAYOUT, LOG_CRITICAL, "Connect port fail", "CRITICAL [2024-03-05 14:07:09,042]  Connect port fail"},
      {LOG_DEFAULT_LAYOUT, LOG_ERROR, "x", "ERROR    [2024-03-05 14:07:09,042]  x"},
      {LOG_DEFAULT_LAYOUT, LOG_INFO, "", "INFO     [2024-03-05 14:07:09,042]  "},
      {"%(levelname)s|%(levelno)d", LOG_WARNING, "m", "WARNING|30"},
      {"%(levelname)s|%(levelno)d", LOG_DEBUG, "m", "DEBUG|10"},
      {"%(levelname)s|%(levelno)d", LOG_NOTSET, "m", "NOTSET|0"},
      {"%(levelname)s|%(levelno)d", 65, "m", "Level 65|65"},
      {"%(levelno)05d|%(levelno)+d|%(levelno) d|%(levelno)-5d|%(levelno).4d|%(levelno)08.3d|", LOG_ERROR, "",
       "00040|+40| 40|40   |0040|00000040|"},
      {"%(levelno)#x|%(levelno)#o|%(levelno)#08X|%(levelno)-#8x|%(levelno)X|%(levelno)c", LOG_ERROR, "",
       "0x28|0o50|0X000028|0x28    |28|("},
      {"%(created)f|%(created).3f|%(created)e|%(created)g|%(created)s|%(created)d", 0, "",
       "1709647629.042345|1709647629.042|1.709648e+09|1.70965e+09|1709647629.0423453|1709647629"},
      {"%(msecs)s|%(msecs)03d|%(created)#.3g|%(relativeCreated)G|%(created)+015.2f|%(created)-15.1f|", 0, "",
       "42.0|042|1.71e+09|1234.5|+01709647629.04|1709647629.0   |"},
      {"%(asctime)s,%(msecs)03d", 0, "", "2024-03-05 14:07:09,042,042"},
      {"%(levelno)5.1f %(levelno)e %(levelno)#.3g", 100, "", "100.0 1.000000e+02 100."},
      {"%(message).7s|%(message)20s|%(message)-20s|%(message)05s|%(message)#s", 0, "Connect port fail",
       "Connect|   Connect port fail|Connect port fail   |Connect port fail|Connect port fail"},
      // Widths count characters, not bytes.
      {"%(message)8s|%(message)-8s|%(message).2s", 0, "éé€", "     éé€|éé€     |éé"},
      {"%(message)r|%(message)a", 0, "it's é", "\"it's é\"|\"it's \\xe9\""},
      {"%(message)r", 0, "tab\there \\ 'q' \"d\"", "'tab\\there \\\\ \\'q\\' \"d\"'"},
      {"%(message)-4c|%(message)4c|", 0, "é", "é   |   é|"},
      {"%(name)s %(funcName)s %(lineno)d %(module)s %(threadName)s %(processName)s %(process)d %(msg)s", 0, "m",
       "root (unknown function) 0 (unknown file) MainThread MainProcess 4242 m"},
      {"100%% %(message)s %%", 0, "x", "100% x %"},
      // Python counts "%(message)s" inside "%%(message)s" as a placeholder; it prints literally.
      {"%%(message)s", 0, "x", "%(message)s"},
      {"%(message)s\n%(levelno)d", LOG_ERROR, "x", "x\n40"},
      {"%(levelno)ld %(message)s", 0, "x", "0 x"},  // C length modifiers are ignored
  };
  // The layout is printed on failure because several rows share one layout and differ in level or
  // message.
  for (const auto& c : cases) EXPECT_EQ(formatted(c.layout, c.level, c.message), c.want) << "layout " << c.layout;
  // 4096 is the widest field accepted; RefusesBrokenLayouts holds the other side of the limit with
  // 4097.
  EXPECT_EQ(formatted("%(message)4096s", 0, ""), std::string(4096, ' '));
}

// Pins the points where Python's repr switches notation: 1e15 is still written out in full while
// 1e16 takes an exponent, and 0.0001 is written out while 1e-05 is not. Whole numbers keep their
// ".0", so 42.0 does not shrink to 42.
TEST(LogLayoutFormat, FloatReprAsPython) {
  const std::pair<double, std::string_view> cases[] = {
      {42.0, "42.0"}, {1e16, "1e+16"},     {1e15, "1000000000000000.0"},         {1e-05, "1e-05"},
      {0.0001, "0.0001"}, {0.1, "0.1"}, {1709647629.0423453, "1709647629.0423453"}, {-2.5, "-2.5"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(pyFloatRepr(value), want) << value;
}

TEST(LogLayoutFormat, ReprOfTextsAsPython) {
  // The quote character depends on the text. Single quotes are the default; double quotes are
  // taken when the text has a single quote and no double one. With both present it stays with
  // single quotes and escapes the inner ones.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'"},
      {"both ' and \"", "'both \\' and \"'"},
      {"\x01\x7f\n\r\t\\", "'\\x01\\x7f\\n\\r\\t\\\\'"},
      {"\xC2\xA0\xC2\xAD\xE2\x80\xA8", "'\\xa0\\xad\\u2028'"},
      {"\xFF", "'\\xff'"},  // not UTF-8: the byte's value
      {"", "''"},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(kvoPyRepr(text), want) << text;
  // The second argument asks for ASCII output, as Python's ascii() gives. The escape grows with
  // the code point: two hex digits for é, four for €, eight for the emoji.
  EXPECT_EQ(kvoPyRepr("é€😀", true), "'\\xe9\\u20ac\\U0001f600'");
}

// All of these layouts pass parse, which is why the expected texts start with "failed: " and not
// "refused: ": whether a text is exactly one character, or a number a valid code point, depends on
// the record. ERROR has five characters and the empty message none; the thread number is too large
// and -1 is negative.
TEST(LogLayoutFormat, CharConversionFailsOnlyForValuesThatAreNoCharacter) {
  EXPECT_EQ(formatted("%(levelname)c", LOG_ERROR, "m"), "failed: TypeError: %c requires int or char");
  EXPECT_EQ(formatted("%(message)c", 0, ""), "failed: TypeError: %c requires int or char");
  EXPECT_EQ(formatted("%(thread)c", 0, "m"), "failed: OverflowError: %c arg not in range(0x110000)");
  EXPECT_EQ(formatted("%(levelno)c", -1, "m"), "failed: OverflowError: %c arg not in range(0x110000)");
  // The accepted counterpart: a message of one character passes through, and level 65 becomes "A".
  EXPECT_EQ(formatted("%(message)c%(levelno)c", 65, "x"), "xA");
}

// Layouts Python would accept and then fail on at every record are refused at once, like the
// ones it refuses itself; none of them may crash, hang or allocate without bound.
TEST(LogLayoutParse, RefusesBrokenLayouts) {
  // The reported index is the position of the offending character in the whole layout. In
  // "%(message)%" the last character is at 10; with "%(message)s", 11 characters long, in front,
  // the q is at 21. "%(message)hs" on its own does not count as a placeholder, although a length
  // modifier is accepted in a layout that has a proper one, as in "%(levelno)ld %(message)s". A
  // conversion that cannot suit the field's type, such as a number format for a text, is found
  // here and not at the first record.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "no placeholder"},
      {"%%", "no placeholder"},
      {"%(message)hs", "no placeholder"},
      {"%n", "format requires a mapping"},
      {"%s%s%s", "format requires a mapping"},
      {"%(", "incomplete format key"},
      {"%(levelname", "incomplete format key"},
      {"%(message)", "incomplete format"},
      {"%(message)s %", "incomplete format"},
      {"%(message)s %(levelno)5", "incomplete format"},
      {"%(bogus)s", "Formatting field not found in record: 'bogus'"},
      {"%( message)s", "Formatting field not found in record: ' message'"},
      {"%(message)999999999s", "width too big"},
      {"%(message)4097s", "width too big"},
      {"%(message).99999999999999999999s", "precision too big"},
      {"%(message)*s", "* wants int"},
      {"%(message).*s", "* wants int"},
      {"%(message)%", "unsupported format character '%' (0x25) at index 10"},
      {"%(message)s%(message)q", "unsupported format character 'q' (0x71) at index 21"},
      {"%(message)d", "%d format: a real number is required, not str"},
      {"%(asctime)x", "%x format: an integer is required, not str"},
      {"%(created)x", "%x format: an integer is required, not float"},
      {"%(msecs)c", "%c requires int or char"},
  };
  for (const auto& [layout, want] : cases) {
    // Fresh for each layout, so a reason left from the row before cannot satisfy the comparison.
    std::string why;
    EXPECT_FALSE(LogLayout::parse(layout, &why).has_value()) << layout;
    EXPECT_EQ(why, want) << layout;
  }
}

// Every layout of up to three pieces from placeholder fragments: parsing and formatting must
// end, and what parses must format or report a %c failure.
TEST(LogLayoutParse, FragmentsNeverBreakTheFormatter) {
  // 15 pieces in three positions give 3375 layouts. The fragments are chosen to collide: an open
  // bracket without a close, flags without a conversion, a width above the limit, a star, a
  // doubled percent sign.
  const std::string_view pieces[] = {"%", "(", ")", "%(message)", "%(levelno)", "s", "c", "d", "-0#+ ",
                                     ".", "9999", "%%", "*", "h", "x"};
  std::size_t parsed = 0;
  for (const auto a : pieces) {
    for (const auto b : pieces) {
      for (const auto c : pieces) {
        const std::string layout = std::string(a) + std::string(b) + std::string(c);
        std::string why;
        const auto l = LogLayout::parse(layout, &why);
        // A refusal is a fine outcome here; which reason belongs to which layout is checked in
        // RefusesBrokenLayouts.
        if (!l) continue;
        ++parsed;
        LogRecordData record;
        record.message = "m";
        const auto text = l->format(record, &why);
        if (!text) {
          // %c is the one conversion allowed to fail on a record, since its fit depends on the
          // value. Any other failure here means parse let through a layout that it should have
          // refused.
          EXPECT_NE(why.find("%c"), std::string::npos) << layout;
        }
      }
    }
  }
  // Without this a parser that refused everything would pass, as the loop would skip every layout.
  EXPECT_GT(parsed, 0u);
}

TEST(LogLevels, NamesAndThresholds) {
  // Names match exactly: lower or mixed case and a trailing space are unknown. "Level 5" is
  // unknown too, although that is how a record of level 5 prints its level name. FATAL and WARN
  // share the numbers of CRITICAL and WARNING.
  const std::pair<std::string_view, std::optional<int>> cases[] = {
      {"CRITICAL", 50}, {"FATAL", 50},   {"ERROR", 40},          {"WARN", 30},          {"WARNING", 30},
      {"INFO", 20},     {"DEBUG", 10},   {"NOTSET", 0},          {"debug", std::nullopt}, {"Warning", std::nullopt},
      {"", std::nullopt}, {"ERROR ", std::nullopt}, {"Level 5", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(kvoLevelByName(name), want) << name;
  // The order is part of the check: descending by level, with names of equal level side by side.
  EXPECT_EQ(kvoLevelNames(),
            (std::vector<std::string>{"CRITICAL", "FATAL", "ERROR", "WARN", "WARNING", "INFO", "DEBUG", "NOTSET"}));
}

class LogFileTest : public ::testing::Test {
 protected:
  // The log belongs to the whole process, so without the reset a threshold or destination set in
  // one test would still hold in the next. TearDown runs before the fixture's members are
  // destroyed, so the reset comes before _dir goes away.
  void TearDown() override { kvoLogReset(); }
  // Reads in binary mode so that line ends are compared as they were written. The log may still be
  // using the file, so the tests expect a record to be in the file once the log call has returned.
  // A file that cannot be opened also reads as an empty text.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  test::TempDir _dir;
};

TEST_F(LogFileTest, ThresholdFiltersRecords) {
  struct Case {
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"CRITICAL", "CRITICAL:c\n"},
      {"ERROR", "ERROR:e\nCRITICAL:c\n"},
      {"WARN", "WARNING:w\nERROR:e\nCRITICAL:c\n"},
      {"WARNING", "WARNING:w\nERROR:e\nCRITICAL:c\n"},
      {"DEBUG", "DEBUG:d\nINFO:i\nWARNING:w\nERROR:e\nCRITICAL:c\n"},
      {"NOTSET", "Level 5:5\nDEBUG:d\nINFO:i\nWARNING:w\nERROR:e\nCRITICAL:c\n"},
  };
  // Each threshold gets a file of its own: the log appends, so a shared file would also hold the
  // records of the rounds before.
  for (const auto& c : cases) {
    const std::string file = _dir.file(std::string(c.name));
    ASSERT_TRUE(kvoLogConfigure(*kvoLevelByName(c.name), "%(levelname)s:%(message)s", file));
    // Level 5 has no name and lies below DEBUG, so it passes only the NOTSET threshold of 0 and is
    // printed as "Level 5".
    kvoLogWrite(5, "5");
    kvoLogDebug("{}", "d");
    kvoLogInfo("{}", "i");
    kvoLogWarning("{}", "w");
    kvoLogError("{}", "e");
    kvoLogCritical("{}", "c");
    EXPECT_EQ(read(file), c.want) << c.name;
    // The query must agree with the filter: a level is enabled when the threshold is at or below
    // it. For the ERROR row 40 <= 30 is false, matching the missing WARNING record in its file.
    EXPECT_EQ(kvoLogEnabled(LOG_WARNING), *kvoLevelByName(c.name) <= LOG_WARNING) << c.name;
  }
}

TEST_F(LogFileTest, AppendsToAnExistingFileAndCreatesAMissingOne) {
  const std::string file = _dir.file("kvo.log");
  ASSERT_TRUE(kvoLogConfigure(LOG_ERROR, "%(message)s", file));
  kvoLogError("first");
  // The temporary stream is destroyed at the end of the statement, so its text is in the file
  // before the log is configured again.
  std::ofstream(file, std::ios::app | std::ios::binary) << "written by someone else\n";
  ASSERT_TRUE(kvoLogConfigure(LOG_ERROR, "%(message)s", file));
  kvoLogError("second");
  EXPECT_EQ(read(file), "first\nwritten by someone else\nsecond\n");
}

TEST_F(LogFileTest, RefusalLeavesTheLogAsItWas) {
  const std::string file = _dir.file("kvo.log");
  ASSERT_TRUE(kvoLogConfigure(LOG_INFO, "%(levelname)s:%(message)s", file));
  // The attempts that follow ask for DEBUG and another layout, while the log in force has INFO. If
  // one of them took effect even partly, "dropped" would show up or "kept" would lose its level
  // name.
  EXPECT_FALSE(kvoLogConfigure(LOG_DEBUG, "%(message)s", _dir.file("missing/kvo.log")));
  EXPECT_FALSE(kvoLogConfigure(LOG_DEBUG, "%(message)s", _dir.file("")));  // a directory
  EXPECT_FALSE(kvoLogConfigure(LOG_DEBUG, "no placeholder", std::nullopt));
  EXPECT_FALSE(kvoLogConfigure(LOG_DEBUG, "%(bogus)s", std::nullopt));
  // A missing parent directory is a refusal; the log does not create it.
  EXPECT_FALSE(fs::exists(_dir.file("missing")));
  kvoLogDebug("dropped");
  kvoLogInfo("kept");
  EXPECT_EQ(read(file), "INFO:kept\n");
}

TEST_F(LogFileTest, EmptyLayoutIsTheMessageAlone) {
  const std::string file = _dir.file("kvo.log");
  // An empty layout is accepted, unlike a non-empty one without a placeholder, which is refused.
  ASSERT_TRUE(kvoLogConfigure(LOG_ERROR, "", file));
  kvoLogError("just this");
  EXPECT_EQ(read(file), "just this\n");
}

TEST_F(LogFileTest, FullDiskDropsRecordsAndSaysSoOnce) {
  // Linux offers this device: it opens normally and every write to it fails with "No space left on
  // device". That lets configuring succeed and the records fail.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string told =
      "--- Logging error ---\nThe log file cannot be written (No space left on device); records are dropped\n";
  ASSERT_TRUE(kvoLogConfigure(LOG_DEBUG, LOG_DEFAULT_LAYOUT, "/dev/full"));
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(kvoLogCritical("{}", std::string(100000, 'x')));
  EXPECT_NO_THROW(kvoLogError("again"));
  // Two records were dropped, but the notice is there once.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
  // A new destination that fails again is told again.
  ASSERT_TRUE(kvoLogConfigure(LOG_DEBUG, LOG_DEFAULT_LAYOUT, "/dev/full"));
  ::testing::internal::CaptureStderr();
  // Configuring the destination again has cleared the "already told" state, even though the path
  // is the same.
  kvoLogError("third");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), told);
}

TEST_F(LogFileTest, ValueThatDoesNotFitIsReportedOnStderrAndLoggingGoesOn) {
  const std::string file = _dir.file("kvo.log");
  ASSERT_TRUE(kvoLogConfigure(LOG_ERROR, "%(message)c", file));
  ::testing::internal::CaptureStderr();
  // Eight characters do not fit %c, which shows only when the record is formatted. The record is
  // lost and reported with its message, and the next one, a single character, is written as usual.
  kvoLogError("too long");
  kvoLogError("y");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "--- Logging error ---\nTypeError: %c requires int or char (message: 'too long')\n");
  EXPECT_EQ(read(file), "y\n");
}

// A security warning reaches the standard error stream whatever the log's threshold and
// destination say: as its record when that goes there, else as one line in the default layout.
TEST_F(LogFileTest, SecurityWarningsAlwaysReachTheStandardErrorStream) {
  // The two spaces after WARNING come from the default layout, which pads the level name to eight
  // columns and adds one space. regex_match must cover the whole captured text, so a second line
  // would make it fail; that is how the repeated "north" warning is checked.
  const std::regex line(R"(WARNING  \[[0-9 :,-]+\]  the secret went (\w+)\n)");
  const std::string file = _dir.file("kvo.log");
  // Threshold ERROR, to a file: the record is not written, the line is.
  ASSERT_TRUE(kvoLogConfigure(LOG_ERROR, "%(levelname)s:%(message)s", file));
  ::testing::internal::CaptureStderr();
  kvoSecurityWarning("the secret went {}", "north");
  kvoSecurityWarning("the secret went {}", "north");  // told once
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, line)) << err;
  EXPECT_EQ(read(file), "");
  // Threshold WARNING, to a file: the record, and the line.
  ASSERT_TRUE(kvoLogConfigure(LOG_WARNING, "%(levelname)s:%(message)s", file));
  ::testing::internal::CaptureStderr();
  {
    KvoLogQuiet quiet;  // not lowered to DEBUG
    kvoSecurityWarning("the secret went {}", "south");
  }
  err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(std::regex_match(err, line)) << err;
  // "north" is missing because the threshold was ERROR when it was given, and configuring the same
  // file again has not written it afterwards.
  EXPECT_EQ(read(file), "WARNING:the secret went south\n");
  // Threshold WARNING, to the standard error stream: the record alone.
  ASSERT_TRUE(kvoLogConfigure(LOG_WARNING, "%(levelname)s:%(message)s", std::nullopt));
  ::testing::internal::CaptureStderr();
  kvoSecurityWarning("the secret went {}", "east");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "WARNING:the secret went east\n");
  // The list keeps each text once, in the order of first use, and outlives a new configuration of
  // the log.
  EXPECT_EQ(kvoSecurityWarnings(),
            (std::vector<std::string>{"the secret went north", "the secret went south", "the secret went east"}));
  // Kept within a bound; forgotten with the log's reset.
  ASSERT_TRUE(kvoLogConfigure(LOG_CRITICAL, "%(message)s", file));
  ::testing::internal::CaptureStderr();
  // The number makes each text different, since a repeated text would be told only once. With the
  // three before, 43 warnings are given, more than are kept.
  for (int i = 0; i < 40; ++i) kvoSecurityWarning("warning {}", i);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(kvoSecurityWarnings().size(), SECURITY_WARNINGS_KEPT);
  kvoLogReset();
  EXPECT_TRUE(kvoSecurityWarnings().empty());
}

TEST_F(LogFileTest, ExceptionReports) {
  const std::string file = _dir.file("kvo.log");
  ASSERT_TRUE(kvoLogConfigure(LOG_ERROR, "%(levelname)s:%(message)s", file));
  try {
    throw std::runtime_error("no such device");
  } catch (...) {
    // Called inside the handler without a text: the reason is taken from the exception being
    // handled.
    kvoProcessException("Port.Open");
  }
  try {
    // An int carries no what(), so the report falls back to "unknown exception".
    throw 42;
  } catch (...) {
    kvoProcessException("Port.Write");
  }
  // With a text given, no exception needs to be in flight.
  kvoProcessException("Port.Read", "time-out");
  EXPECT_EQ(read(file),
            "ERROR:***Exception Port.Open:no such device\n"
            "ERROR:***Exception Port.Write:unknown exception\n"
            "ERROR:***Exception Port.Read:time-out\n");
}

// The worker thread of a remote port logs while the main thread does: records stay whole.
TEST_F(LogFileTest, RecordsOfTwoThreadsStayWhole) {
  const std::string file = _dir.file("kvo.log");
  ASSERT_TRUE(kvoLogConfigure(LOG_DEBUG, "%(threadName)s %(message)s", file));
  // Per thread, so the file should hold 600 records. The long payload makes a record that is cut
  // or mixed with another one easy to notice.
  constexpr int COUNT = 300;
  const std::string payload(200, 'p');
  std::thread worker([&] {
    for (int i = 0; i < COUNT; ++i) kvoLogInfo("{} {}", i, payload);
  });
  for (int i = 0; i < COUNT; ++i) kvoLogInfo("{} {}", i, payload);
  // Must come before the file is read, or the worker's last records might be missing. It also
  // keeps payload alive for as long as the worker uses it.
  worker.join();
  std::istringstream lines(read(file));
  int mainLines = 0;
  int workerLines = 0;
  // The end of each line shows that it was not cut, its start which thread wrote it. Two records
  // run together on one line would count once and leave a total short.
  for (std::string line; std::getline(lines, line);) {
    ASSERT_TRUE(line.ends_with(" " + payload)) << line;
    if (line.starts_with("MainThread ")) ++mainLines;
    if (line.starts_with("Thread-")) ++workerLines;
  }
  EXPECT_EQ(mainLines, COUNT);
  EXPECT_EQ(workerLines, COUNT);
}

}  // namespace
}  // namespace kvo

// Byte helpers, hex dumps and the console status line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/kvo_aux.hpp"

namespace kvo {
namespace {

// Byte i holds i modulo 256, so in the short buffers dumped below the printed value of a byte is
// also its position, and a wrong row break shows at once.
Bytes seq(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(ConstructInt, WorkedExamples) {
  struct Case {
    Bytes arr;
    std::size_t n;
    bool inv;
    std::uint64_t want;
  };
  // With inv true the first byte is the lowest, and with inv false it is the highest. Input
  // shorter than n acts as if zero bytes followed it, so {34 12} with n 4 gives 0x1234 one way and
  // 0x34120000 the other. Input longer than n is cut: of six bytes only 01 02 03 04 count and give
  // 0x04030201.
  const Case cases[] = {
      {{0x04, 0x03, 0x02, 0x01}, 4, true, 0x01020304},
      {{0x04, 0x03, 0x02, 0x01}, 4, false, 0x04030201},
      {{0x34, 0x12}, 4, true, 0x1234},
      {{0x34, 0x12}, 4, false, 0x34120000},
      {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 4, true, 0x04030201},
      {{}, 4, true, 0},
      {{0x01, 0x02}, 0, true, 0},
      {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, 8, true, 0x0123456789ABCDEFULL},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvo_costruct_int(c.arr, c.n, c.inv), c.want)
        << splitHexBuff(c.arr) << " n=" << c.n << " inv=" << c.inv;
  }
}

TEST(IntToArr, WorkedExamples) {
  struct Case {
    std::int64_t val;
    std::size_t n;
    bool bInv;
    Bytes want;
  };
  // Here the flag runs the other way from kvo_costruct_int: bInv false writes the low byte first.
  // High bytes that don't fit in n are dropped, so 0x01020304 with n 2 leaves 04 03. 115200 is
  // 0x1C200 and comes out as 00 C2 01 00, -2 as its two's complement FE FF FF FF, and positions
  // past the value's eight bytes are filled with zeros.
  const Case cases[] = {
      {0x01020304, 4, false, {0x04, 0x03, 0x02, 0x01}},
      {0x01020304, 4, true, {0x01, 0x02, 0x03, 0x04}},
      {0x01020304, 2, false, {0x04, 0x03}},
      {0x78000, 4, false, {0x00, 0x80, 0x07, 0x00}},
      {115200, 4, false, {0x00, 0xC2, 0x01, 0x00}},
      {-2, 4, false, {0xFE, 0xFF, 0xFF, 0xFF}},
      {0x01020304, 0, false, {}},
      {0x1, 10, false, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kvo_int_toarr(c.val, c.n, c.bInv), c.want) << c.val << " n=" << c.n;
  }
}

// The explicit byte-order helpers: the same bytes read and written both ways, fields at an
// offset, and fields that run past the end of their input.
TEST(ByteOrder, ReadsAndWritesBothWays) {
  struct Case {
    Bytes data;
    std::size_t offset;
    std::size_t n;
    std::uint64_t le;
    std::uint64_t be;
  };
  const Case cases[] = {
      {{0x04, 0x03, 0x02, 0x01}, 0, 4, 0x01020304, 0x04030201},
      {{0xAA, 0x34, 0x12}, 1, 2, 0x1234, 0x3412},
      {{0x34, 0x12}, 0, 4, 0x1234, 0x34120000},        // missing bytes are zero bytes at the end
      {{0x01, 0x02}, 2, 4, 0, 0},                      // offset at the end
      {{0x01, 0x02}, 9, 2, 0, 0},                      // offset past the end
      {{0x01, 0x02}, 0, 0, 0, 0},
      {{0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0x01}, 0, 8, 0x0123456789ABCDEFULL, 0xEFCDAB8967452301ULL},
      {{0x00, 0x80, 0x07, 0x00}, 0, 4, 0x78000, 0x00800700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(splitHexBuff(c.data) + fmt::format(" offset {} n {}", c.offset, c.n));
    EXPECT_EQ(readLe(c.data, c.offset, c.n), c.le);
    EXPECT_EQ(readBe(c.data, c.offset, c.n), c.be);
    // A field that runs past the end was read with zeros added, so it can't be compared with its
    // source, and the iterators built below would point outside data. The n 0 case goes on, since
    // 0 + 0 is not above 2, and compares empty buffers.
    if (c.offset + c.n > c.data.size()) continue;
    // Whole fields write back as they read.
    Bytes le, be;
    // Both writers must give back the same field, because c.le and c.be are two readings of the
    // same bytes: 0x1234 written low byte first and 0x3412 written high byte first are both 34 12.
    appendLe(le, c.le, c.n);
    appendBe(be, c.be, c.n);
    const Bytes field(c.data.begin() + static_cast<long>(c.offset), c.data.begin() + static_cast<long>(c.offset + c.n));
    EXPECT_EQ(le, field);
    EXPECT_EQ(be, field);
  }
  // The byte at offset i is 0x11 times i + 1, so an expected value shows which offsets were read.
  // With nine bytes, the 64-bit read at offset 1 ends exactly at the last one.
  const Bytes record{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};
  EXPECT_EQ(readLe16(record, 1), 0x3322);
  EXPECT_EQ(readLe32(record, 1), 0x55443322U);
  EXPECT_EQ(readLe64(record, 1), 0x9988776655443322ULL);
  EXPECT_EQ(readBe16(record, 7), 0x8899);
  EXPECT_EQ(readBe16(record, 8), 0x9900);  // the low byte lies past the end
  EXPECT_EQ(readBe32(record), 0x11223344U);
  EXPECT_EQ(writeLe16(0x1234), (Bytes{0x34, 0x12}));
  EXPECT_EQ(writeLe32(115200), (Bytes{0x00, 0xC2, 0x01, 0x00}));
  EXPECT_EQ(writeBe16(0x1234), (Bytes{0x12, 0x34}));
  EXPECT_EQ(writeBe32(0x01020304), (Bytes{0x01, 0x02, 0x03, 0x04}));
  Bytes wide;
  appendBe(wide, 0x0102, 10);  // bytes beyond the value's 8 are zero
  EXPECT_EQ(wide, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x02}));
}

TEST(SplitHexBuff, Layouts) {
  struct Case {
    Bytes buff;
    std::size_t row;
    std::string shift;
    bool no_ss;
    std::string want;
  };
  std::string row32;
  for (int i = 0; i < 32; ++i) row32 += fmt::format(" {:02X}", i);
  // A buffer shorter than a row stays on the current line; once it fills a row, the dump starts on
  // a new line. The shift follows each of these line breaks, and no_ss drops the first break with
  // its shift but keeps the later ones: 34 bytes then give row32 directly, followed by a break,
  // the shift and 20 21. A last row that is exactly full, as with four bytes in rows of two, adds
  // no trailing break.
  const Case cases[] = {
      {{0x01, 0x02, 0xAB}, 32, "", false, " 01 02 AB"},
      {seq(32), 32, "", false, "\n" + row32},
      {seq(34), 32, "", false, "\n" + row32 + "\n 20 21"},
      {seq(34), 32, "  ", false, "\n  " + row32 + "\n   20 21"},
      {seq(34), 32, "  ", true, row32 + "\n   20 21"},
      {seq(5), 2, "", false, "\n 00 01\n 02 03\n 04"},
      {seq(4), 2, "", false, "\n 00 01\n 02 03"},
      {{}, 32, "", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitHexBuff(c.buff, c.row, c.shift, c.no_ss), c.want) << c.buff.size();
  }
  // A null pointer prints NONE, while the empty buffer above prints nothing. The cast gives the
  // null the type of a buffer pointer.
  EXPECT_EQ(splitHexBuff(static_cast<const Bytes*>(nullptr)), "NONE");
  // The structured reports' form: lower case, nothing between the bytes.
  EXPECT_EQ(hexDigits(Bytes{}), "");
  EXPECT_EQ(hexDigits(Bytes{0x00, 0x0A, 0xF0, 0xFF}), "000af0ff");
}

// Captures the console and restores it.
class StatusLineTest : public ::testing::Test {
 protected:
  // The status line is shared by the tests of the process, so the order matters: the sink goes in
  // first, the step left pending is closed into it, and only then is out cleared. Clearing earlier
  // would leave that closing line in the next test's expected text.
  void SetUp() override {
    kvoSetConsoleSink([this](std::string_view t) { out += t; });
    cli_Enable(true);
    cli_setGlobalStatusHandler({});
    finallizeStatus();  // clear any pending step left by another test
    out.clear();
  }
  // The sink refers to this fixture, and a status handler may refer to a test's local variables,
  // so both must be removed before those objects are gone. The console is switched on again
  // because one test turns it off.
  void TearDown() override {
    kvoSetConsoleSink({});
    cli_setGlobalStatusHandler({});
    cli_Enable(true);
  }
  std::string out;
};

const std::string DOTS(30, '.');
// Longer texts pass unchanged. The size check is needed because the subtraction is unsigned: for
// 45 characters, 40 - 45 would wrap to a huge count.
std::string pad40(const std::string& t) { return t + std::string(t.size() < 40 ? 40 - t.size() : 0, ' '); }

TEST_F(StatusLineTest, ProgressBars) {
  struct Case {
    double prc;
    std::string bar;
    int shown;
  };
  // The bar draws one '=' for each full two percent, then '>', then blanks up to 50 cells. 33.3
  // gives 16 '=' plus '>' plus 33 blanks, while 100 gives 50 '=' plus '>' and is one cell wider.
  // The printed number is cut, not rounded: 99.9 shows 99.
  const Case cases[] = {
      {0, ">" + std::string(49, ' '), 0},
      {33.3, std::string(16, '=') + ">" + std::string(33, ' '), 33},
      {98.5, std::string(49, '=') + ">", 98},
      {99.9, std::string(49, '=') + ">", 99},
      {100, std::string(50, '=') + ">", 100},
  };
  for (const auto& c : cases) {
    out.clear();
    printStatus("Writing data", c.prc);
    EXPECT_EQ(out, fmt::format("\r{} [{}] ({}%)", pad40("Writing data"), c.bar, c.shown)) << c.prc;
  }
}

TEST_F(StatusLineTest, DottedAndResultLines) {
  printStatus("Waiting for update");
  EXPECT_EQ(out, "\r" + pad40("Waiting for update") + " " + DOTS);
  EXPECT_EQ(kvoPendingStatus(), "Waiting for update");
  out.clear();
  // The empty text is printed as 40 blanks and not replaced by the pending one, yet the pending
  // step is cleared. The result is right-aligned in 30 columns: 23 blanks plus the 7 letters of
  // TIMEOUT, or 28 plus OK.
  finallizeStepStatus("", "TIMEOUT");
  EXPECT_EQ(out, "\r" + std::string(40, ' ') + " " + DOTS + std::string(23, ' ') + "TIMEOUT\n");
  EXPECT_EQ(kvoPendingStatus(), "");
  out.clear();
  const std::string longText(45, 'x');
  finallizeStepStatus(longText, "OK");
  EXPECT_EQ(out, "\r" + longText + " " + DOTS + std::string(28, ' ') + "OK\n");
}

TEST_F(StatusLineTest, InitStepClosesPendingStepFirst) {
  printStatus("Openning file");
  out.clear();
  initStepStatus("Writing data");
  // The pending step gets its OK line before the new step draws its bar at 0 percent. Later,
  // printCurrStatusProgress takes no text, since it redraws the pending one.
  EXPECT_EQ(out, "\r" + pad40("Openning file") + " " + DOTS + std::string(28, ' ') + "OK\n" + "\r" +
                     pad40("Writing data") + " [>" + std::string(49, ' ') + "] (0%)");
  out.clear();
  printCurrStatusProgress(100);
  EXPECT_EQ(out, "\r" + pad40("Writing data") + " [" + std::string(50, '=') + ">] (100%)");
}

TEST_F(StatusLineTest, ConsoleOffStillCallsHookAndClears) {
  std::vector<std::pair<std::string, double>> seen;
  cli_setGlobalStatusHandler([&](const std::string& t, double p) { seen.emplace_back(t, p); });
  cli_Enable(false);
  printStatus("a");
  printStatus("b", 50);
  finallizeStepStatus("b", "OK");
  EXPECT_EQ(out, "");
  EXPECT_EQ(kvoPendingStatus(), "");
  ASSERT_EQ(seen.size(), 2u);
  // 255 is what the hook receives for a status without a percentage. Closing a step doesn't reach
  // the hook, hence two entries after three calls.
  EXPECT_EQ(seen[0], std::make_pair(std::string("a"), 255.0));
  EXPECT_EQ(seen[1], std::make_pair(std::string("b"), 50.0));
}

TEST_F(StatusLineTest, EndLineClosesOnlyAnOpenLine) {
  printStatus("Writing data", 50);
  out.clear();
  kvoConsoleEndLine();
  EXPECT_EQ(out, "\n");  // the progress bar was left open
  out.clear();
  kvoConsoleEndLine();
  finallizeStepStatus("Close port", "OK");
  kvoConsoleEndLine();
  EXPECT_EQ(out.back(), '\n');
  // The first line break found is the last character, so the call before the step line and the one
  // after it both added nothing.
  EXPECT_EQ(out.find("\n"), out.size() - 1);  // nothing added before or after the step line
}

TEST_F(StatusLineTest, OddPercentagesNeverBreakTheLine) {
  for (double p : {-5.0, 1e300, -1e300, 250.0}) {
    out.clear();
    printStatus("x", p);
    EXPECT_EQ(out.substr(0, 42), "\r" + pad40("x") + " ");
  }
}

}  // namespace
}  // namespace kvo

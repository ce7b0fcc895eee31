// The radio test's pieces: the radio tables, the big-endian packer, the modem request and the
// notification printout (the interrupt flag: interrupt_posix_test.cpp).
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_capture.hpp"
#include "cli/commands.hpp"
#include "cli/radiotest.hpp"
#include "common/kvo_aux.hpp"
#include "open_thread/open_thread.hpp"
#include "programmer/radio.hpp"
#include "support/console_text.hpp"
#include "support/log_capture.hpp"
#include "support/spinel_peer.hpp"

namespace kvo {
namespace {

// Both sides of a comparison go through this conversion, so a mismatch is printed as hex text. The
// width of 1000 is far above the longest array compared here, 22 bytes.
std::string hex(const Bytes& bytes) { return splitHexBuff(bytes, 1000); }

using test::ConsoleCapture;

TEST(RadioTables, PhysAndModesInCommandLineOrder) {
  // begin() and end() come from two separate calls, so the getter must give access to one lasting
  // table; a new container for each call would yield iterators that do not belong together.
  const std::vector<std::string_view> phys(KVOProgRadio::getFreqListRadiotest2_4Gig().begin(),
                                           KVOProgRadio::getFreqListRadiotest2_4Gig().end());
  // The vectors compare order and count as well as names, so a new entry must be added here at its
  // exact place. The order follows the numbers in LookUps, 0xF5 for ZIGBEE up to 0xFD for
  // BLE_1MBPS.
  EXPECT_EQ(phys, (std::vector<std::string_view>{"ZIGBEE", "2P4GHZ_ANTDIV_COEX", "2P4GHZ_COEX", "2P4GHZ_ANTDIV",
                                                 "2P4GHZ", "BLE_CODED_500KBPS", "BLE_CODED_125KBPS", "BLE_2MBPS",
                                                 "BLE_1MBPS"}));
  const std::vector<std::string_view> modes(KVOProgRadio::getRailTestModeList().begin(),
                                            KVOProgRadio::getRailTestModeList().end());
  EXPECT_EQ(modes, (std::vector<std::string_view>{"CARRIER", "PN9", "B10", "PKG", "MODEM"}));
}

TEST(RadioTables, LookUps) {
  struct Case {
    std::string_view name;
    // nullopt marks a name that the table must not find.
    std::optional<std::uint8_t> number;
  };
  // Names match exactly: a lower-case z, an empty name and a trailing space each give no number.
  const Case phys[] = {
      {"ZIGBEE", 0xF5},        {"2P4GHZ_ANTDIV_COEX", 0xF6}, {"2P4GHZ_COEX", 0xF7},
      {"2P4GHZ_ANTDIV", 0xF8}, {"2P4GHZ", 0xF9},             {"BLE_CODED_500KBPS", 0xFA},
      {"BLE_CODED_125KBPS", 0xFB}, {"BLE_2MBPS", 0xFC},      {"BLE_1MBPS", 0xFD},
      {"2P4GHz", std::nullopt},    {"", std::nullopt},       {"2P4GHZ ", std::nullopt},
  };
  for (const auto& c : phys) {
    EXPECT_EQ(KVOProgRadio::getFreqRadiotest2_4Gig(c.name), c.number) << c.name;
    // Only a name with a number can be looked up in reverse; the others have nothing to
    // dereference.
    if (c.number) {
      EXPECT_EQ(KVOProgRadio::getFreqNameRadiotest2_4Gig(*c.number), c.name);
    }
  }
  // 0xF4 lies one below the first number. 0x1F9 has the low byte of 2P4GHZ, 0xF9, so it would be
  // found if the argument were cut to a byte before the search.
  EXPECT_EQ(KVOProgRadio::getFreqNameRadiotest2_4Gig(0xF4), std::nullopt);
  EXPECT_EQ(KVOProgRadio::getFreqNameRadiotest2_4Gig(0x1F9), std::nullopt);

  const Case modes[] = {{"CARRIER", 1}, {"PN9", 2}, {"B10", 3}, {"PKG", 4}, {"MODEM", 5}, {"modem", std::nullopt}};
  for (const auto& c : modes) EXPECT_EQ(KVOProgRadio::getRailTestMode(c.name), c.number) << c.name;
}

TEST(IntToBytearrayMsbLsb, WorkedExamples) {
  struct Case {
    std::uint64_t data;
    std::size_t size;
    Bytes bytes;
  };
  // The size decides, not the value: 0x01020304 in 2 bytes keeps the low ones, 03 04, and 0x11 in
  // 2 bytes gets a zero in front. Size 0 gives an empty result. Size 9 is wider than the 64-bit
  // value, and its first byte must come out as 0 without a shift by 64, which C++ leaves
  // undefined.
  const Case cases[] = {
      {0x01020304, 4, {0x01, 0x02, 0x03, 0x04}},
      {0x01020304, 2, {0x03, 0x04}},
      {0xABCD00, 3, {0xAB, 0xCD, 0x00}},
      {0x01020304, 0, {}},
      {0x11, 2, {0x00, 0x11}},
      {0xFFFFFFFF, 4, {0xFF, 0xFF, 0xFF, 0xFF}},
      {0x0102030405060708ULL, 8, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
      {0xFF, 9, {0, 0, 0, 0, 0, 0, 0, 0, 0xFF}},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(intToBytearrayMsbLsb(c.data, c.size)), hex(c.bytes)) << c.data;
  EXPECT_EQ(hex(intToBytearrayMsbLsb(0x01020304)), hex({0x01, 0x02, 0x03, 0x04}));  // 4 bytes by default
}

TEST(ModemRequest, AddressLengthChannelAndString) {
  // The address takes 3 bytes and the length the next 2, both high byte first. The length 0x0011
  // is 17: the channel byte, 0x0B for 11, and the 16 fixed bytes after it, which makes 5 + 17 = 22
  // in all.
  EXPECT_EQ(hex(radiotestModemRequest(11)), hex({0xAB, 0xCD, 0x00, 0x00, 0x11, 0x0B, 0x0F, 0x0E, 0x11, 0x22, 0x33,
                                                 0x44, 0x55, 0x0F, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
  const Bytes fifteen = radiotestModemRequest(15);
  // The size must hold before the bytes are read by index.
  ASSERT_EQ(fifteen.size(), 22u);
  EXPECT_EQ(fifteen[5], 0x0F);
  // It is 0x0F for channel 11 too, so here it matches the channel only by chance.
  EXPECT_EQ(fifteen[13], 0x0F);  // the string's ninth byte
  // These 17 bytes are what the length field counts, the channel byte included.
  EXPECT_EQ(radiotestModemString(0).size(), 17u);
}

TEST(RailTestNotification, Printout) {
  const std::string index = "Radio channelHoppingChannelIndex: ";
  // The command is at offset 3 (0x2A), the channel index at 5, the RSSI at 6, and the data starts
  // at 7. The 40 data bytes appended below fill one row of 32 and a second one of 8.
  Bytes forty{0x00, 0x2F, 0x00, 0x2A, 0x00, 0x01, 0x10};
  for (std::uint8_t i = 0; i < 40; ++i) forty.push_back(i);
  struct Case {
    const char* name;
    Bytes frame;
    std::string text;
    // true for a notification printed in full, false for another command, nullopt for a frame that
    // ends before a needed byte.
    std::optional<bool> result;
  };
  // The index prints in hex without a leading zero and the RSSI as an unsigned decimal, so 0xC4
  // reads 196. Lines go out as the fields are read: the frame without an RSSI still leaves its
  // index line on the console, although its result is nullopt.
  const Case cases[] = {
      {"three data bytes", {0x00, 0x09, 0x00, 0x2A, 0x00, 0x0A, 0xC4, 0x01, 0xA2, 0x3F},
       index + "0xA\nRadio rssi: 196\n 01 A2 3F\n", true},
      {"no data after the RSSI", {0x00, 0x06, 0x00, 0x2A, 0x00, 0x0A, 0xC4}, index + "0xA\nRadio rssi: 196\n\n", true},
      {"index 0xFF, RSSI 0", {0x00, 0x07, 0x01, 0x2A, 0x07, 0xFF, 0x00, 0x5A}, index + "0xFF\nRadio rssi: 0\n 5A\n",
       true},
      {"rows of 32 bytes", forty,
       index + "0x1\nRadio rssi: 16\n" + "\n" + splitHexBuff(Bytes(forty.begin() + 7, forty.begin() + 39), 1000) +
           "\n" + splitHexBuff(Bytes(forty.begin() + 39, forty.end()), 1000) + "\n",
       true},
      {"another command", {0x00, 0x06, 0x00, 0x2B, 0x00, 0x0A, 0xC4}, "Unknown notification\n", false},
      {"another command, short frame", {0x00, 0x03, 0x00, 0x08}, "Unknown notification\n", false},
      {"no command byte", {0x00, 0x02, 0x00}, "", std::nullopt},
      {"LEN 1", {0x00, 0x01}, "", std::nullopt},
      {"no channel index", {0x00, 0x04, 0x00, 0x2A, 0x00}, "", std::nullopt},
      {"no RSSI", {0x00, 0x05, 0x00, 0x2A, 0x00, 0x0B}, index + "0xB\n", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps the text of earlier cases out of the comparison.
    ConsoleCapture console;
    EXPECT_EQ(RailTestFuncPrintNotification(consoleReporter(), c.frame), c.result) << c.name;
    EXPECT_EQ(console.text(), c.text) << c.name;
  }
}

// A Kavora adapter on the in-memory line that takes the radio test; the port's second open (the
// Serial API link's) fails.
TEST(RadiotestFlow, SerialApiPortThatDoesNotOpenFails) {
  test::SpinelPeer peer;
  peer.respond([](const Bytes& request) -> std::optional<Bytes> {
    const Bytes restart{0x80, 0x06, 0x00, 0x72};
    // This request has only two bytes, so it is compared whole before the checks that read a third
    // byte.
    if (request == Bytes{0x80, 0x01}) return hdlcEncode(restart);
    if (request.size() >= 3 && request[1] == 0x02) {  // the vendor probe
      Bytes answer{request[0], 0x06, 0x80, 0x78};
      answer.insert(answer.end(), KVO_VENDOR_PROBE_ID.begin(), KVO_VENDOR_PROBE_ID.end());
      return hdlcEncode(answer);
    }
    if (request.size() >= 3 && request[2] == 0x83) return hdlcEncode(restart);  // soft reset
    // Other requests, the radio test's own among them, get an answer with their header byte
    // echoed, so the flow goes on until the second open.
    return hdlcEncode(Bytes{request[0], 0x06, 0x00, 0x00});
  });
  peer.state().failOpenAt = 2;
  test::LogCapture log(LOG_CRITICAL);
  ConsoleCapture console;
  Args args;
  args.command = Command::Radiotest;
  args.device = "mem0";
  args.debug = "CRITICAL";
  args.debug_filename = log.path();
  args.debug_format = "~~%(levelname)s:%(message)s";  // the capture's own layout
  kvo::Run run(consoleReporter(), {});
  EXPECT_EQ(radiotestFunc(run, args), -1);
  // The console shows only the adapter's port being opened and closed; the failed second open is
  // told by the log record and the result -1.
  EXPECT_EQ(console.text(), test::step("Openning port", "OK") + test::step("Close port", "OK"));
  EXPECT_EQ(log.records(), std::vector<std::string>{"CRITICAL:Unable to connect to device"});
  ASSERT_EQ(peer.requests().size(), 4u);
  // The test sets no radio options in args, so these bytes are what the flow sends by default.
  // 0xF9 is the number of 2P4GHZ in the table.
  EXPECT_EQ(hex(peer.requests()[2]), hex({0x81, 0x03, 0x87, 0x78, 0x04, 0xF9, 0x0B, 0xB4, 0x00, 0x00, 0x03, 0xE8}));
}

}  // namespace
}  // namespace kvo

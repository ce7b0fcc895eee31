// Adapter connection against a scripted adapter on the in-memory line: connect and disconnect,
// versions, the vendor probe, the board information record, flash writes and their failure
// printout, the soft reset and its time-out, the install triggers, UART speed and radio test.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/console_capture.hpp"
#include "open_thread/open_thread.hpp"
#include "support/log_capture.hpp"
#include "support/spinel_peer.hpp"
#include "support/temp_dir.hpp"

namespace kvo {
namespace {

using test::LogCapture;
using test::SpinelPeer;
using Records = std::vector<std::string>;

// A Spinel frame: header, command, property key, value. 0x81 carries transaction number 1 and so
// answers a request; command 0x06 says "the value is"; key 0x00 is LAST_STATUS and its value 0
// means OK.
const Bytes LAST_STATUS_OK = {0x81, 0x06, 0x00, 0x00};
// Header 0x80 has transaction number 0: the adapter sends it unasked and not as the answer to a
// request. The value 0x72 is the LAST_STATUS code for a restart by software.
const Bytes RESTART_NOTICE = {0x80, 0x06, 0x00, 0x72};

// Each byte is followed by a space, the last one too, so expected texts compared with it must end
// in a space.
std::string hex(const Bytes& bytes) {
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{:02X} ", b);
  return text;
}

// Builds the adapter's answer "the value of key is". The key is passed as it appears on the line,
// seven bits per byte with the low part first and the top bit set on all but the last byte: {0x80,
// 0x78} is 0x78 << 7, key 0x3C00.
Bytes valueIs(std::initializer_list<std::uint8_t> key, const Bytes& value) {
  Bytes answer{0x81, 0x06};
  answer.insert(answer.end(), key);
  answer.insert(answer.end(), value.begin(), value.end());
  return answer;
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

using test::ConsoleCapture;

// Gives each test an adapter that is already connected over the scripted line. The member order
// matters: ot keeps a pointer to framer, so framer is declared first and is destroyed last of the
// two.
class Adapter : public ::testing::Test {
 protected:
  // The answer must be set before connect, which resets the adapter and succeeds only when a
  // restart notice comes back. The short time-out keeps the tests in which the adapter stays
  // silent quick.
  void SetUp() override {
    framer.setTimeout(0.05);
    peer.answerAlways(RESTART_NOTICE);
    ASSERT_TRUE(ot.connect("mem0"));
  }
  // The requests sent after connect's reset.
  std::vector<Bytes> requestsAfterConnect() const {
    // Skips exactly one request, which is there because SetUp has asserted a successful connect.
    // Resets sent by further connects are not skipped.
    return {peer.requests().begin() + 1, peer.requests().end()};
  }

  SpinelPeer peer;
  HdlcLiteProtocolInterface framer;
  OpenThreadClass ot{&framer};
};

TEST_F(Adapter, ConnectOpensOnceAndResetsEveryTime) {
  // The line is already open, so the new name and speed are ignored and only the reset is sent
  // again. That gives the two identical requests checked next, one from SetUp and one from here.
  ASSERT_TRUE(ot.connect("elsewhere", 9600));
  EXPECT_EQ(peer.requests(), (std::vector<Bytes>{{0x80, 0x01}, {0x80, 0x01}}));
  EXPECT_EQ(peer.state().openCalls, 1);
  EXPECT_EQ(peer.state().baudrate, 115200);  // name and speed unused on an open connection

  // A reset without answer fails connect but keeps the line open for the next try.
  peer.silence();
  // The failure comes from the missing answer alone. Since the line stays open, the retry below
  // leaves openCalls at 1.
  EXPECT_FALSE(ot.connect("mem0"));
  EXPECT_TRUE(peer.state().opened);
  peer.answerAlways({0x80, 0x06, 0x00, 0x70});  // a restart notice with another reason
  EXPECT_TRUE(ot.connect("mem0"));
  EXPECT_EQ(peer.state().openCalls, 1);

  // After a disconnect the next connect opens a fresh line.
  ASSERT_TRUE(ot.disconnect());
  EXPECT_FALSE(peer.state().opened);
  // Speed is taken into account again because the line really has to be opened.
  ASSERT_TRUE(ot.connect("mem0", 230400));
  EXPECT_EQ(peer.state().openCalls, 2);
  EXPECT_EQ(peer.state().baudrate, 230400);
}

// Builds its own objects instead of using the Adapter fixture, because it needs the state before
// any successful connect.
TEST(AdapterLink, OpenAndCloseFailuresAreLogged) {
  SpinelPeer peer;
  HdlcLiteProtocolInterface framer;
  OpenThreadClass ot(&framer);
  LogCapture log(LOG_CRITICAL);

  EXPECT_FALSE(ot.disconnect());  // no port yet
  EXPECT_EQ(log.records(), Records{"CRITICAL:Disconnect - fail"});
  log.clear();

  // Makes the first open call fail. It still counts, so the successful retry further down brings
  // openCalls to 2.
  peer.state().failOpenAt = 1;
  EXPECT_FALSE(ot.connect("mem0"));
  EXPECT_EQ(log.records(), Records{"CRITICAL:Connect port fail"});
  // No reset may go out on a line that did not open.
  EXPECT_TRUE(peer.requests().empty());
  log.clear();

  peer.answerAlways(RESTART_NOTICE);
  ASSERT_TRUE(ot.connect("mem0"));  // still not connected, so it opens again
  EXPECT_EQ(peer.state().openCalls, 2);
  // Counted from the closes made so far, so the very next one fails.
  peer.state().failCloseAt = peer.state().closeCalls + 1;
  EXPECT_FALSE(ot.disconnect());
  EXPECT_EQ(log.records(), Records{"CRITICAL:Disconnect - fail"});
}

// Neither object is given a framer, so both use the one that the process shares. The second object
// has not connected itself, yet its disconnect closes the line the first one opened.
TEST(AdapterLink, DefaultFramerIsSharedByTheProcess) {
  SpinelPeer peer;
  peer.answerAlways(RESTART_NOTICE);
  OpenThreadClass first;
  ASSERT_TRUE(first.connect("mem0"));
  OpenThreadClass second;
  EXPECT_TRUE(second.disconnect());  // closes the port that the first one opened
  EXPECT_FALSE(peer.state().opened);
}

TEST_F(Adapter, Versions) {
  // The Spinel version is exactly two bytes, major and minor, so one byte or three give an empty
  // text. An answer for another key or a bare status gives the same result, so callers see one
  // form of failure.
  const struct {
    Bytes answer;
    std::string spinel;
  } spinelCases[] = {
      {valueIs({0x01}, {0x04, 0x03}), "4.3"},
      {valueIs({0x01}, {0xFF, 0x00}), "255.0"},
      {valueIs({0x01}, {0x04}), ""},
      {valueIs({0x01}, {0x04, 0x03, 0x00}), ""},
      {valueIs({0x02}, {0x04, 0x03}), ""},
      {LAST_STATUS_OK, ""},
  };
  for (const auto& c : spinelCases) {
    SCOPED_TRACE(hex(c.answer));
    peer.answerAlways(c.answer);
    EXPECT_EQ(ot.getVersionSpinel(), c.spinel);
  }
  // The expected text with a NUL is built with an explicit length, since a plain literal would end
  // at the zero byte. 0xC3 0xA9, the two bytes of é, both vanish.
  const struct {
    Bytes answer;
    std::string ncp;
  } ncpCases[] = {
      {valueIs({0x02}, ascii("KVO-OT/1.2")), "KVO-OT/1.2"},
      // Bytes above 127 are dropped; a terminating NUL stays.
      {valueIs({0x02}, {'A', 0xC3, 0xA9, 'B', 0x00}), std::string("AB\0", 3)},
      {valueIs({0x01}, ascii("KVO")), ""},
  };
  for (const auto& c : ncpCases) {
    SCOPED_TRACE(hex(c.answer));
    peer.answerAlways(c.answer);
    EXPECT_EQ(ot.getVersionNcp(), c.ncp);
  }
  peer.silence();
  EXPECT_EQ(ot.getVersionNcp(), "");
  // Command 0x02 asks for a value. The first request is for key 1, the protocol version, and the
  // last for key 2, the firmware's version text.
  EXPECT_EQ(requestsAfterConnect().front(), (Bytes{0x81, 0x02, 0x01}));
  EXPECT_EQ(requestsAfterConnect().back(), (Bytes{0x81, 0x02, 0x02}));
}

// The soft reset of an adapter that streams received frames until it restarts: the frames are
// skipped, its restart notice confirms the restart.
TEST_F(Adapter, SoftResetSkipsReceivedFramesBeforeTheRestartNotice) {
  // Also sent unasked, with header 0x80 and command 0x06 like a restart notice, but for key 0x71
  // instead of LAST_STATUS. The reset has to tell them apart by the key.
  const Bytes receivedFrame = {0x80, 0x06, 0x71, 0x05, 0x00, 0x02, 0x00, 0x2A, 0x5B, 0xC3, 0xC4, 0x80, 0x00, 0x00};
  Bytes stream = hdlcEncode(receivedFrame);
  const Bytes second = hdlcEncode(receivedFrame);
  stream.insert(stream.end(), second.begin(), second.end());
  Bytes restarted = stream;
  const Bytes notice = hdlcEncode(RESTART_NOTICE);
  restarted.insert(restarted.end(), notice.begin(), notice.end());
  // What respond returns goes on the line as it is, hence the frames encoded one by one
  // beforehand; answerAlways takes a bare frame instead. Here a single request is answered by two
  // received frames and then the notice.
  peer.respond([restarted](const Bytes&) { return restarted; });
  EXPECT_TRUE(ot.softReset(0.07));
  peer.respond([stream](const Bytes&) { return stream; });  // it never restarts
  // The same frames without a notice must not pass for a restart.
  EXPECT_FALSE(ot.softReset(0.07));
}

TEST(SpinelText, TerminatorIsDropped) {
  // Lengths are given explicitly so that the zero bytes become part of the strings: "KVO-OT/1.2"
  // has ten characters, and 11 takes in the terminator. All zero bytes at the end go, not just
  // one.
  const struct {
    std::string text, shown;
  } cases[] = {
      {std::string("KVO-OT/1.2\0", 11), "KVO-OT/1.2"},
      {std::string("KVO\0\0", 5), "KVO"},
      {"KVO", "KVO"},
      {std::string("\0", 1), ""},
      {"", ""},
      {std::string("A\0B\0", 4), std::string("A\0B", 3)},  // a zero byte inside stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(withoutTerminator(c.text), c.shown);
  }
}

TEST_F(Adapter, VendorProbe) {
  std::string other(KVO_VENDOR_PROBE_ID);
  // Gives an identifier of the right length that differs in its last character, which holds as
  // long as the real one does not end in "1". Together with the row that drops the first character
  // it shows that the whole text is compared.
  other.back() = '1';
  const struct {
    Bytes answer;
    bool kavora;
  } cases[] = {
      {valueIs({0x80, 0x78}, ascii(KVO_VENDOR_PROBE_ID)), true},
      {valueIs({0x80, 0x78}, ascii(other)), false},
      {valueIs({0x80, 0x78}, ascii(KVO_VENDOR_PROBE_ID.substr(1))), false},
      {valueIs({0x00}, {0x02}), false},  // generic co-processor: LAST_STATUS
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.answer));
    peer.answerAlways(c.answer);
    EXPECT_EQ(ot.test(), c.kavora);
  }
  // The probe is an ordinary "get" for a two-byte key; a generic co-processor answers it with
  // LAST_STATUS instead of that key, which counts as no.
  EXPECT_EQ(requestsAfterConnect().front(), (Bytes{0x81, 0x02, 0x80, 0x78}));
  EXPECT_EQ(KVO_VENDOR_PROBE_ID.size(), 32u);
}

// A full 46-byte record: family 5 chip 13, both user-data flags.
Bytes fullRecord(std::uint8_t family = 5, std::uint8_t chip = 13, std::uint8_t flags = 0x03) {
  // Numbers are stored low byte first: 03 00 02 01 is 0x01020003. Adding up the fields gives the
  // offsets the Decoding table cuts at: lock_status ends at byte 29, page_size at 39, chip at 41,
  // the checksum at 45 and the flags at 46.
  Bytes r = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // chip_uuid
             0x03, 0x00, 0x02, 0x01,                          // sdk_version 0x01020003
             0x04, 0x00, 0x03, 0x02,                          // bootloader_version
             0x01, 0x00, 0x00, 0xFF,                          // se_version
             0x00, 0x00, 0x00, 0x65, 0x00, 0x00, 0x00, 0x00,  // time_stamp
             0x03,                                            // lock_status
             0x00, 0x00, 0x04, 0x00,                          // image_base_min
             0x00, 0x00, 0x08, 0x00,                          // image_base_max
             0x00, 0x20,                                      // page_size
             family, chip,
             0xEF, 0xBE, 0xAD, 0xDE,                          // crc32_key_update
             flags};
  return r;
}

// Works on its own copy. A size above the record's would append zero bytes, so the callers ask for
// at most 46.
Bytes cut(Bytes record, std::size_t size) {
  record.resize(size);
  return record;
}

// What the first 29 bytes yield, the shortest record that decodes. The other fields keep their
// defaults, and the helpers below each add the next part of the record to this one.
BoardInfo fixedPart() {
  BoardInfo info;
  info.chip_uuid = 0x0807060504030201;
  info.sdk_version = 0x01020003;
  info.bootloader_version = 0x02030004;
  info.se_version = 0xFF000001;
  info.time_stamp = 0x65000000;
  info.lock_status = 3;
  return info;
}

// Adds the image window and page size, complete from 39 bytes on. The bytes 00 00 04 00 of
// image_base_min read as 0x40000.
BoardInfo withWindow() {
  BoardInfo info = fixedPart();
  info.image_base_min = 0x40000;
  info.image_base_max = 0x80000;
  info.page_size = 0x2000;
  return info;
}

// The family and chip numbers of the record with the names the tables give them.
BoardInfo withNames(std::uint8_t familyNumber, std::uint8_t chipNumber, std::optional<std::string> family,
                    std::optional<std::string> chip) {
  BoardInfo info = withWindow();
  // The numbers are kept even when a table has no name for them, so an unknown chip can still be
  // told by its number.
  info.family = familyNumber;
  info.chip = chipNumber;
  info.family_name = std::move(family);
  info.chip_name = std::move(chip);
  return info;
}

// Adds the last part, which needs all 46 bytes. Bit 0 of the flags stands for valid and bit 1 for
// pin. A clear bit is expected as an absent value, not as false.
BoardInfo withFlags(std::optional<bool> valid, std::optional<bool> pin) {
  BoardInfo info = withNames(5, 13, "EFR32MG24", "EFR32MG24A020F1536IM40");
  info.crc32_key_update = 0xDEADBEEF;
  info.b_user_data_valid = valid;
  info.b_user_data_pin_valid = pin;
  return info;
}

TEST(BoardInfoRecord, Decoding) {
  // The sizes sit on both sides of each boundary, and a part that is incomplete is left out as a
  // whole. With 38 bytes both window addresses are there but page_size is half, so none of the
  // three is reported; with 40 the family lacks its chip; with 45 the checksum is complete but
  // waits for the flags byte. Flags 0xFC sets just the upper six bits, which have no effect.
  const struct {
    const char* name;
    Bytes record;
    std::optional<BoardInfo> expected;
  } cases[] = {
      {"28 bytes", cut(fullRecord(), 28), std::nullopt},
      {"29 bytes", cut(fullRecord(), 29), fixedPart()},
      {"38 bytes", cut(fullRecord(), 38), fixedPart()},
      {"39 bytes", cut(fullRecord(), 39), withWindow()},
      {"40 bytes", cut(fullRecord(), 40), withWindow()},
      {"41 bytes", cut(fullRecord(), 41), withNames(5, 13, "EFR32MG24", "EFR32MG24A020F1536IM40")},
      {"45 bytes", cut(fullRecord(), 45), withNames(5, 13, "EFR32MG24", "EFR32MG24A020F1536IM40")},
      {"46 bytes, flags 03", fullRecord(), withFlags(true, true)},
      {"flags 00", fullRecord(5, 13, 0x00), withFlags(std::nullopt, std::nullopt)},
      {"flags 01", fullRecord(5, 13, 0x01), withFlags(true, std::nullopt)},
      {"flags 02", fullRecord(5, 13, 0x02), withFlags(std::nullopt, true)},
      {"flags FC", fullRecord(5, 13, 0xFC), withFlags(std::nullopt, std::nullopt)},
      {"bytes past 46 ignored", [] { Bytes r = fullRecord(); r.push_back(0x55); return r; }(),
       withFlags(true, true)},
      {"known family, unknown chip", cut(fullRecord(0, 3), 41), withNames(0, 3, "ZGM13", std::nullopt)},
      {"known family, chip 0", cut(fullRecord(5, 0), 41), withNames(5, 0, "EFR32MG24", std::nullopt)},
      {"unknown family", cut(fullRecord(9, 1), 41), withNames(9, 1, std::nullopt, std::nullopt)},
      {"old numbering is not translated", cut(fullRecord(255, 0), 41),
       withNames(255, 0, std::nullopt, std::nullopt)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decodeBoardInfo(c.record), c.expected);
  }
}

TEST_F(Adapter, GetBoardInfo) {
  peer.answerAlways(valueIs({0x81, 0x78}, fullRecord()));
  EXPECT_EQ(ot.getBoardInfo(), withFlags(true, true));
  EXPECT_EQ(requestsAfterConnect().back(), (Bytes{0x81, 0x02, 0x81, 0x78}));

  // One byte short of the smallest valid record: the answer has the right key but does not decode.
  peer.answerAlways(valueIs({0x81, 0x78}, cut(fullRecord(), 28)));
  EXPECT_EQ(ot.getBoardInfo(), std::nullopt);
  peer.answerAlways(valueIs({0x00}, {0x02}));  // generic co-processor
  EXPECT_EQ(ot.getBoardInfo(), std::nullopt);
  peer.silence();
  EXPECT_EQ(ot.getBoardInfo(), std::nullopt);
}

TEST_F(Adapter, WriteNVMSendsAddressThenData) {
  ConsoleCapture console;
  peer.answerAlways(LAST_STATUS_OK);
  // Marks where this write begins, since the bytes of connect's reset are already recorded.
  const std::size_t before = peer.state().written.size();
  EXPECT_TRUE(ot.writeNVM(0x80000, Bytes{0x7E, 0x7D}));
  const Bytes& wire = peer.state().written;
  // The frame between its two 7E delimiters. The address 0x80000 goes low byte first as 00 00 08
  // 00. The data bytes 7E and 7D have a special meaning on the line and are sent as 7D 5E and 7D
  // 5D. ED 13 is the checksum.
  EXPECT_EQ(hex(Bytes(wire.begin() + static_cast<std::ptrdiff_t>(before), wire.end())),
            "7E 81 03 82 78 00 00 08 00 7D 5E 7D 5D ED 13 7E ");
  EXPECT_TRUE(ot.writeNVM(0x78000, Bytes{0x01}));
  EXPECT_EQ(requestsAfterConnect().back(),
            (Bytes{0x81, 0x03, 0x82, 0x78, 0x00, 0x80, 0x07, 0x00, 0x01}));
  // A successful write prints nothing; the next test covers the failure text.
  EXPECT_EQ(console.text(), "");
}

TEST_F(Adapter, WriteNVMFailurePrintsTheResult) {
  // How much is printed depends on how far the answer could be read. Silence gives the status
  // alone, a frame without a key adds the raw bytes, and one with another command than 0x06 has no
  // key to show. A lone status byte is reported as status_setProp, so its payload is empty. With
  // an extra AA the status reads 0, but the length makes the write fail.
  const struct {
    std::optional<Bytes> answer;
    std::string printed;
  } cases[] = {
      {Bytes{0x81, 0x06, 0x00, 0x05},
       "status: 11 (STATUS_LAST_STATUS) raw: 81 06 00 05 key: 0 payload: status_setProp: 5\n"},
      {Bytes{0x81, 0x06, 0x00, 0x00, 0xAA},
       "status: 7 (STATUS_WRONG_LEN_PAYLOAD) raw: 81 06 00 00 AA key: 0 payload: AA "
       "status_setProp: 0\n"},
      {Bytes{0x81, 0x07, 0x00},
       "status: 6 (STATUS_NO_CMP_KEY) raw: 81 07 00 payload: status_setProp: 0\n"},
      {Bytes{0x81, 0x06}, "status: 1 (STATUS_WRONG_LEN) raw: 81 06\n"},
      {std::nullopt, "status: 5 (STATUS_TIMEOUT)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    if (c.answer) {
      peer.answerAlways(*c.answer);
    } else {
      peer.silence();
    }
    // Created anew for each row, so the text compared is that of one write.
    ConsoleCapture console;
    EXPECT_FALSE(ot.writeNVM(0x78000, Bytes{0x01, 0x02}));
    EXPECT_EQ(console.text(), c.printed);
  }
}

// The transfer's progress bar leaves the console line open: the result record starts a line of its own.
TEST_F(Adapter, WriteNVMFailureEndsAnOpenProgressLineFirst) {
  peer.answerAlways(Bytes{0x81, 0x06, 0x00, 0x05});
  ConsoleCapture console;
  printStatus("Writing data", 50);
  const std::string bar = console.text();
  // Checks the starting condition: if the bar ended its line itself, the newline expected below
  // would prove nothing.
  ASSERT_TRUE(!bar.empty() && bar.back() != '\n') << bar;
  EXPECT_FALSE(ot.writeNVM(0x78000, Bytes{0x01, 0x02}));
  EXPECT_EQ(console.text(),
            bar + "\nstatus: 11 (STATUS_LAST_STATUS) raw: 81 06 00 05 key: 0 payload: status_setProp: 5\n");
}

// A chunk's progress is drawn while its frame is on the line, not before the frame goes out: when
// the adapter receives chunk k, the bar has been drawn for the k chunks before it only. The bar's
// text and order stay as they were: one drawing per chunk, then the full bar.
TEST_F(Adapter, TransferDrawsEachChunksProgressOnceItsFrameIsOut) {
  test::TempDir dir;
  const std::string file = dir.write("image.bin", Bytes(250, 0x5A));  // three chunks: 96, 96, 58
  ConsoleCapture console;
  // Counts the bars drawn so far by their title in the captured text. It is called from the
  // adapter's side during the transfer and once more at the end.
  const auto drawings = [&console] {
    std::size_t n = 0;
    for (auto at = console.text().find("Writing data"); at != std::string::npos;
         at = console.text().find("Writing data", at + 1)) {
      ++n;
    }
    return n;
  };
  std::vector<std::size_t> drawnWhenReceived;
  // Runs when a request reaches the adapter, so the count taken here tells what was on the console
  // at that moment.
  peer.respond([&](const Bytes&) -> std::optional<Bytes> {
    drawnWhenReceived.push_back(drawings());
    return hdlcEncode(LAST_STATUS_OK);
  });
  // The window ends at 0x80000 and 250 bytes fit in one page of 0x2000, so the address expected
  // next is 0x80000 - 0x2000 = 0x7E000.
  const PlanInputs inputs = planInputs(ImageCommand::Update, std::nullopt, ReportedWindow{0x40000, 0x80000, 0x2000});
  ASSERT_EQ(ot.loadFileFunc(file, inputs), std::optional<std::uint32_t>(0x7E000));
  EXPECT_EQ(drawnWhenReceived, (std::vector<std::size_t>{0, 1, 2}));
  const std::size_t atEnd = drawings();
  EXPECT_EQ(atEnd, 4u);  // three chunks, then the full bar
  // Each bar shows the share sent before its chunk, rounded down: 0 of 250, then 96 of 250 (38.4)
  // and 192 of 250 (76.8).
  EXPECT_NE(console.text().find("] (0%)"), std::string::npos);
  EXPECT_NE(console.text().find("] (38%)"), std::string::npos);
  EXPECT_NE(console.text().find("] (76%)"), std::string::npos);
}

TEST_F(Adapter, SoftReset) {
  const struct {
    std::optional<Bytes> answer;
    bool restarted;
  } cases[] = {
      {RESTART_NOTICE, true},
      {Bytes{0x81, 0x06, 0x00, 0x72}, true},
      {LAST_STATUS_OK, false},
      {Bytes{0x81, 0x06, 0x00, 0x72, 0x00}, true},  // a LAST_STATUS other than OK wins
      {std::nullopt, false},
  };
  // The framer's time-out as it stood while the request was being answered, which cannot be seen
  // from outside once softReset has returned.
  double seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer ? hex(*c.answer) : "silence");
    // The answer is copied into the responder, while seen is shared by reference to carry the
    // value out.
    peer.respond([&, answer = c.answer](const Bytes&) -> std::optional<Bytes> {
      seen = framer.getTimeout();
      if (!answer) return std::nullopt;
      return hdlcEncode(*answer);
    });
    EXPECT_EQ(ot.softReset(0.07), c.restarted);
    EXPECT_EQ(seen, 0.07);
    // The time-out given to softReset holds for that request only; the fixture's 0.05 must be back
    // afterwards, also when the adapter stayed silent.
    EXPECT_EQ(framer.getTimeout(), 0.05);
    EXPECT_EQ(requestsAfterConnect().back(), (Bytes{0x81, 0x03, 0x83, 0x78}));
  }
  // The default time-out is 3 s.
  peer.respond([&](const Bytes&) {
    seen = framer.getTimeout();
    return hdlcEncode(RESTART_NOTICE);
  });
  // Answered at once, so the test does not wait the three seconds.
  EXPECT_TRUE(ot.softReset());
  EXPECT_EQ(seen, 3.0);
  EXPECT_EQ(framer.getTimeout(), 0.05);
}

TEST_F(Adapter, SoftResetRestoresTheTimeoutWhenThePortThrows) {
  peer.silence();
  // Lets the next read throw, counted from the reads connect has already made. The time-out has to
  // be restored on this way out too, or later requests would wait for 3 s.
  peer.state().failReadAt = peer.state().readCalls + 1;
  EXPECT_THROW(ot.softReset(), KVOSerialPortException);
  EXPECT_EQ(framer.getTimeout(), 0.05);
}

TEST_F(Adapter, VendorSets) {
  const Bytes lastStatus5 = {0x81, 0x06, 0x00, 0x05};
  // Addresses and the speed go low byte first: 115200 is 0x1C200 and is sent as 00 C2 01 00. The
  // duration of the radio test goes high byte first instead, so 1000 is 00 00 03 E8, and
  // 0x101020304 loses its top digit and is sent as 01 02 03 04. A restart notice counts as success
  // for update and se, but not for bootloader.
  const struct {
    const char* name;
    std::function<bool(OpenThreadClass&)> call;
    std::optional<Bytes> answer;
    Bytes request;
    bool result;
  } cases[] = {
      {"uart 115200", [](auto& o) { return o.uart(115200); }, LAST_STATUS_OK,
       {0x81, 0x03, 0x86, 0x78, 0x00, 0xC2, 0x01, 0x00}, true},
      {"uart refused", [](auto& o) { return o.uart(115200); }, lastStatus5,
       {0x81, 0x03, 0x86, 0x78, 0x00, 0xC2, 0x01, 0x00}, false},
      {"bootloader", [](auto& o) { return o.bootloader(0x78000); }, LAST_STATUS_OK,
       {0x81, 0x03, 0x85, 0x78, 0x00, 0x80, 0x07, 0x00}, true},
      {"bootloader, restart notice", [](auto& o) { return o.bootloader(0x78000); },
       RESTART_NOTICE, {0x81, 0x03, 0x85, 0x78, 0x00, 0x80, 0x07, 0x00}, false},
      {"update", [](auto& o) { return o.update(0x66000); }, LAST_STATUS_OK,
       {0x81, 0x03, 0x88, 0x78, 0x00, 0x60, 0x06, 0x00}, true},
      {"update, restart notice", [](auto& o) { return o.update(0x66000); }, RESTART_NOTICE,
       {0x81, 0x03, 0x88, 0x78, 0x00, 0x60, 0x06, 0x00}, true},
      {"update, power-on notice", [](auto& o) { return o.update(0x66000); }, Bytes{0x80, 0x06, 0x00, 0x70},
       {0x81, 0x03, 0x88, 0x78, 0x00, 0x60, 0x06, 0x00}, true},
      {"update, silence", [](auto& o) { return o.update(0x66000); }, std::nullopt,
       {0x81, 0x03, 0x88, 0x78, 0x00, 0x60, 0x06, 0x00}, false},
      {"se", [](auto& o) { return o.se(0x78000); }, LAST_STATUS_OK,
       {0x81, 0x03, 0x84, 0x78, 0x00, 0x80, 0x07, 0x00}, true},
      {"se, restart notice", [](auto& o) { return o.se(0x78000); }, RESTART_NOTICE,
       {0x81, 0x03, 0x84, 0x78, 0x00, 0x80, 0x07, 0x00}, true},
      {"se, refused", [](auto& o) { return o.se(0x78000); }, lastStatus5,
       {0x81, 0x03, 0x84, 0x78, 0x00, 0x80, 0x07, 0x00}, false},
      {"radiotest", [](auto& o) { return o.radiotest(4, 2, 11, 180, 1000); }, LAST_STATUS_OK,
       {0x81, 0x03, 0x87, 0x78, 0x04, 0x02, 0x0B, 0xB4, 0x00, 0x00, 0x03, 0xE8}, true},
      {"radiotest, duration cut to 32 bits",
       [](auto& o) { return o.radiotest(0, 255, 26, 0, 0x1'0102'0304LL); }, lastStatus5,
       {0x81, 0x03, 0x87, 0x78, 0x00, 0xFF, 0x1A, 0x00, 0x01, 0x02, 0x03, 0x04}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.answer) {
      peer.answerAlways(*c.answer);
    } else {
      peer.silence();
    }
    // The result and the request are checked separately, because a refused or unanswered call must
    // still have sent the right bytes.
    EXPECT_EQ(c.call(ot), c.result);
    EXPECT_EQ(hex(requestsAfterConnect().back()), hex(c.request));
  }
}

}  // namespace
}  // namespace kvo

// update, bootloader, se and uart against the emulator: console output, exit status and what
// landed in the emulated flash.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/console_text.hpp"
#include "support/package_writer.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

// A default FlashDump, address 0 with no bytes, also stands for "no dump": readDump returns it
// when the header line is absent or does not scan, and tests for refused writes rely on the empty
// bytes.
struct FlashDump {
  std::uint32_t address = 0;
  Bytes bytes;
};

// The emulator's dump: "address=0x%08X length=%u\n" and the written span.
FlashDump readDump(const TempDir& dir) {
  const Bytes raw = dir.read("flash.bin");
  FlashDump d;
  // Only the first newline ends the header. The flash bytes behind it are binary and may hold 0x0A
  // themselves.
  const auto nl = std::find(raw.begin(), raw.end(), '\n');
  if (nl == raw.end()) return d;
  const std::string head(raw.begin(), nl);
  unsigned address = 0;
  std::size_t length = 0;
  // Both fields must scan, or the default dump goes back. The bytes are then whatever follows the
  // newline.
  if (std::sscanf(head.c_str(), "address=0x%X length=%zu", &address, &length) != 2) return d;
  d.address = address;
  d.bytes.assign(nl + 1, raw.end());
  return d;
}

// These texts are compared byte for byte with the tool's output, spelling and padding included, so
// they can change only together with it.
const std::string OPEN = step("Openning port", "OK");
const std::string CLOSE = step("Close port", "OK");
// The plain line, then a single spinner frame: what the tool prints when the adapter answers at
// the first attempt. It depends on the zero restart delay that emuArgs passes.
const std::string WAIT_FIRST_TRY = running("Waiting for update") + running("Waiting for update[*  ]") + "\n";

struct UpgradeCase {
  const char* name;
  const char* command;              // update, bootloader or se
  std::vector<std::string> emu;     // emulator options besides the dump
  std::size_t imageSize;
  std::uint32_t expectAddress;      // where the image must land
  std::string versionLabel;         // e.g. "\t\tAPP VERSION: \t\t"
  std::string oldVersion, newVersion;
};

class UpgradeTest : public ::testing::Test {
 protected:
  TempDir dir;
  // The dump path must be the flash.bin of dir, because readDump looks there. extra is a copy, so
  // a case's own option list stays unchanged for later use.
  std::vector<std::string> emuArgs(std::vector<std::string> extra) const {
    extra.insert(extra.end(), {"--flash-dump", dir.file("flash.bin"), "--restart-ms", "0"});
    return extra;
  }
};

TEST_F(UpgradeTest, RawImagesLandAtTheComputedAddress) {
  // With a window the image is placed so that its size, rounded up to 0x2000, ends at 0x80000:
  // 1000 bytes go to 0x80000 - 0x2000 = 0x7E000, and 0x4000 bytes to 0x7C000. Without a window,
  // and for update with the older bootloader, the expected address is 0x78000 whatever the size.
  // se keeps the computed address even with the older bootloader.
  const UpgradeCase cases[] = {
      {"update, window, bootloader 02.03.00.03", "update", {}, 1000, 0x7E000, "\t\tAPP VERSION: \t\t", "01020304", "01020305"},
      {"update, window, older bootloader", "update", {"--bootloader-version", "0x02030002"}, 1000, 0x78000,
       "\t\tAPP VERSION: \t\t", "01020304", "01020305"},
      {"update, no window", "update", {"--record-length", "29"}, 200, 0x78000, "\t\tAPP VERSION: \t\t", "01020304",
       "01020305"},
      {"update, image fills the window", "update", {"--image-min", "0x7C000"}, 0x4000, 0x7C000, "\t\tAPP VERSION: \t\t",
       "01020304", "01020305"},
      {"update, 97 bytes", "update", {}, 97, 0x7E000, "\t\tAPP VERSION: \t\t", "01020304", "01020305"},
      {"se, window, older bootloader", "se", {"--bootloader-version", "0x02030002"}, 96 * 3, 0x7E000,
       "\t\tSE VERSION: \t\t", "00050001", "00050002"},
      {"se, no window", "se", {"--record-length", "29"}, 500, 0x78000, "\t\tSE VERSION: \t\t", "00050001", "00050002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes image = patternImage(c.imageSize, 7);
    const std::string file = dir.write("image.bin", image);
    // Declared outside the block so that the status outlives the adapter, which is gone before the
    // dump is read.
    std::optional<int> emuStatus;
    {
      PtyAdapter adapter(emuArgs(c.emu));
      const auto r = runTool({c.command, file, "-d", adapter.device()});
      EXPECT_EQ(r.status, 0) << r.err;
      // transferLines expects one progress line per 96-byte chunk, printed before that chunk is
      // written. For 97 bytes these are offsets 0 and 96, shown as 0% and 98%.
      EXPECT_EQ(r.out, OPEN + c.versionLabel + c.oldVersion + "\n" + transferLines(c.imageSize) +
                           step("Soft update reset", "OK") + WAIT_FIRST_TRY + c.versionLabel + c.newVersion +
                           "\n" + step("UPDATE", "OK") + CLOSE);
      emuStatus = adapter.process().closeStdin();
    }
    EXPECT_EQ(emuStatus, std::optional<int>(0));
    const auto dump = readDump(dir);
    EXPECT_EQ(dump.address, c.expectAddress);
    // The whole span is compared, so padding or a lost tail would show: 1000 bytes are ten full
    // chunks and a last one of 40.
    EXPECT_EQ(dump.bytes, image);
  }
}

TEST_F(UpgradeTest, BootloaderWritesTheInnerPackage) {
  PackageSpec spec;
  spec.image = patternImage(3000, 3);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  const auto package = writePackage(spec);
  // The part of the file that has to reach the flash: everything from inner_offset to the end,
  // without the envelope in front.
  const Bytes inner(package.file.begin() + static_cast<long>(package.inner_offset), package.file.end());
  const std::string file = dir.write("boot.pkkvo", package.file);
  PtyAdapter adapter(emuArgs({}));
  const auto r = runTool({"bootloader", file, "-d", adapter.device()});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string label = "\t\tBOOTLOADER VERSION: \t\t";
  // Progress is expected over the inner package's size, not the file's; percentages taken from the
  // whole file would differ.
  EXPECT_EQ(r.out, OPEN + label + "02030003\n" + transferLines(inner.size()) + step("Soft update reset", "OK") +
                       WAIT_FIRST_TRY + label + "02030004\n" + step("UPDATE", "OK") + CLOSE);
  EXPECT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
  const auto dump = readDump(dir);
  // Rounds up to a multiple of 0x2000: a size of 0xC1C gives 0xC1C + 0x1FFF = 0x2C1B, masked to
  // 0x2000, hence address 0x7E000. An exact multiple stays as it is.
  const std::uint32_t aligned = (static_cast<std::uint32_t>(inner.size()) + 0x1FFF) & ~0x1FFFU;
  EXPECT_EQ(dump.address, 0x80000 - aligned);
  EXPECT_EQ(dump.bytes, inner);
}

// The expected output shows how far each run got before it stopped. None of these runs prints the
// "Close port" line, and the emulator must still end with status 0 afterwards.
TEST_F(UpgradeTest, FailuresEndWith255AndTheirReason) {
  struct Case {
    const char* name;
    const char* command;
    std::vector<std::string> emu;
    Bytes file;  // empty with damage: a package with one byte changed
    std::string out;
    std::string logged;  // in the standard error stream; empty: nothing expected
    bool nothingWritten;
  };
  PackageSpec spec;
  spec.image = patternImage(500, 5);
  Bytes badPackage = writePackage(spec).file;
  // XOR with 1 changes the byte whatever its value. The package was sealed before this, so its
  // stored checksums no longer fit.
  badPackage[badPackage.size() - 1] ^= 0x01;
  const std::string appOld = OPEN + "\t\tAPP VERSION: \t\t01020304\n";
  // For 300 bytes the chunks start at 0, 96, 192 and 288, shown as 0%, 32%, 64% and 96%.
  const std::string writeOk = transferLines(300);
  // The limits are chosen to be just missed. A window from 0x7E000 to 0x80000 holds 0x2000 bytes,
  // so 0x2001 is one too many; 0x1800 has two bits set and is no power of two. In the version
  // cases the write itself succeeds and only the version read afterwards decides, so
  // nothingWritten is false there.
  const Case cases[] = {
      {"same version", "update", {"--after-install", "same"}, patternImage(300), 
       appOld + writeOk + step("Soft update reset", "OK") + WAIT_FIRST_TRY + "\t\tAPP VERSION: \t\t01020304\n" +
           step("", "NOT UPDATE"),
       "", false},
      {"downgrade", "update", {"--new-version", "0x01000000"}, patternImage(300),
       appOld + writeOk + step("Soft update reset", "OK") + WAIT_FIRST_TRY + "\t\tAPP VERSION: \t\t01000000\n" +
           step("", "NOT UPDATE"),
       "", false},
      {"image larger than the window", "update", {"--image-min", "0x7E000"}, patternImage(0x2001),
       appOld + step("Openning file", "OK"), "CRITICAL The file size is too large\n", true},
      {"page size not a power of two", "update", {"--page-size", "0x1800"}, patternImage(300),
       appOld + step("Openning file", "OK"), "CRITICAL Invalid page_size\n", true},
      {"rejected package", "bootloader", {}, badPackage,
       OPEN + "\t\tBOOTLOADER VERSION: \t\t02030003\n", "CRITICAL Invalid pkkvo file\n", true},
      {"bootloader install refused", "bootloader", {"--refuse-install"}, writePackage(spec).file,
       OPEN + "\t\tBOOTLOADER VERSION: \t\t02030003\n" + transferLines(writePackage(spec).file.size() - writePackage(spec).inner_offset),
       "CRITICAL Update bootloader - fail\n", false},
      {"generic co-processor", "update", {"--generic"}, patternImage(300), OPEN, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write("image.bin", c.file);
    // All cases share one directory. A dump left by an earlier case that did write would make a
    // later nothingWritten check fail.
    std::remove(dir.file("flash.bin").c_str());
    PtyAdapter adapter(emuArgs(c.emu));
    // The log format puts level and message alone on a line, so a reason can be searched for as a
    // complete line with its newline.
    const auto r = runTool({c.command, file, "-d", adapter.device(), "-dbgf", "%(levelname)s %(message)s"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
    // With an empty reason the standard error stream is left unchecked.
    if (!c.logged.empty()) {
      EXPECT_NE(r.err.find(c.logged), std::string::npos) << r.err;
    }
    // The emulator has to end before its dump is read below.
    EXPECT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
    if (c.nothingWritten) {
      EXPECT_TRUE(readDump(dir).bytes.empty());
    }
  }
}

TEST_F(UpgradeTest, RefusedChunkStopsTheTransfer) {
  PtyAdapter adapter(emuArgs({"--fail-write", "3"}));
  const std::string file = dir.write("image.bin", patternImage(500));
  const auto r = runTool({"update", file, "-d", adapter.device()});
  EXPECT_EQ(r.status, 255);
  // The third chunk starts at offset 192, and its progress line is printed before the write is
  // refused: 0%, 19%, 38%, then the status. A line for offset 288 would mean the tool went on
  // after the refusal.
  EXPECT_EQ(r.out, OPEN + "\t\tAPP VERSION: \t\t01020304\n" + step("Openning file", "OK") +
                       progress("Writing data", 0) + progress("Writing data", 96 * 100.0 / 500) +
                       progress("Writing data", 192 * 100.0 / 500) +
                       "\nstatus: 11 (STATUS_LAST_STATUS) raw: 81 06 00 01 key: 0 payload: status_setProp: 1\n");
}

// An empty image would install nothing: update and se refuse it before the port opens, so the
// adapter hears nothing at all. (bootloader's package decoder refuses an empty file.)
TEST_F(UpgradeTest, EmptyImageIsRefusedBeforeThePortOpens) {
  // One adapter serves both commands, so the request log covers both runs.
  PtyAdapter adapter(emuArgs({"--log-requests", dir.file("requests.log")}));
  const std::string file = dir.write("empty.bin", Bytes{});
  for (const char* command : {"update", "se"}) {
    SCOPED_TRACE(command);
    const auto r = runTool({command, file, "-d", adapter.device(), "-dbgf", "%(levelname)s %(message)s"});
    EXPECT_EQ(r.status, 255);
    // Even the "Openning port" line must be missing, which sets this refusal apart from that of a
    // file that cannot be opened.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "CRITICAL Image file '" + file + "' is empty (0 bytes)\n");
  }
  ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
  EXPECT_EQ(dir.read("requests.log"), Bytes{});
  EXPECT_TRUE(readDump(dir).bytes.empty());
}

// Unlike an empty image, a file that cannot be opened is noticed only after the port is open and
// the old version has been read, so those two lines are expected.
TEST_F(UpgradeTest, MissingFileIsRefusedBeforeAnyWrite) {
  PtyAdapter adapter(emuArgs({}));
  for (const std::string& file : {dir.file("no-such.bin"), dir.file("")}) {
    const auto r = runTool({"update", file, "-d", adapter.device(), "-dbgf", "%(levelname)s %(message)s"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, OPEN + "\t\tAPP VERSION: \t\t01020304\n");
    EXPECT_NE(r.err.find("CRITICAL Invalid open file\n"), std::string::npos) << r.err;
  }
}

TEST_F(UpgradeTest, AdapterThatNeverComesBackTimesOutWithStatus0) {
  PtyAdapter adapter(emuArgs({"--after-install", "never"}));
  const std::string file = dir.write("image.bin", patternImage(100));
  // The longer limit is needed because the tool keeps trying at about one second per attempt, up
  // to 31 times by the bound below.
  const auto r = runTool({"update", file, "-d", adapter.device()}, std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string head = OPEN + "\t\tAPP VERSION: \t\t01020304\n" + transferLines(100) +
                           step("Soft update reset", "OK") + running("Waiting for update");
  // ASSERT, not EXPECT: the spinner text is cut out by the lengths of head and tail, so both must
  // be known to fit first.
  ASSERT_EQ(r.out.substr(0, head.size()), head);
  const std::string tail = "\n" + step("", "TIMEOUT") +
                           "The device is not responding, if this happened during the transition to another "
                           "firmware, this is normal, continue using it in another utility.\n";
  // Without this check the unsigned subtractions below could wrap around on short output.
  ASSERT_GE(r.out.size(), head.size() + tail.size());
  EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
  // One spinner frame per attempt, in order; each attempt waits the 1 s response time-out.
  const std::string spin = r.out.substr(head.size(), r.out.size() - head.size() - tail.size());
  // The mark runs right and back again, so the middle frame appears twice in a round of four;
  // attempt 4 starts over at the left.
  const char* frames[] = {"*  ", " * ", "  *", " * "};
  std::size_t attempts = 0;
  // Each step advances by a whole expected line, and a cut or foreign frame stops the test at the
  // ASSERT.
  for (std::size_t pos = 0; pos < spin.size(); ++attempts) {
    const std::string line = running(std::string("Waiting for update[") + frames[attempts % 4] + "]");
    ASSERT_EQ(spin.substr(pos, line.size()), line) << attempts;
    pos += line.size();
  }
  EXPECT_GE(attempts, 20u);
  EXPECT_LE(attempts, 31u);
}

TEST_F(UpgradeTest, UartSwitchesTheAdapterSpeed) {
  PtyAdapter adapter(emuArgs({}));
  const auto r = runTool({"uart", "460800", "-d", adapter.device()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Two open and close pairs: the first for the switch at the old speed, the second to confirm
  // that the adapter answers at the new one.
  EXPECT_EQ(r.out, OPEN + CLOSE + OPEN + "Uart ok\n" + CLOSE);
  // The next run has to name the new speed; at the old one the adapter does not understand it.
  EXPECT_EQ(runTool({"info", "-d", adapter.device(), "-b", "460800"}).status, 0);
  EXPECT_EQ(runTool({"info", "-d", adapter.device()}).status, 255);
}

TEST_F(UpgradeTest, UartFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> emu;
    std::string speed;
    std::string out;
  };
  // The port lines tell the cases apart: the generic adapter is found after opening, and the
  // silent one has closed the first port but never reports the second as open.
  const Case cases[] = {
      {"generic co-processor", {"--generic"}, "460800", OPEN + "\t\tGeneric Ble adapter\n"},
      // Refused before the port opens: the adapter is never told.
      {"speed that no line takes", {}, "0", ""},
      {"silent at the new speed", {"--uart-stays"}, "460800", OPEN + CLOSE + "UART fail\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each case, since an adapter keeps its speed from one run of the tool to
    // the next.
    PtyAdapter adapter(emuArgs(c.emu));
    const auto r = runTool({"uart", c.speed, "-d", adapter.device()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, c.out);
  }
}

}  // namespace
}  // namespace kvo::test

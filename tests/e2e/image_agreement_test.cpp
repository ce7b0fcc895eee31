// inspect --for X and X itself judge a file the same way: against the same emulated adapter, each
// row's file is taken by both or refused by both, for the same reason, and what is taken lands
// where inspect said it would.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "support/package_writer.hpp"
#include "support/json_events.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// With only the level and the message in each record, standard error can be compared as a whole
// string.
const std::string PLAIN_LOG = "%(levelname)s %(message)s";

// The "inspect" event of a --json run; null when there is none.
json inspected(const std::string& out) { return jsonEvent(out, "inspect"); }

// The emulator's flash dump: "address=0x%08X length=%u\n" and the written span.
std::pair<std::uint32_t, Bytes> flashDump(const TempDir& dir) {
  // The dump is split at its first newline only, so bytes of the image that happen to equal '\n'
  // stay in the second part. Without a newline or a readable address the result is address 0 and
  // no bytes.
  const Bytes raw = dir.read("flash.bin");
  const auto nl = std::find(raw.begin(), raw.end(), '\n');
  unsigned address = 0;
  // The newline is tested first because the header string and the span after nl + 1 both need a
  // real position, not raw.end().
  if (nl == raw.end() || std::sscanf(std::string(raw.begin(), nl).c_str(), "address=0x%X", &address) != 1) return {};
  return {address, Bytes(nl + 1, raw.end())};
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, not inside it. A replacement that itself contains
  // the searched word, such as a path with FILE in it, therefore cannot make the loop run forever.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Chip 13 is the one the emulated adapter reports by default, so a call without an argument gives
// a package that matches it; the rows pass 12 to get a mismatch.
Bytes bootPackage(std::uint8_t chip = 13) {
  PackageSpec spec;
  spec.image = patternImage(2000, 9);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  spec.chip = chip;
  return writePackage(spec).file;
}

// A sound package whose envelope holds gap zero bytes before the inner part.
Bytes packageWithGap(std::size_t gap) {
  PackageSpec spec;
  spec.image = patternImage(2000, 9);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  // The same payload goes into the sections and the inner package, so the two agree and the gap is
  // the only unusual thing about the file.
  const Bytes payload = makePayload(spec);
  EnvelopeKnobs knobs;
  knobs.gap = gap;
  return makeEnvelope(makeSections(spec, payload, {}), makeInnerPackage(spec, payload), knobs);
}

// Rows are filled by position, so a new field must go where the existing initialisers stay
// correct. An empty reason makes the test expect status 0 and written bytes; any other text makes
// it expect 255 from both runs and an untouched flash.
struct Row {
  const char* name;
  const char* command;            // update, bootloader or se
  std::vector<std::string> emu;   // what the emulated adapter reports
  Bytes file;
  std::vector<std::string> extra; // options for both runs
  std::string reason;             // inspect's reason; empty: taken
  std::string records;            // the command's standard error stream, FILE for the file's path
  // A row that leaves this out demands that inspect writes nothing to standard error, even for a
  // refused file: its verdict stands in the JSON event alone.
  std::string inspectRecords{};   // inspect's, the same way
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }

class Agreement : public ::testing::TestWithParam<Row> {};

// Both runs talk to one emulator, inspect first, so the command meets the adapter that inspect
// judged. The flash is looked at last, after both verdicts, statuses and error streams have been
// compared.
TEST_P(Agreement, InspectAndTheCommandGiveTheSameVerdict) {
  const Row& row = GetParam();
  TempDir dir;
  const std::string file = dir.write("image.bin", row.file);
  std::vector<std::string> emu = row.emu;
  emu.insert(emu.end(), {"--flash-dump", dir.file("flash.bin"), "--restart-ms", "0"});
  PtyAdapter adapter(emu);
  const std::vector<std::string> log{"-dbg", "WARNING", "-dbgf", PLAIN_LOG};

  std::vector<std::string> look{"inspect", file, "--for", row.command, "-d", adapter.device(), "--json"};
  look.insert(look.end(), log.begin(), log.end());
  // The row's options go to both runs, so --force has to change inspect's verdict just as it
  // changes the command's.
  look.insert(look.end(), row.extra.begin(), row.extra.end());
  const auto judged = runTool(look);
  const json event = inspected(judged.out);
  // This must stop the test: the lookups by key below throw on a null event.
  ASSERT_TRUE(event.is_object()) << judged.out << judged.err;
  const bool taken = row.reason.empty();
  EXPECT_EQ(event["verdict"], taken ? "taken" : "refused") << judged.out;
  EXPECT_EQ(event["reason"], taken ? json(nullptr) : json(row.reason)) << judged.out;
  EXPECT_EQ(judged.status, taken ? 0 : 255) << judged.err;
  std::string inspectRecords = row.inspectRecords;
  replaceAll(inspectRecords, "FILE", "'" + file + "'");
  EXPECT_EQ(judged.err, inspectRecords);

  std::vector<std::string> run{row.command, file, "-d", adapter.device()};
  run.insert(run.end(), log.begin(), log.end());
  run.insert(run.end(), row.extra.begin(), row.extra.end());
  const auto done = runTool(run, seconds(30));
  EXPECT_EQ(done.status, taken ? 0 : 255) << done.out << done.err;
  std::string records = row.records;
  replaceAll(records, "FILE", "'" + file + "'");
  EXPECT_EQ(done.err, records);

  // The emulator ends when its input closes. Waiting for that exit before reading the dump means
  // that the file is no longer being written.
  ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
  const auto [address, written] = flashDump(dir);
  if (taken) {
    // Where inspect placed it.
    EXPECT_EQ(json(address), event["placement"]["address"]) << judged.out;
    EXPECT_EQ(written.size(), event["placement"]["bytes"]) << judged.out;
  } else {
    // A refusal that comes after the first chunk fails here, even if its status and records are
    // right.
    EXPECT_TRUE(written.empty()) << "refused, yet " << written.size() << " bytes were written";
  }
}

const std::vector<std::string> INVERTED{"--image-min", "0x80000", "--image-max", "0x40000"};
// With this version update ignores the image window, so it takes even an inverted window or 300000
// bytes, while se still applies the window.
const std::vector<std::string> OLD_BOOTLOADER{"--bootloader-version", "0x02030002"};
const std::string BOUNDS_RECORD = "CRITICAL Invalid image_base_max or image_base_min\n";
// Inspect gives this short reason; the command instead logs the sizes in an ERROR record, followed
// by TOO_LARGE_RECORD.
const std::string NO_FIT = "the image does not fit the image window";
const std::string TOO_LARGE_RECORD = "CRITICAL The file size is too large\n";
const std::string OTHER_CHIP =
    "the package is for another chip: EFR32MG24A020F1536GM48 (family 5, chip 12); the adapter is "
    "EFR32MG24A020F1536IM40 (family 5, chip 13)";

// A sound package whose stored envelope digest is wrong.
Bytes damagedDigest() {
  Bytes file = bootPackage();
  // Flipping one bit always changes the stored byte, and the content it covers stays intact, so
  // the digest comparison is what fails.
  file[KVOProgSign::PKKVO_SIGNATURE_MD5_OFFSET] ^= 0x01;
  return file;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Sizes count in whole pages: 300000 bytes need 37 pages of 8192, which is 303104 and more than
// the 262144 of the default window. A window from 0x7F000 has 4096 bytes, less than one page, so
// even 100 bytes are refused. With a 39-byte record the adapter names no chip, and the package for
// chip 12 is taken without --force. In the last row the gap alone is 81920 bytes, the whole read
// limit, so the rest of the package passes it. Row names become test names and may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Image, Agreement,
    ::testing::Values(
        Row{"update_sane_window", "update", {}, patternImage(1000), {}, "", ""},
        Row{"se_sane_window", "se", {}, patternImage(1000), {}, "", ""},
        Row{"update_min_above_max", "update", INVERTED, patternImage(1000), {},
            "the image window ends below its start", BOUNDS_RECORD},
        Row{"se_min_above_max", "se", INVERTED, patternImage(1000), {}, "the image window ends below its start",
            BOUNDS_RECORD},
        Row{"bootloader_min_above_max", "bootloader", INVERTED, bootPackage(), {},
            "the image window ends below its start", BOUNDS_RECORD},
        Row{"update_min_above_max_before_the_window_bootloader", "update", joined(INVERTED, OLD_BOOTLOADER),
            patternImage(1000), {}, "", ""},
        Row{"update_page_larger_than_the_window", "update", {"--image-min", "0x7F000"}, patternImage(100), {}, NO_FIT,
            "ERROR Image of 100 bytes, 8192 bytes in whole pages of 8192 bytes, does not fit the image window from "
            "0x0007F000 to 0x00080000 (4096 bytes)\n" + TOO_LARGE_RECORD},
        Row{"se_window_too_small", "se", {}, patternImage(300000), {}, NO_FIT,
            "ERROR Image of 300000 bytes, 303104 bytes in whole pages of 8192 bytes, does not fit the image window "
            "from 0x00040000 to 0x00080000 (262144 bytes)\n" + TOO_LARGE_RECORD},
        Row{"update_no_window_before_the_window_bootloader", "update", OLD_BOOTLOADER, patternImage(300000), {}, "",
            ""},
        Row{"se_window_whatever_the_bootloader", "se", OLD_BOOTLOADER, patternImage(300000), {}, NO_FIT,
            "ERROR Image of 300000 bytes, 303104 bytes in whole pages of 8192 bytes, does not fit the image window "
            "from 0x00040000 to 0x00080000 (262144 bytes)\n" + TOO_LARGE_RECORD},
        Row{"bootloader_package_for_the_adapters_chip", "bootloader", {}, bootPackage(), {}, "", ""},
        Row{"bootloader_package_for_another_chip", "bootloader", {}, bootPackage(12), {}, OTHER_CHIP,
            "CRITICAL Cannot write package FILE: " + OTHER_CHIP + "\n"},
        Row{"bootloader_another_chip_forced", "bootloader", {}, bootPackage(12), {"--force"}, "",
            "WARNING Writing package FILE all the same (--force): " + OTHER_CHIP + "\n",
            "WARNING bootloader --force would write package FILE all the same: " + OTHER_CHIP + "\n"},
        Row{"bootloader_adapter_names_no_chip", "bootloader", {"--record-length", "39"}, bootPackage(12), {}, "", ""},
        Row{"bootloader_digest_wrong", "bootloader", {}, damagedDigest(), {},
            "not a valid package: The checksum of the decoded data does not match.",
            "ERROR Cannot decode package FILE: The checksum of the decoded data does not match.\nCRITICAL Invalid "
            "pkkvo file\n"},
        Row{"bootloader_envelope_past_the_read_limit", "bootloader", {"--image-min", "0x7C000"},
            packageWithGap(80 * 1024), {}, "the file is larger than the 81920 bytes read for this image window",
            "ERROR Image of 84141 bytes, 90112 bytes in whole pages of 8192 bytes, does not fit the image window "
            "from 0x0007C000 to 0x00080000 (16384 bytes)\n" + TOO_LARGE_RECORD}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kvo::test

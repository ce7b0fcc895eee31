// inspect: the verdict on a package is bootloader's own (the same file taken or refused, with the
// same reason), without a port; with -d the adapter's window places the image and its chip is
// compared with the package's.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "support/package_writer.hpp"
#include "support/json_events.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace kvo::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

const std::string PLAIN_LOG = "%(levelname)s %(message)s";

// The "inspect" event of a --json run.
json inspected(const std::string& out) {
  json event = jsonEvent(out, "inspect");
  if (!event.is_null()) return event;
  ADD_FAILURE() << "no inspect event in " << out;
  return json::object();
}

PackageSpec bootPackage() {
  PackageSpec spec;
  spec.image = patternImage(2000, 9);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  return spec;
}

TEST(Inspect, VerdictIsTheOneBootloaderActsOn) {
  TempDir dir;
  struct Case {
    const char* name;
    Bytes file;
  };
  WrittenPackage good = writePackage(bootPackage());
  WrittenPackage damagedInner = good;
  damagedInner.inner()[KVOProgSign::PKKVO_HEADER_SIZE + 40] ^= 0x01;  // payload changed, envelope resealed
  sealEnvelope(damagedInner.file);
  WrittenPackage damagedDigest = good;
  damagedDigest.file.back() ^= 0x80;  // a byte the digest covers, not resealed
  PackageSpec bare = bootPackage();
  bare.envelope = false;
  const Case cases[] = {
      {"a sound package", good.file},
      {"a sound package without envelope", writePackage(bare).file},
      {"payload changed after sealing", damagedInner.file},
      {"digest does not match", damagedDigest.file},
      {"cut inside the image header", Bytes(good.file.begin(), good.file.begin() + good.inner_offset + 40)},
      {"a raw image", patternImage(3000, 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.write("file.bin", c.file);
    const auto look = runTool({"inspect", file, "--window", "0x40000:0x80000:0x2000", "--json"});
    const json verdict = inspected(look.out);
    const bool accepts = verdict.value("bootloader_accepts", false);
    // A raw image is for update and se: fit for them, it is no failure of inspect.
    const bool raw = verdict.value("kind", "") == "raw";
    EXPECT_EQ(look.status, accepts || raw ? 0 : 255) << look.err;

    PtyAdapter adapter({"--restart-ms", "0"});
    const auto run = runTool({"bootloader", file, "-d", adapter.device(), "-dbgf", PLAIN_LOG}, seconds(20));
    EXPECT_EQ(run.status, accepts ? 0 : 255) << run.err;
    if (!accepts) {
      ASSERT_TRUE(verdict["decoder_error"].is_string()) << look.out;
      EXPECT_NE(run.err.find("ERROR Cannot decode package '" + file + "': " + verdict["decoder_error"].get<std::string>()),
                std::string::npos)
          << run.err << look.out;
    }
  }
}

// With an adapter: its window places the inner package, its chip is the package's or not; nothing
// is written (the emulator's flash stays empty).
TEST(Inspect, AgainstAnAdapter) {
  TempDir dir;
  const std::string match = dir.write("match.pkkvo", writePackage(bootPackage()).file);
  PackageSpec other = bootPackage();
  other.chip = 12;
  const std::string mismatch = dir.write("other.pkkvo", writePackage(other).file);
  const std::string big = dir.write("big.bin", patternImage(300000, 1));
  PtyAdapter adapter({"--flash-dump", dir.file("flash.bin")});

  const auto a = runTool({"inspect", match, "-d", adapter.device(), "--json"});
  EXPECT_EQ(a.status, 0) << a.err;
  const json placed = inspected(a.out);
  EXPECT_EQ(placed["chip_match"], true);
  EXPECT_EQ(placed["placement"]["fits"], true);
  EXPECT_EQ(placed["placement"]["address"], 0x7E000);
  EXPECT_EQ(placed["placement"]["window"], (json{{"image_min", 0x40000}, {"image_max", 0x80000}, {"page_size", 0x2000}}));
  EXPECT_EQ(placed["adapter"]["app_version_text"], "01.02.03.04");

  const auto b = runTool({"inspect", mismatch, "-d", adapter.device()});
  EXPECT_EQ(b.status, 255) << b.err;
  EXPECT_NE(b.out.find("Chip match:     NO: the package is for another chip\n"), std::string::npos) << b.out;

  const auto c = runTool({"inspect", big, "-d", adapter.device()});
  EXPECT_EQ(c.status, 255) << c.err;
  EXPECT_NE(c.out.find("Placement:      303104 bytes in pages of 8192 do not fit the image window from 0x00040000 to "
                       "0x00080000 (262144 bytes)\n"),
            std::string::npos)
      << c.out;

  // Under a bootloader older than 02.03.00.03 update places a raw image at 0x78000, whatever window
  // the adapter reports.
  PtyAdapter older({"--bootloader-version", "0x02030002"});
  const std::string raw = dir.write("raw.bin", patternImage(3000, 2));
  const json fallback = inspected(runTool({"inspect", raw, "-d", older.device(), "--json"}).out);
  EXPECT_EQ(fallback["placement"]["address"], 0x78000);
  EXPECT_TRUE(fallback["placement"]["window"].is_null());

  ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
  const Bytes dump = dir.read("flash.bin");
  const std::string text(dump.begin(), dump.end());
  EXPECT_EQ(text.substr(0, text.find('\n')), "address=0x00000000 length=0");
}

// An empty file is no image for any upgrade: inspect refuses it as update and se do, with or
// without an adapter, and the adapter is not asked (a regular file is judged before the port opens).
TEST(Inspect, EmptyFileIsRefused) {
  TempDir dir;
  const std::string empty = dir.write("empty.bin", Bytes{});
  PtyAdapter adapter({"--log-requests", dir.file("requests.log")});
  const std::string refused = "CRITICAL Image file '" + empty + "' is empty (0 bytes)\n";
  for (const bool withAdapter : {false, true}) {
    SCOPED_TRACE(withAdapter ? "with -d" : "without an adapter");
    std::vector<std::string> args{"inspect", empty, "-dbgf", PLAIN_LOG};
    if (withAdapter) args.insert(args.end(), {"-d", adapter.device()});
    const auto r = runTool(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.out.find("Judged for:     update: refused: the file is empty (0 bytes)\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Adapter:"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, refused);
  }
  const auto json = runTool({"inspect", empty, "--json", "-dbgf", PLAIN_LOG});
  EXPECT_EQ(json.status, 255);
  const auto result = nlohmann::json::parse(json.out.substr(json.out.rfind('\n', json.out.size() - 2) + 1), nullptr, false);
  ASSERT_TRUE(result.is_object()) << json.out;
  EXPECT_EQ(result["event"], "result");
  EXPECT_EQ(result["reason"], "update would refuse the file: the file is empty (0 bytes)");
  ASSERT_EQ(adapter.process().closeStdin(), std::optional<int>(0));
  EXPECT_EQ(dir.read("requests.log"), Bytes{});
}

// The verdict is for one command: the one asked with --for, else bootloader for what is meant as a
// package (by its name or its first bytes), else update. The status is 0 exactly when that
// command would take the file.
TEST(Inspect, JudgedForTheCommandItIsMeantFor) {
  TempDir dir;
  const WrittenPackage good = writePackage(bootPackage());
  PackageSpec bareSpec = bootPackage();
  bareSpec.envelope = false;
  Bytes damagedMagic = good.file;
  damagedMagic[3] ^= 0x01;
  const std::string raw = dir.write("app.bin", patternImage(3000, 4));
  const std::string package = dir.write("boot.pkkvo", good.file);
  const std::string packageByContent = dir.write("boot.img", good.file);
  const std::string bare = dir.write("bare.img", writePackage(bareSpec).file);
  const std::string magic = dir.write("magic.pkkvo", damagedMagic);
  const std::string empty = dir.write("empty.bin", Bytes{});
  struct Row {
    std::string file;
    const char* asked;  // --for; nullptr: none
    const char* judged;
    int status;
    const char* reason;  // the inspect event's reason begins with it; nullptr: taken
  };
  const Row rows[] = {
      {raw, nullptr, "update", 0, nullptr},
      {raw, "se", "se", 0, nullptr},
      {raw, "bootloader", "bootloader", 255, "not a valid package: "},
      {package, nullptr, "bootloader", 0, nullptr},
      {packageByContent, nullptr, "bootloader", 0, nullptr},
      {bare, nullptr, "bootloader", 0, nullptr},
      {package, "update", "update", 0, nullptr},
      {magic, nullptr, "bootloader", 255, "not a valid package: "},
      {empty, nullptr, "update", 255, "the file is empty (0 bytes)"},
      {empty, "se", "se", 255, "the file is empty (0 bytes)"},
      {empty, "bootloader", "bootloader", 255, "the file is empty (0 bytes)"},
      {"/dev/null", nullptr, "update", 255, "the file is empty (0 bytes)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + (row.asked ? std::string(" --for ") + row.asked : std::string()));
    std::vector<std::string> args{"inspect", row.file, "--json"};
    if (row.asked != nullptr) args.insert(args.end(), {"--for", row.asked});
    const auto r = runTool(args);
    EXPECT_EQ(r.status, row.status) << r.err;
    const json event = inspected(r.out);
    EXPECT_EQ(event["for"], row.judged);
    EXPECT_EQ(event["verdict"], row.reason == nullptr ? "taken" : "refused");
    if (row.reason == nullptr) {
      EXPECT_TRUE(event["reason"].is_null()) << r.out;
    } else {
      ASSERT_TRUE(event["reason"].is_string()) << r.out;
      EXPECT_EQ(event["reason"].get<std::string>().rfind(row.reason, 0), 0u) << r.out;
    }
    // The text says the same in one line.
    std::vector<std::string> textArgs(args.begin(), args.end() - (row.asked ? 3 : 1));
    if (row.asked != nullptr) textArgs.insert(textArgs.end(), {"--for", row.asked});
    const auto text = runTool(textArgs);
    const std::string line = std::string("Judged for:     ") + row.judged + ": " + (row.reason ? "refused: " : "taken");
    EXPECT_NE(text.out.find(line), std::string::npos) << text.out;
  }
}

// Whatever one bit or one cut does to a package, inspect refuses it for bootloader: judged so by
// its name, and when asked.
TEST(Inspect, EveryBitFlipAndCutOfAPackageIsRefused) {
  TempDir dir;
  PackageSpec spec = bootPackage();
  spec.image = patternImage(40, 5);  // small: every bit of the file is tried
  const WrittenPackage package = writePackage(spec);
  const Bytes& good = package.file;
  ASSERT_EQ(runTool({"inspect", dir.write("good.pkkvo", good)}).status, 0);
  // Every bit of the envelope's header and sections and of the image header, where the decoder's
  // paths part; beyond them one bit of every byte, a different one from byte to byte. Under the
  // sanitizers a run of the tool costs ten times as much: there one bit of every fifth byte, and a
  // cut at every fifth byte (the release build's run covers the rest).
#ifdef KVO_SANITIZED_BUILD
  const std::size_t headers = 0, stride = 5;
#else
  const std::size_t headers = std::min(good.size(), package.inner_offset + KVOProgSign::PKKVO_HEADER_SIZE), stride = 1;
#endif
  std::vector<std::pair<std::string, Bytes>> damaged;
  for (std::size_t bit = 0; bit < good.size() * 8; ++bit) {
    if (bit / 8 >= headers && (bit % 8 != (bit / 8) % 8 || (bit / 8) % stride != 0)) continue;
    Bytes file = good;
    file[bit / 8] ^= static_cast<std::uint8_t>(1U << (bit % 8));
    damaged.emplace_back("bit " + std::to_string(bit) + " flipped", std::move(file));
  }
  for (std::size_t cut = 0; cut < good.size(); cut += stride) {
    damaged.emplace_back("cut at " + std::to_string(cut), Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)));
  }
  // Judged by the name and when asked, by turns: one run per damaged file keeps this short.
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    const auto& [name, bytes] = damaged[i];
    const auto r = i % 2 == 0 ? runTool({"inspect", dir.write("damaged.pkkvo", bytes)})
                              : runTool({"inspect", dir.write("damaged.bin", bytes), "--for", "bootloader"});
    EXPECT_EQ(r.status, 255) << name << "\n" << r.out;
  }
}

}  // namespace
}  // namespace kvo::test

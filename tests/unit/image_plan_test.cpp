// The image pipeline's plan: where each upgrade puts an image and why it would refuse one, in one
// table; the read limits; the decoder's digest verdict that inspect shows.
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>

#include "open_thread/image_plan.hpp"
#include "support/package_writer.hpp"

namespace kvo {
namespace {

using test::patternImage;
using test::writePackage;

constexpr std::uint32_t BOOTLOADER_OLD = UPDATE_WINDOW_BOOTLOADER - 1;
const ReportedWindow DEFAULT_WINDOW{0x40000, 0x80000, 0x2000};

test::WrittenPackage bootPackage() {
  test::PackageSpec spec;
  spec.image = patternImage(3000, 3);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  return writePackage(spec);  // chip 13 of family 5
}

struct PlacementCase {
  const char* name;
  ImageCommand command;
  Bytes file;
  ReportedWindow window;                    // as the adapter reports it
  std::optional<std::uint32_t> bootloader;  // the adapter's version; nothing: a window given by hand
  std::optional<AdapterChip> chip;
  PlanRefusal refusal;
  std::optional<std::uint32_t> address;
  std::uint64_t bytes;
  std::string reason;  // empty: taken; a trailing "…" compares the beginning only
};

std::ostream& operator<<(std::ostream& out, const PlacementCase& c) { return out << c.name; }

class Placement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(Placement, VerdictReasonAndAddress) {
  const PlacementCase& c = GetParam();
  const ReportedWindow window = windowForCommand(c.command, c.window, c.bootloader);
  const ImagePlan plan =
      planImage(c.file, c.command == ImageCommand::Bootloader, window, IMAGE_FALLBACK_ADDRESS, c.chip);
  EXPECT_EQ(plan.refusal, c.refusal);
  EXPECT_EQ(plan.address, c.address);
  EXPECT_EQ(plan.bytes, c.bytes);
  EXPECT_EQ(plan.chunks, (c.bytes + 95) / 96);
  EXPECT_EQ(plan.taken(), c.reason.empty());
  if (c.reason.ends_with("…")) {
    const std::string head = c.reason.substr(0, c.reason.size() - std::string("…").size());
    EXPECT_EQ(plan.reason().substr(0, head.size()), head);
  } else {
    EXPECT_EQ(plan.reason(), c.reason);
  }
  if (plan.window) {
    EXPECT_EQ(plan.aligned, plan.window->aligned(c.bytes));
  }
}

const test::WrittenPackage PACKAGE = bootPackage();
const std::uint64_t INNER = PACKAGE.file.size() - PACKAGE.inner_offset;
const std::uint32_t INNER_AT_TOP = 0x80000 - static_cast<std::uint32_t>((INNER + 0x1FFF) & ~std::uint64_t{0x1FFF});
const AdapterChip SAME_CHIP{5, 13};
const AdapterChip OTHER_CHIP{5, 12};
const std::string TOO_LARGE_WINDOW = "the image does not fit the image window";
using R = PlanRefusal;
using C = ImageCommand;

INSTANTIATE_TEST_SUITE_P(
    Plan, Placement,
    ::testing::Values(
        PlacementCase{"update fits at the top of the window", C::Update, patternImage(1000), DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, {}, R::NONE, 0x7E000, 1000, ""},
        PlacementCase{"97 bytes take two chunks and one page", C::Update, patternImage(97), DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, {}, R::NONE, 0x7E000, 97, ""},
        PlacementCase{"update under an older bootloader goes to the fallback address", C::Update,
                      patternImage(1000), DEFAULT_WINDOW, BOOTLOADER_OLD, {}, R::NONE, IMAGE_FALLBACK_ADDRESS, 1000, ""},
        PlacementCase{"a window given by hand is taken whatever the bootloader", C::Update, patternImage(1000),
                      DEFAULT_WINDOW, std::nullopt, {}, R::NONE, 0x7E000, 1000, ""},
        PlacementCase{"se ignores the bootloader version", C::Se, patternImage(288), DEFAULT_WINDOW, BOOTLOADER_OLD,
                      {}, R::NONE, 0x7E000, 288, ""},
        PlacementCase{"no page size: no window", C::Update, patternImage(200), {0x40000, 0x80000, std::nullopt},
                      UPDATE_WINDOW_BOOTLOADER, {}, R::NONE, IMAGE_FALLBACK_ADDRESS, 200, ""},
        PlacementCase{"image fills the window", C::Update, patternImage(0x4000), {0x7C000, 0x80000, 0x2000},
                      UPDATE_WINDOW_BOOTLOADER, {}, R::NONE, 0x7C000, 0x4000, ""},
        PlacementCase{"fits only before page alignment", C::Update, patternImage(100), {0x7F000, 0x80000, 0x2000},
                      UPDATE_WINDOW_BOOTLOADER, {}, R::TOO_LARGE, std::nullopt, 100, TOO_LARGE_WINDOW},
        PlacementCase{"one byte more than the window", C::Se, patternImage(0x2001), {0x7E000, 0x80000, 0x2000},
                      UPDATE_WINDOW_BOOTLOADER, {}, R::TOO_LARGE, std::nullopt, 0x2001, TOO_LARGE_WINDOW},
        PlacementCase{"more than 16 MiB without a window", C::Update, Bytes(IMAGE_LIMIT_WITHOUT_WINDOW + 1, 0x5A),
                      {}, std::nullopt, {}, R::TOO_LARGE, IMAGE_FALLBACK_ADDRESS, IMAGE_LIMIT_WITHOUT_WINDOW + 1,
                      "the image is larger than 16 MiB"},
        PlacementCase{"exactly 16 MiB without a window", C::Update, Bytes(IMAGE_LIMIT_WITHOUT_WINDOW, 0x5A), {},
                      std::nullopt, {}, R::NONE, IMAGE_FALLBACK_ADDRESS, IMAGE_LIMIT_WITHOUT_WINDOW, ""},
        PlacementCase{"window ends below its start", C::Update, patternImage(100), {0x80000, 0x40000, 0x2000},
                      UPDATE_WINDOW_BOOTLOADER, {}, R::WINDOW_BOUNDS, std::nullopt, 100,
                      "the image window ends below its start"},
        PlacementCase{"window starts below 0", C::Se, patternImage(100), {-1, 0x40000, 0x2000},
                      UPDATE_WINDOW_BOOTLOADER, {}, R::WINDOW_BOUNDS, std::nullopt, 100,
                      "the image window ends below its start"},
        PlacementCase{"page size not a power of two", C::Update, patternImage(300), {0x40000, 0x80000, 0x1800},
                      UPDATE_WINDOW_BOOTLOADER, {}, R::PAGE_SIZE, std::nullopt, 300,
                      "the image window's page size is not a power of two"},
        PlacementCase{"page size 0", C::Bootloader, PACKAGE.file, {0x40000, 0x80000, 0}, UPDATE_WINDOW_BOOTLOADER,
                      {}, R::PAGE_SIZE, std::nullopt, INNER, "the image window's page size is not a power of two"},
        PlacementCase{"empty file for update", C::Update, Bytes{}, DEFAULT_WINDOW, UPDATE_WINDOW_BOOTLOADER, {},
                      R::EMPTY_FILE, 0x80000, 0, "the file is empty (0 bytes)"},
        PlacementCase{"empty file for bootloader", C::Bootloader, Bytes{}, DEFAULT_WINDOW, UPDATE_WINDOW_BOOTLOADER,
                      {}, R::EMPTY_FILE, 0x80000, 0, "the file is empty (0 bytes)"},
        PlacementCase{"bootloader places the inner package", C::Bootloader, PACKAGE.file, DEFAULT_WINDOW,
                      BOOTLOADER_OLD, SAME_CHIP, R::NONE, INNER_AT_TOP, INNER, ""},
        PlacementCase{"bootloader without the adapter's chip", C::Bootloader, PACKAGE.file, DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, std::nullopt, R::NONE, INNER_AT_TOP, INNER, ""},
        PlacementCase{"a package for another chip", C::Bootloader, PACKAGE.file, DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, OTHER_CHIP, R::OTHER_CHIP, INNER_AT_TOP, INNER,
                      "the package is for another chip"},
        PlacementCase{"an adapter that does not name its chip", C::Bootloader, PACKAGE.file, DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, AdapterChip{}, R::OTHER_CHIP, INNER_AT_TOP, INNER,
                      "the package is for another chip"},
        PlacementCase{"update writes a package file whole, whatever its chip", C::Update, PACKAGE.file,
                      DEFAULT_WINDOW, UPDATE_WINDOW_BOOTLOADER, OTHER_CHIP, R::NONE,
                      0x80000 - static_cast<std::uint32_t>((PACKAGE.file.size() + 0x1FFF) & ~std::size_t{0x1FFF}),
                      PACKAGE.file.size(), ""},
        PlacementCase{"a raw image is no package", C::Bootloader, patternImage(3000), DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, SAME_CHIP, R::NOT_A_PACKAGE, 0x7E000, 3000,
                      "not a valid package: …"},
        PlacementCase{"an empty file is refused before its placement", C::Update, Bytes{},
                      {0x40000, 0x80000, 0x1800}, UPDATE_WINDOW_BOOTLOADER, {}, R::EMPTY_FILE, std::nullopt, 0,
                      "the file is empty (0 bytes)"}),
    [](const ::testing::TestParamInfo<PlacementCase>& info) {
      std::string name;
      for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(ImagePlan, ReadLimitsAndWindows) {
  const ImageWindow window{0x40000, 0x80000, 0x2000};
  EXPECT_EQ(readLimit(window, false), 0x40000u);
  EXPECT_EQ(readLimit(window, true), 0x40000u + 64 * 1024);
  EXPECT_EQ(readLimit(std::nullopt, false), 16u * 1024 * 1024);
  EXPECT_EQ(readLimit(std::nullopt, true), IMAGE_READ_LIMIT_ANY);

  EXPECT_EQ(usableWindow(DEFAULT_WINDOW), window);
  EXPECT_EQ(usableWindow(reportedWindow(window)), window);
  for (const ReportedWindow& nonsense : {ReportedWindow{0x80000, 0x40000, 0x2000}, ReportedWindow{0x40000, 0x80000, 0x1800},
                                          ReportedWindow{0x40000, 0x80000, 0}, ReportedWindow{0x40000, 0x80000, {}},
                                          ReportedWindow{-0x2000, 0x80000, 0x2000}}) {
    EXPECT_EQ(usableWindow(nonsense), std::nullopt);
  }
}

// The envelope's digest is judged once, by the decoder, and its verdict is there on failure too.
TEST(ImagePlan, DecoderDigestVerdict) {
  test::PackageSpec bareSpec;
  bareSpec.image = patternImage(500);
  bareSpec.envelope = false;
  Bytes damaged = PACKAGE.file;
  damaged.back() ^= 0x80;
  Bytes damagedInner = PACKAGE.file;
  damagedInner[PACKAGE.inner_offset + 1] ^= 0x01;
  test::sealEnvelope(damagedInner);
  const Bytes signatureOnly(PACKAGE.file.begin(), PACKAGE.file.begin() + 40);
  const struct {
    const char* name;
    Bytes file;
    std::optional<bool> md5;
    bool accepted;
  } cases[] = {
      {"a sound package", PACKAGE.file, true, true},
      {"a byte the digest covers changed", damaged, false, false},
      {"inner package damaged, envelope resealed", damagedInner, true, false},
      {"a bare package", writePackage(bareSpec).file, std::nullopt, true},
      {"a raw image", patternImage(300), std::nullopt, false},
      {"the envelope's first 40 bytes", signatureOnly, false, false},
      {"the signature alone", Bytes(PACKAGE.file.begin(), PACKAGE.file.begin() + 30), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ImagePlan plan = planImage(c.file, true, DEFAULT_WINDOW);
    EXPECT_EQ(plan.decoded.envelope_md5_ok, c.md5);
    EXPECT_EQ(plan.taken(), c.accepted);
  }
}

}  // namespace
}  // namespace kvo

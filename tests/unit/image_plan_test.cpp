// The image pipeline's plan: where each upgrade puts an image and why it would refuse one, in one
// table; the read limits; the decoder's digest verdict that inspect shows.
#include <fmt/format.h>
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

// One below the version from which update uses the adapter's window, so rows with this value test
// the last version that falls back, and rows with UPDATE_WINDOW_BOOTLOADER the first that does
// not.
constexpr std::uint32_t BOOTLOADER_OLD = UPDATE_WINDOW_BOOTLOADER - 1;
// Start, end and page size. The window holds 0x40000 bytes, or 32 pages of 0x2000. Images go at
// its top: 1000 bytes round up to one page, so the address is 0x80000 - 0x2000 = 0x7E000.
// INNER_AT_TOP repeats the end and the page size as literals and has to change with them.
const ReportedWindow DEFAULT_WINDOW{0x40000, 0x80000, 0x2000};

// Builds the one package that the bootloader cases share. The spec leaves the chip at the writer's
// default, and SAME_CHIP and the expected mismatch texts depend on that default.
test::WrittenPackage bootPackage() {
  test::PackageSpec spec;
  spec.image = patternImage(3000, 3);
  spec.type = KVOProgSign::PKKVO_TYPE_BOOTLOADER;
  return writePackage(spec);  // chip 13 of family 5
}

// The table fills this struct by position, so a field added or moved here shifts the values of
// every row below.
struct PlacementCase {
  const char* name;
  ImageCommand command;
  Bytes file;
  ReportedWindow window;                    // as the adapter reports it
  std::optional<std::uint32_t> bootloader;  // the adapter's version; nothing: a window given by hand
  std::optional<AdapterChip> chip;          // with a bootloader version: the adapter's; nothing: none named
  PlanRefusal refusal;
  // A refusal does not imply that there is no address. An empty file or a package for another chip
  // still gets the place it would have had, while a window that is malformed or too small yields
  // none.
  std::optional<std::uint32_t> address;
  // What would be sent, which is not always the file size: for a bootloader package it is the
  // inner package without its envelope. A file refused as no package counts whole.
  std::uint64_t bytes;
  std::string reason;  // empty: taken; a trailing "…" compares the beginning only
};

// GoogleTest finds this by argument-dependent lookup and prints the case name with it. Without it,
// a failing row would be shown as a dump of the object's bytes.
std::ostream& operator<<(std::ostream& out, const PlacementCase& c) { return out << c.name; }

class Placement : public ::testing::TestWithParam<PlacementCase> {};

// The inputs as the command prepares them: from the adapter's report, or from a window given by
// hand when the case names no bootloader version.
PlanInputs inputsOf(const PlacementCase& c) {
  // With no bootloader version the window goes in as the one given by hand and there is no adapter
  // report, so a chip set in such a row would be dropped.
  if (!c.bootloader) return planInputs(c.command, std::nullopt, c.window);
  // A row without a chip and a row with an empty AdapterChip give the same report here; both mean
  // that the adapter did not name its chip.
  return planInputs(c.command, AdapterReport{c.window, *c.bootloader, c.chip.value_or(AdapterChip{})});
}

TEST_P(Placement, VerdictReasonAndAddress) {
  const PlacementCase& c = GetParam();
  const ImagePlan plan = planImage(c.file, inputsOf(c));
  EXPECT_EQ(plan.refusal, c.refusal);
  EXPECT_EQ(plan.address, c.address);
  EXPECT_EQ(plan.bytes, c.bytes);
  // Chunks hold 96 bytes and the last may be partly filled, hence the rounding up: 97 bytes give
  // 192 / 96 = 2, 1000 give 1095 / 96 = 11, and an empty file gives 95 / 96 = 0.
  EXPECT_EQ(plan.chunks, (c.bytes + 95) / 96);
  EXPECT_EQ(plan.taken(), c.reason.empty());
  if (c.reason.ends_with("…")) {
    // The ellipsis takes several bytes in UTF-8, so its length is measured instead of taken as 1;
    // cutting a single byte would leave part of the character in the expected text.
    const std::string head = c.reason.substr(0, c.reason.size() - std::string("…").size());
    // If the actual reason is shorter than the expected beginning, substr returns what there is
    // and the comparison fails without throwing.
    EXPECT_EQ(plan.reason().substr(0, head.size()), head);
  } else {
    EXPECT_EQ(plan.reason(), c.reason);
  }
  // An image bound for the fallback address has no window to round by, so the aligned size is
  // compared only where the plan carries one.
  if (plan.window) {
    EXPECT_EQ(plan.aligned, plan.window->aligned(c.bytes));
  }
}

// These constants are initialised at run time in the order they stand in. PACKAGE must stay above
// INNER, and INNER above INNER_AT_TOP, or a later one would be computed from an object not yet
// built.
const test::WrittenPackage PACKAGE = bootPackage();
// The inner package runs from its offset to the end of the file, so this is the length left once
// the envelope in front of it is skipped.
const std::uint64_t INNER = PACKAGE.file.size() - PACKAGE.inner_offset;
// Adding 0x1FFF and clearing the low 13 bits rounds up to whole pages of 0x2000: 3000 bytes become
// 0x2000, and 0x2001 would become 0x4000. Subtracting that from the window's end gives the
// page-aligned start.
const std::uint32_t INNER_AT_TOP = 0x80000 - static_cast<std::uint32_t>((INNER + 0x1FFF) & ~std::uint64_t{0x1FFF});
const AdapterChip SAME_CHIP{5, 13};
// Same family as the package and only the chip number differs, so a refusal shows that the family
// alone is not enough for a match.
const AdapterChip OTHER_CHIP{5, 12};
const std::string TOO_LARGE_WINDOW = "the image does not fit the image window";
using R = PlanRefusal;
using C = ImageCommand;

// Several rows sit on a limit. 0x4000 bytes exactly fill 0x7C000 to 0x80000. 100 bytes are less
// than the 0x1000 between 0x7F000 and 0x80000, but their whole page would start at 0x7E000, below
// the window. 0x2001 bytes need two pages where the window has one. The last row has two faults,
// an empty file and a bad page size, and fixes which is reported: the empty file, though the bad
// page size still leaves it without an address.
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
                      "the package is for another chip: EFR32MG24A020F1536IM40 (family 5, chip 13); the adapter is "
                      "EFR32MG24A020F1536GM48 (family 5, chip 12)"},
        PlacementCase{"a package for a family the tables do not know", C::Bootloader, PACKAGE.file, DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, AdapterChip{200, 1}, R::OTHER_CHIP, INNER_AT_TOP, INNER,
                      "the package is for another chip: EFR32MG24A020F1536IM40 (family 5, chip 13); the adapter is "
                      "UNKNOWN (family 200, chip 1)"},
        PlacementCase{"an adapter that does not name its chip", C::Bootloader, PACKAGE.file, DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, AdapterChip{}, R::NONE, INNER_AT_TOP, INNER, ""},
        PlacementCase{"an adapter that names its family only", C::Bootloader, PACKAGE.file, DEFAULT_WINDOW,
                      UPDATE_WINDOW_BOOTLOADER, AdapterChip{5, std::nullopt}, R::NONE, INNER_AT_TOP, INNER, ""},
        PlacementCase{"window ends past 32-bit addresses", C::Update, patternImage(100),
                      {0xFFFFE000, 0x100000000, 0x2000}, UPDATE_WINDOW_BOOTLOADER, {}, R::WINDOW_BOUNDS,
                      std::nullopt, 100, "the image window ends below its start"},
        PlacementCase{"a nonsensical window under an older bootloader is not used by update", C::Update,
                      patternImage(100), {0x80000, 0x40000, 0x2000}, BOOTLOADER_OLD, {}, R::NONE,
                      IMAGE_FALLBACK_ADDRESS, 100, ""},
        PlacementCase{"a nonsensical window given by hand is refused whatever the bootloader", C::Update,
                      patternImage(100), {0x80000, 0x40000, 0x2000}, std::nullopt, {}, R::WINDOW_BOUNDS,
                      std::nullopt, 100, "the image window ends below its start"},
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
      // GoogleTest accepts only letters, digits and underscores here and requires distinct names,
      // so "page size 0" becomes page_size_0. Two case names that differ only in punctuation would
      // collide.
      std::string name;
      // The cast matters because isalnum is undefined for negative values, which a plain char can
      // hold for bytes outside ASCII.
      for (const char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(ImagePlan, ReadLimitsAndWindows) {
  const ImageWindow window{0x40000, 0x80000, 0x2000};
  EXPECT_EQ(readLimit(window, false), 0x40000u);
  // The second argument says that the file is a package. Only its inner part has to fit the
  // window, so 64 KiB more may be read than the window's 0x40000 bytes.
  EXPECT_EQ(readLimit(window, true), 0x40000u + 64 * 1024);
  EXPECT_EQ(readLimit(std::nullopt, false), 16u * 1024 * 1024);
  EXPECT_EQ(readLimit(std::nullopt, true), IMAGE_READ_LIMIT_ANY);

  EXPECT_EQ(usableWindow(DEFAULT_WINDOW), window);
  EXPECT_EQ(usableWindow(reportedWindow(window)), window);
  // Each of these breaks one rule and is otherwise sound: the end below the start, a page size
  // that is no power of two, a page size of 0, none at all, and a negative start.
  for (const ReportedWindow& nonsense : {ReportedWindow{0x80000, 0x40000, 0x2000}, ReportedWindow{0x40000, 0x80000, 0x1800},
                                          ReportedWindow{0x40000, 0x80000, 0}, ReportedWindow{0x40000, 0x80000, {}},
                                          ReportedWindow{-0x2000, 0x80000, 0x2000}}) {
    EXPECT_EQ(usableWindow(nonsense), std::nullopt);
  }
}

// The one preparation: which window each command places in, the adapter's chip when it names it,
// and the read limit that follows from the window the command uses.
TEST(ImagePlan, OnePreparationOfTheInputs) {
  const ReportedWindow inverted{0x80000, 0x40000, 0x2000};
  // Its length of 0x4000 differs from DEFAULT_WINDOW's 0x40000, so the expected read limit shows
  // that the window given by hand won over the adapter's.
  const ReportedWindow small{0x7C000, 0x80000, 0x2000};
  const struct {
    const char* name;
    ImageCommand command;
    std::optional<AdapterReport> adapter;
    std::optional<ReportedWindow> given;
    // Complete means that the values are present, not that they make sense. The inverted window
    // counts as complete, so that planning can refuse it, yet its read limit is the one used
    // without a window.
    bool windowUsed;  // the inputs carry a complete window
    // Both family and chip number are needed; a report with the family alone leaves the inputs
    // without a chip, and nothing is then compared.
    bool chip;        // the inputs carry the adapter's chip
    std::uint64_t limit;
  } cases[] = {
      {"update, sane window", C::Update, AdapterReport{DEFAULT_WINDOW, UPDATE_WINDOW_BOOTLOADER, SAME_CHIP},
       std::nullopt, true, true, 0x40000},
      {"update under an older bootloader", C::Update, AdapterReport{DEFAULT_WINDOW, BOOTLOADER_OLD, SAME_CHIP},
       std::nullopt, false, true, IMAGE_LIMIT_WITHOUT_WINDOW},
      {"bootloader under an older bootloader", C::Bootloader,
       AdapterReport{DEFAULT_WINDOW, BOOTLOADER_OLD, SAME_CHIP}, std::nullopt, true, true, 0x40000 + 64 * 1024},
      {"se, a window that ends below its start", C::Se, AdapterReport{inverted, UPDATE_WINDOW_BOOTLOADER, {}},
       std::nullopt, true, false, IMAGE_LIMIT_WITHOUT_WINDOW},
      {"a window given by hand, whatever the bootloader", C::Update,
       AdapterReport{DEFAULT_WINDOW, BOOTLOADER_OLD, AdapterChip{5, std::nullopt}}, small, true, false, 0x4000},
      {"no adapter, no window", C::Bootloader, std::nullopt, std::nullopt, false, false, IMAGE_READ_LIMIT_ANY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlanInputs inputs = planInputs(c.command, c.adapter, c.given);
    EXPECT_EQ(inputs.window.complete(), c.windowUsed);
    EXPECT_EQ(inputs.chip.has_value(), c.chip);
    EXPECT_EQ(inputs.readLimit, c.limit);
    EXPECT_EQ(inputs.package, c.command == C::Bootloader);
  }
}

// A package for another chip is taken with --force, which names both chips; a file past the read
// limit is refused as the command refuses it, even when its image would fit.
TEST(ImagePlan, ForceAndTheReadLimit) {
  const AdapterReport other{DEFAULT_WINDOW, UPDATE_WINDOW_BOOTLOADER, OTHER_CHIP};
  // The last argument is the force flag. It lifts the refusal but leaves the placement alone, so
  // the address below is the same as for a matching chip.
  const ImagePlan forced = planImage(PACKAGE.file, planInputs(C::Bootloader, other, std::nullopt, true));
  EXPECT_TRUE(forced.taken());
  EXPECT_TRUE(forced.otherChipForced());
  EXPECT_EQ(forced.address, INNER_AT_TOP);
  EXPECT_EQ(forced.chipMismatch(),
            "the package is for another chip: EFR32MG24A020F1536IM40 (family 5, chip 13); the adapter is "
            "EFR32MG24A020F1536GM48 (family 5, chip 12)");
  // Force counts only when there is a mismatch to override. With the matching chip the flag is set
  // all the same, but nothing is reported as forced and the mismatch text stays empty.
  const ImagePlan same = planImage(PACKAGE.file, planInputs(C::Bootloader, AdapterReport{DEFAULT_WINDOW, 0, SAME_CHIP},
                                                            std::nullopt, true));
  EXPECT_FALSE(same.otherChipForced());
  EXPECT_EQ(same.chipMismatch(), "");

  PlanInputs tight = planInputs(C::Bootloader, std::nullopt, DEFAULT_WINDOW);
  // One byte under the file's size. The inner package still fits DEFAULT_WINDOW easily, so the
  // refusal can come only from the read limit; setting the limit to the exact size further down
  // shows that it is inclusive.
  tight.readLimit = PACKAGE.file.size() - 1;
  const ImagePlan cut = planImage(PACKAGE.file, tight);
  EXPECT_EQ(cut.refusal, R::FILE_TOO_LARGE);
  EXPECT_EQ(cut.reason(),
            fmt::format("the file is larger than the {} bytes read for this image window", tight.readLimit));
  tight.readLimit = PACKAGE.file.size();
  EXPECT_TRUE(planImage(PACKAGE.file, tight).taken());
}

// The envelope's digest is judged once, by the decoder, and its verdict is there on failure too.
TEST(ImagePlan, DecoderDigestVerdict) {
  test::PackageSpec bareSpec;
  bareSpec.image = patternImage(500);
  bareSpec.envelope = false;
  Bytes damaged = PACKAGE.file;
  // Flips one bit in the last byte, which belongs to the inner package, and leaves the stored
  // digest as it was, so the two no longer agree.
  damaged.back() ^= 0x80;
  Bytes damagedInner = PACKAGE.file;
  damagedInner[PACKAGE.inner_offset + 1] ^= 0x01;
  // Has to follow the change above: the digest is made to match the damaged bytes, so the envelope
  // passes and the refusal must come from the inner package's own checks.
  test::sealEnvelope(damagedInner);
  const Bytes signatureOnly(PACKAGE.file.begin(), PACKAGE.file.begin() + 40);
  const struct {
    const char* name;
    Bytes file;
    // Three outcomes: true or false once a digest was judged, nothing when there was none to
    // judge. Nothing is not a failure in itself, since the bare package is accepted with it.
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
    // Without an adapter report no chip is compared, and the files are all small enough for this
    // window, so whether one is taken depends on decoding alone.
    const ImagePlan plan = planImage(c.file, planInputs(C::Bootloader, std::nullopt, DEFAULT_WINDOW));
    EXPECT_EQ(plan.decoded.envelope_md5_ok, c.md5);
    EXPECT_EQ(plan.taken(), c.accepted);
  }
}

}  // namespace
}  // namespace kvo

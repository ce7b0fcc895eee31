// Chip family, chip, package type and object format tables of KVOProgSign.

#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "programmer/sign.hpp"

namespace kvo {
namespace {

using Sign = KVOProgSign;
using Name = std::optional<std::string>;

// The static_asserts need these constants at compile time, so a changed value stops the build.
// Chip numbers count within a family, so chipName takes the family first and then the chip.
TEST(ChipTables, WorkedConstants) {
  static_assert(Sign::FAMILY_EFR32MG24 == 5);
  static_assert(Sign::FAMILY_EFR32MG24_NAME == "EFR32MG24");
  static_assert(Sign::CHIP_EFR32MG24A020F1536IM40 == 13);
  static_assert(Sign::CHIP_OLD == 0 && Sign::CHIP_UNKNOWN == 255 && Sign::FAMILY_UNKNOWN == 255);
  EXPECT_EQ(Sign::chipName(Sign::FAMILY_EFR32MG24, Sign::CHIP_EFR32MG24A020F1536IM40),
            Name("EFR32MG24A020F1536IM40"));
  EXPECT_EQ(Sign::PKKVO_UNKNOWN_NAME, "UNKNOWN");
}

// Chip numbers in a family run from 1 to its chip count. For family 5 with 41 chips, 1 and 41 have
// names while 0 and 42 give nullopt.
TEST(ChipTables, FamiliesAndChipCounts) {
  const struct {
    int family;
    const char* name;
    std::size_t chips;
    const char* first;
    const char* last;
  } families[] = {
      {0, "ZGM13", 2, "ZGM130S037HGN", "ZGM130S037HGN1"},
      {1, "EFR32MG21", 12, "EFR32MG21A010F1024IM32", "EFR32MG21B020F768IM32"},
      {2, "ZGM23", 4, "ZGM230SA27HGN", "ZGM230SB27HNN"},
      {3, "MGM21", 11, "MGM210L022JIF", "MGM211LA02JNF"},
      {4, "EFR32ZG23", 10, "EFR32ZG23A010F512GM40", "EFR32ZG23B021F512IM40"},
      {5, "EFR32MG24", 41, "EFR32MG24A010F1024IM40", "EFR32MG24B610F1536IM40"},
  };
  std::size_t total = 0;
  // ASSERT ends the test here if a family was added or removed, as the rows below would no longer
  // match the table.
  ASSERT_EQ(Sign::FAMILY_DICT_INT_TO_STR.size(), std::size(families));
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(Sign::familyName(f.family), Name(f.name));
    const int count = static_cast<int>(f.chips);
    EXPECT_EQ(Sign::chipName(f.family, 1), Name(f.first));
    EXPECT_EQ(Sign::chipName(f.family, count), Name(f.last));
    EXPECT_EQ(Sign::chipName(f.family, 0), std::nullopt);  // no family has a chip 0
    EXPECT_EQ(Sign::chipName(f.family, count + 1), std::nullopt);
    // The entry is searched by its number, so the order of the table does not matter.
    for (const auto& entry : Sign::FAMILY_DICT_INT_TO_STR) {
      if (entry.number == f.family) {
        EXPECT_EQ(entry.chip.size(), f.chips);
      }
    }
    total += f.chips;
  }
  // 2 + 12 + 4 + 11 + 10 + 41 = 80. A chip added to a family changes its row and this sum.
  EXPECT_EQ(total, 80u);
  EXPECT_EQ(Sign::familyName(6), std::nullopt);
  EXPECT_EQ(Sign::familyName(255), std::nullopt);
  EXPECT_EQ(Sign::familyName(-1), std::nullopt);
}

// Spot checks inside the ranges, where a swapped pair of entries would not show in the first and
// last names. An unknown chip and an unknown family both give nullopt.
TEST(ChipTables, NamedChipsOfTheDocumentedTables) {
  const struct {
    int family;
    int chip;
    Name name;
  } cases[] = {
      {Sign::FAMILY_ZGM13, Sign::CHIP_ZGM130S037HGN1, "ZGM130S037HGN1"},
      {Sign::FAMILY_EFR32MG21, 7, "EFR32MG21B010F1024IM32"},
      {Sign::FAMILY_ZGM23, Sign::CHIP_ZGM230SB27HGN, "ZGM230SB27HGN"},
      {Sign::FAMILY_MGM21, 8, "MGM210PA32JIA"},
      {Sign::FAMILY_EFR32ZG23, 6, "EFR32ZG23B010F512IM48"},
      {Sign::FAMILY_EFR32MG24, 27, "EFR32MG24A620F1536IM40"},
      {Sign::FAMILY_ZGM13, 3, std::nullopt},  // family known, chip not
      {9, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sign::chipName(c.family, c.chip), c.name) << c.family << "/" << c.chip;
  }
  EXPECT_EQ(Sign::familyName(Sign::FAMILY_ZGM13), Name("ZGM13"));
}

// Chip 0 marks an old package whose family value is an index from 0 to 7 into a separate list.
// That index is translated to a chip and family pair, so {0, 3} becomes chip 8 of family 3. An
// index past the list gives {255, 255}, and a nonzero chip passes through unchanged, even when no
// table knows it.
TEST(ChipTables, OldChipFamily) {
  const struct {
    int chip, family;
    std::pair<int, int> result;
    Name chipName, familyName;
  } cases[] = {
      {0, 3, {8, 3}, "MGM210PA32JIA", "MGM21"},
      {0, 4, {1, 2}, "ZGM230SA27HGN", "ZGM23"},  // an old index is not a family number
      {0, 0, {2, 0}, "ZGM130S037HGN1", "ZGM13"},
      {0, 1, {4, 1}, "EFR32MG21A020F1024IM32", "EFR32MG21"},
      {0, 2, {3, 2}, "ZGM230SB27HGN", "ZGM23"},
      {0, 5, {6, 4}, "EFR32ZG23B010F512IM48", "EFR32ZG23"},
      {0, 6, {9, 4}, "EFR32ZG23B020F512IM48", "EFR32ZG23"},
      {0, 7, {3, 4}, "EFR32ZG23A020F512GM40", "EFR32ZG23"},
      {0, 8, {255, 255}, std::nullopt, std::nullopt},
      {0, 255, {255, 255}, std::nullopt, std::nullopt},
      {5, 255, {5, 255}, std::nullopt, std::nullopt},
      {255, 1, {255, 1}, std::nullopt, "EFR32MG21"},
      {3, 9, {3, 9}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.chip << "," << c.family);
    const auto result = Sign::old_chip_family(c.chip, c.family);
    EXPECT_EQ(result, c.result);
    // The pair holds the chip first and the family second, while chipName wants the family first,
    // hence the swapped members.
    EXPECT_EQ(Sign::chipName(result.second, result.first), c.chipName);
    EXPECT_EQ(Sign::familyName(result.second), c.familyName);
  }
  EXPECT_EQ(Sign::OLD_CHIP_EFR32ZG23A020F512GM40, 7);
}

// Unlike the chip lookups, typeName has no empty result: a number outside 0 to 8 gives the text
// UNKNOWN. The position in the array is the type number, so the order of the names matters.
TEST(PackageTables, TypeNames) {
  const char* names[] = {"BOOT", "PROGBOARD", "BOOT RAM", "APP", "KEY",
                         "EXTENSION", "SE", "BOOT PROG", "TUNE RAM"};
  for (int type = 0; type < 9; ++type) EXPECT_EQ(Sign::typeName(type), names[type]);
  EXPECT_EQ(Sign::typeName(9), "UNKNOWN");
  EXPECT_EQ(Sign::typeName(255), "UNKNOWN");
  EXPECT_EQ(Sign::typeName(-1), "UNKNOWN");
  EXPECT_EQ(Sign::PKKVO_TYPE_APP, 3);
  EXPECT_EQ(Sign::PKKVO_TYPE_APP_NAME, "APP");
}

// The object format is a set of bits: 1 is BIN, 2 is AES, 4 is LZ4. Names are joined in that
// order, each with a leading space, and higher bits are ignored, so 10 = 8 + 2 gives " AES". With
// none of the three bits set, as in 0xF8, the result is nullopt.
TEST(PackageTables, ObjectFormatNames) {
  const struct {
    int obj;
    Name text;
  } cases[] = {
      {0, std::nullopt},    {8, std::nullopt},    {0xF8, std::nullopt},
      {1, " BIN"},          {3, " BIN AES"},      {10, " AES"},
      {4, " LZ4"},          {6, " AES LZ4"},      {255, " BIN AES LZ4"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sign::obj_parse_int_to_str(c.obj), c.text) << c.obj;
  for (const auto& flag : Sign::PKKVO_OBJ_TO_NAME) {
    // Starting from -1 makes a flag name that is absent from the reverse table fail the comparison
    // below.
    int back = -1;
    for (const auto& entry : Sign::PKKVO_NAME_TO_OBJ) {
      if (entry.name == flag.name) back = entry.value;
    }
    EXPECT_EQ(back, flag.value) << flag.name;
  }
}

}  // namespace
}  // namespace kvo

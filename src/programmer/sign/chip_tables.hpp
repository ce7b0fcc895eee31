// Chip families of Kavora's adapters and firmware packages and the chips of each family, as data,
// with the FAMILY_ and CHIP_ constants derived from it. Part of KVOProgSign (programmer/sign.hpp).
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

namespace kvo {

// One family: its number, name and chip list; chip numbers count from 1 in list order.
struct KVOChipFamily {
  // In the table below each family's number equals its position in FAMILIES, 0 to 5, so family
  // numbers start at zero while chip numbers start at one.
  int number;
  std::string_view name;
  // A view, so a family does not own its names: the array behind it must outlive every copy of the
  // record. The CHIPS_ arrays below meet this because they are constants with static storage. The
  // number of a chip is its index here plus 1, so index 0 is chip 1 and the last valid number
  // equals chip.size().
  std::span<const std::string_view> chip;
};

namespace sign_detail {

// Order is data in all the CHIPS_ lists, since a chip's number is its place in the list.
// Inserting, removing or sorting an entry renumbers every chip after it, and the decoder looks up
// names by numbers that come from package headers. A new chip added at the end leaves the existing
// numbers as they are.
inline constexpr std::string_view CHIPS_ZGM13[] = {
    "ZGM130S037HGN",
    "ZGM130S037HGN1",
};
// The list runs in plain text order, where "F1024" comes before "F512" and "F768" because '1'
// sorts before '5'. Numbers therefore do not rise with the figure after the F: the three A010
// entries are 1 for F1024, 2 for F512 and 3 for F768.
inline constexpr std::string_view CHIPS_EFR32MG21[] = {
    "EFR32MG21A010F1024IM32",
    "EFR32MG21A010F512IM32",
    "EFR32MG21A010F768IM32",
    "EFR32MG21A020F1024IM32",
    "EFR32MG21A020F512IM32",
    "EFR32MG21A020F768IM32",
    "EFR32MG21B010F1024IM32",
    "EFR32MG21B010F512IM32",
    "EFR32MG21B010F768IM32",
    "EFR32MG21B020F1024IM32",
    "EFR32MG21B020F512IM32",
    "EFR32MG21B020F768IM32",
};
// The names differ only in the letter after ZGM230S and in the HGN or HNN ending, and both take
// part in the number: SA27HGN is 1, SA27HNN is 2, SB27HGN is 3 and SB27HNN is 4.
inline constexpr std::string_view CHIPS_ZGM23[] = {
    "ZGM230SA27HGN",
    "ZGM230SA27HNN",
    "ZGM230SB27HGN",
    "ZGM230SB27HNN",
};
// One list holds both the MGM210 names and the single MGM211 name. The family is set by the list a
// chip stands in, not by the start of its name, so MGM211LA02JNF is simply chip 11 here.
inline constexpr std::string_view CHIPS_MGM21[] = {
    "MGM210L022JIF",
    "MGM210L022JNF",
    "MGM210LA22JIF",
    "MGM210LA22JNF",
    "MGM210P022JIA",
    "MGM210P032JIA",
    "MGM210PA22JIA",
    "MGM210PA32JIA",
    "MGM210PB22JIA",
    "MGM210PB32JIA",
    "MGM211LA02JNF",
};
// The combinations are not a full grid: B011 and B021 have an IM40 entry but no IM48 one. A number
// can therefore not be computed from the parts of a name, only found by position, as with
// EFR32ZG23B020F512IM40, which is 8 because B011 takes 7.
inline constexpr std::string_view CHIPS_EFR32ZG23[] = {
    "EFR32ZG23A010F512GM40",
    "EFR32ZG23A010F512GM48",
    "EFR32ZG23A020F512GM40",
    "EFR32ZG23A020F512GM48",
    "EFR32ZG23B010F512IM40",
    "EFR32ZG23B010F512IM48",
    "EFR32ZG23B011F512IM40",
    "EFR32ZG23B020F512IM40",
    "EFR32ZG23B020F512IM48",
    "EFR32ZG23B021F512IM40",
};
// The longest list, 41 entries, so its numbers run from 1 to 41. The A names take 1 to 27 and the
// B names start at 28 with EFR32MG24B010F1024IM48.
inline constexpr std::string_view CHIPS_EFR32MG24[] = {
    "EFR32MG24A010F1024IM40",
    "EFR32MG24A010F1024IM48",
    "EFR32MG24A010F1536GM40",
    "EFR32MG24A010F1536GM48",
    "EFR32MG24A010F1536IM40",
    "EFR32MG24A010F1536IM48",
    "EFR32MG24A010F768IM40",
    "EFR32MG24A010F768IM48",
    "EFR32MG24A020F1024IM40",
    "EFR32MG24A020F1024IM48",
    "EFR32MG24A020F1536GM40",
    "EFR32MG24A020F1536GM48",
    "EFR32MG24A020F1536IM40",
    "EFR32MG24A020F1536IM48",
    "EFR32MG24A020F768IM40",
    "EFR32MG24A021F1024IM40",
    "EFR32MG24A110F1024IM48",
    "EFR32MG24A110F1536GM48",
    "EFR32MG24A111F1536GM48",
    "EFR32MG24A120F1536GM48",
    "EFR32MG24A121F1536GM48",
    "EFR32MG24A410F1536IM40",
    "EFR32MG24A410F1536IM48",
    "EFR32MG24A420F1536IM40",
    "EFR32MG24A420F1536IM48",
    "EFR32MG24A610F1536IM40",
    "EFR32MG24A620F1536IM40",
    "EFR32MG24B010F1024IM48",
    "EFR32MG24B010F1536IM40",
    "EFR32MG24B010F1536IM48",
    "EFR32MG24B020F1024IM48",
    "EFR32MG24B020F1536IM40",
    "EFR32MG24B020F1536IM48",
    "EFR32MG24B110F1536GM48",
    "EFR32MG24B110F1536IM48",
    "EFR32MG24B120F1536IM48",
    "EFR32MG24B210F1536IM40",
    "EFR32MG24B210F1536IM48",
    "EFR32MG24B220F1536IM48",
    "EFR32MG24B310F1536IM48",
    "EFR32MG24B610F1536IM40",
};

// Ties each family number to its name and list. Rows stand in number order, so row i has number i;
// keep that when adding a family, and raise the array size here and in FAMILY_DICT_INT_TO_STR
// together, because the two types must match. The FAMILY_ constants further down repeat these
// numbers and names by hand and have to be changed along with a row.
inline constexpr std::array<KVOChipFamily, 6> FAMILIES = {{
    {0, "ZGM13", CHIPS_ZGM13},
    {1, "EFR32MG21", CHIPS_EFR32MG21},
    {2, "ZGM23", CHIPS_ZGM23},
    {3, "MGM21", CHIPS_MGM21},
    {4, "EFR32ZG23", CHIPS_EFR32ZG23},
    {5, "EFR32MG24", CHIPS_EFR32MG24},
}};

// Number of a chip within its family, found by its (unique) name; a name missing from the table
// or listed twice stops the build.
consteval int chipNumber(std::string_view name) {
  // The count covers all families, not just one, so a name listed in two families is caught as
  // well as a name repeated within one.
  int found = 0, number = 0;
  for (const auto& family : FAMILIES) {
    // The scan goes on after a match instead of stopping at the first, since only a full pass can
    // show that the name occurs once.
    for (std::size_t i = 0; i < family.chip.size(); ++i) {
      if (family.chip[i] == name) {
        ++found;
        // Turns the zero-based index into the chip number: "ZGM230SB27HGN" stands at index 2 of
        // its list and gives 3.
        number = static_cast<int>(i) + 1;
      }
    }
  }
  // The function is consteval, so it runs only in the compiler, and reaching a throw there means
  // the call is no constant expression. A mistyped name gives found 0 and a duplicate gives 2 or
  // more; both become compile errors, and no exception can occur at run time.
  if (found != 1) throw "chip name must appear exactly once in the family table";
  return number;
}
}  // namespace sign_detail

// The family table and its constants; KVOProgSign inherits them.
struct KVOProgSignChips {
  // Family number -> name and chip list.
  static constexpr std::array<KVOChipFamily, 6> FAMILY_DICT_INT_TO_STR = sign_detail::FAMILIES;

  // These literals are not derived from FAMILIES, unlike the CHIP_ constants, so nothing here
  // compares them with the table. Each has to equal the number in the row of the same name.
  static constexpr int FAMILY_ZGM13 = 0;
  static constexpr int FAMILY_EFR32MG21 = 1;
  static constexpr int FAMILY_ZGM23 = 2;
  static constexpr int FAMILY_MGM21 = 3;
  static constexpr int FAMILY_EFR32ZG23 = 4;
  static constexpr int FAMILY_EFR32MG24 = 5;
  // Spelled exactly as the name fields in FAMILIES, so text compared with one of these also
  // matches the table's name.
  static constexpr std::string_view FAMILY_ZGM13_NAME = "ZGM13";
  static constexpr std::string_view FAMILY_EFR32MG21_NAME = "EFR32MG21";
  static constexpr std::string_view FAMILY_ZGM23_NAME = "ZGM23";
  static constexpr std::string_view FAMILY_MGM21_NAME = "MGM21";
  static constexpr std::string_view FAMILY_EFR32ZG23_NAME = "EFR32ZG23";
  static constexpr std::string_view FAMILY_EFR32MG24_NAME = "EFR32MG24";

  // A chip constant means something only together with its family, because numbering restarts in
  // every list: this one, CHIP_ZGM230SA27HGN and CHIP_MGM210L022JIF are all 1. Code that compares
  // chips has to compare the family too.
  static constexpr int CHIP_ZGM130S037HGN = sign_detail::chipNumber("ZGM130S037HGN");
  static constexpr int CHIP_ZGM130S037HGN1 = sign_detail::chipNumber("ZGM130S037HGN1");
  // From here on the constants follow the lists' order, but their values come from the name
  // lookup. Moving a declaration changes nothing, while moving a name within its CHIPS_ list
  // changes the constant without any edit here.
  static constexpr int CHIP_EFR32MG21A010F1024IM32 =
      sign_detail::chipNumber("EFR32MG21A010F1024IM32");
  static constexpr int CHIP_EFR32MG21A010F512IM32 =
      sign_detail::chipNumber("EFR32MG21A010F512IM32");
  static constexpr int CHIP_EFR32MG21A010F768IM32 =
      sign_detail::chipNumber("EFR32MG21A010F768IM32");
  static constexpr int CHIP_EFR32MG21A020F1024IM32 =
      sign_detail::chipNumber("EFR32MG21A020F1024IM32");
  static constexpr int CHIP_EFR32MG21A020F512IM32 =
      sign_detail::chipNumber("EFR32MG21A020F512IM32");
  static constexpr int CHIP_EFR32MG21A020F768IM32 =
      sign_detail::chipNumber("EFR32MG21A020F768IM32");
  static constexpr int CHIP_EFR32MG21B010F1024IM32 =
      sign_detail::chipNumber("EFR32MG21B010F1024IM32");
  static constexpr int CHIP_EFR32MG21B010F512IM32 =
      sign_detail::chipNumber("EFR32MG21B010F512IM32");
  static constexpr int CHIP_EFR32MG21B010F768IM32 =
      sign_detail::chipNumber("EFR32MG21B010F768IM32");
  static constexpr int CHIP_EFR32MG21B020F1024IM32 =
      sign_detail::chipNumber("EFR32MG21B020F1024IM32");
  static constexpr int CHIP_EFR32MG21B020F512IM32 =
      sign_detail::chipNumber("EFR32MG21B020F512IM32");
  static constexpr int CHIP_EFR32MG21B020F768IM32 =
      sign_detail::chipNumber("EFR32MG21B020F768IM32");
  // The lookup takes no family argument and needs none, since a chip name may stand in only one
  // list. Numbering starts again at 1 for this family.
  static constexpr int CHIP_ZGM230SA27HGN = sign_detail::chipNumber("ZGM230SA27HGN");
  static constexpr int CHIP_ZGM230SA27HNN = sign_detail::chipNumber("ZGM230SA27HNN");
  static constexpr int CHIP_ZGM230SB27HGN = sign_detail::chipNumber("ZGM230SB27HGN");
  static constexpr int CHIP_ZGM230SB27HNN = sign_detail::chipNumber("ZGM230SB27HNN");
  static constexpr int CHIP_MGM210L022JIF = sign_detail::chipNumber("MGM210L022JIF");
  static constexpr int CHIP_MGM210L022JNF = sign_detail::chipNumber("MGM210L022JNF");
  static constexpr int CHIP_MGM210LA22JIF = sign_detail::chipNumber("MGM210LA22JIF");
  static constexpr int CHIP_MGM210LA22JNF = sign_detail::chipNumber("MGM210LA22JNF");
  static constexpr int CHIP_MGM210P022JIA = sign_detail::chipNumber("MGM210P022JIA");
  static constexpr int CHIP_MGM210P032JIA = sign_detail::chipNumber("MGM210P032JIA");
  static constexpr int CHIP_MGM210PA22JIA = sign_detail::chipNumber("MGM210PA22JIA");
  static constexpr int CHIP_MGM210PA32JIA = sign_detail::chipNumber("MGM210PA32JIA");
  static constexpr int CHIP_MGM210PB22JIA = sign_detail::chipNumber("MGM210PB22JIA");
  static constexpr int CHIP_MGM210PB32JIA = sign_detail::chipNumber("MGM210PB32JIA");
  // Evaluates to 11, the last place in the MGM21 list; its family constant is FAMILY_MGM21.
  static constexpr int CHIP_MGM211LA02JNF = sign_detail::chipNumber("MGM211LA02JNF");
  // The identifier after CHIP_ and the string are two separate spellings. The build checks only
  // the string against the table, so a valid name of another chip would compile and give that
  // chip's number; keep the two alike when copying a line.
  static constexpr int CHIP_EFR32ZG23A010F512GM40 =
      sign_detail::chipNumber("EFR32ZG23A010F512GM40");
  static constexpr int CHIP_EFR32ZG23A010F512GM48 =
      sign_detail::chipNumber("EFR32ZG23A010F512GM48");
  static constexpr int CHIP_EFR32ZG23A020F512GM40 =
      sign_detail::chipNumber("EFR32ZG23A020F512GM40");
  static constexpr int CHIP_EFR32ZG23A020F512GM48 =
      sign_detail::chipNumber("EFR32ZG23A020F512GM48");
  static constexpr int CHIP_EFR32ZG23B010F512IM40 =
      sign_detail::chipNumber("EFR32ZG23B010F512IM40");
  static constexpr int CHIP_EFR32ZG23B010F512IM48 =
      sign_detail::chipNumber("EFR32ZG23B010F512IM48");
  static constexpr int CHIP_EFR32ZG23B011F512IM40 =
      sign_detail::chipNumber("EFR32ZG23B011F512IM40");
  static constexpr int CHIP_EFR32ZG23B020F512IM40 =
      sign_detail::chipNumber("EFR32ZG23B020F512IM40");
  static constexpr int CHIP_EFR32ZG23B020F512IM48 =
      sign_detail::chipNumber("EFR32ZG23B020F512IM48");
  static constexpr int CHIP_EFR32ZG23B021F512IM40 =
      sign_detail::chipNumber("EFR32ZG23B021F512IM40");
  // Adding a chip takes two edits, the name in its CHIPS_ list and a constant here. A constant
  // without a list entry stops the build, whereas a list entry without a constant compiles and can
  // still be found through the family table.
  static constexpr int CHIP_EFR32MG24A010F1024IM40 =
      sign_detail::chipNumber("EFR32MG24A010F1024IM40");
  static constexpr int CHIP_EFR32MG24A010F1024IM48 =
      sign_detail::chipNumber("EFR32MG24A010F1024IM48");
  static constexpr int CHIP_EFR32MG24A010F1536GM40 =
      sign_detail::chipNumber("EFR32MG24A010F1536GM40");
  static constexpr int CHIP_EFR32MG24A010F1536GM48 =
      sign_detail::chipNumber("EFR32MG24A010F1536GM48");
  static constexpr int CHIP_EFR32MG24A010F1536IM40 =
      sign_detail::chipNumber("EFR32MG24A010F1536IM40");
  static constexpr int CHIP_EFR32MG24A010F1536IM48 =
      sign_detail::chipNumber("EFR32MG24A010F1536IM48");
  static constexpr int CHIP_EFR32MG24A010F768IM40 =
      sign_detail::chipNumber("EFR32MG24A010F768IM40");
  static constexpr int CHIP_EFR32MG24A010F768IM48 =
      sign_detail::chipNumber("EFR32MG24A010F768IM48");
  static constexpr int CHIP_EFR32MG24A020F1024IM40 =
      sign_detail::chipNumber("EFR32MG24A020F1024IM40");
  static constexpr int CHIP_EFR32MG24A020F1024IM48 =
      sign_detail::chipNumber("EFR32MG24A020F1024IM48");
  static constexpr int CHIP_EFR32MG24A020F1536GM40 =
      sign_detail::chipNumber("EFR32MG24A020F1536GM40");
  static constexpr int CHIP_EFR32MG24A020F1536GM48 =
      sign_detail::chipNumber("EFR32MG24A020F1536GM48");
  static constexpr int CHIP_EFR32MG24A020F1536IM40 =
      sign_detail::chipNumber("EFR32MG24A020F1536IM40");
  static constexpr int CHIP_EFR32MG24A020F1536IM48 =
      sign_detail::chipNumber("EFR32MG24A020F1536IM48");
  static constexpr int CHIP_EFR32MG24A020F768IM40 =
      sign_detail::chipNumber("EFR32MG24A020F768IM40");
  // Evaluates to 16: the A020 names end at 15 with the F768IM40 entry, and this is the only A021
  // name in the list.
  static constexpr int CHIP_EFR32MG24A021F1024IM40 =
      sign_detail::chipNumber("EFR32MG24A021F1024IM40");
  static constexpr int CHIP_EFR32MG24A110F1024IM48 =
      sign_detail::chipNumber("EFR32MG24A110F1024IM48");
  static constexpr int CHIP_EFR32MG24A110F1536GM48 =
      sign_detail::chipNumber("EFR32MG24A110F1536GM48");
  static constexpr int CHIP_EFR32MG24A111F1536GM48 =
      sign_detail::chipNumber("EFR32MG24A111F1536GM48");
  static constexpr int CHIP_EFR32MG24A120F1536GM48 =
      sign_detail::chipNumber("EFR32MG24A120F1536GM48");
  static constexpr int CHIP_EFR32MG24A121F1536GM48 =
      sign_detail::chipNumber("EFR32MG24A121F1536GM48");
  static constexpr int CHIP_EFR32MG24A410F1536IM40 =
      sign_detail::chipNumber("EFR32MG24A410F1536IM40");
  static constexpr int CHIP_EFR32MG24A410F1536IM48 =
      sign_detail::chipNumber("EFR32MG24A410F1536IM48");
  static constexpr int CHIP_EFR32MG24A420F1536IM40 =
      sign_detail::chipNumber("EFR32MG24A420F1536IM40");
  static constexpr int CHIP_EFR32MG24A420F1536IM48 =
      sign_detail::chipNumber("EFR32MG24A420F1536IM48");
  static constexpr int CHIP_EFR32MG24A610F1536IM40 =
      sign_detail::chipNumber("EFR32MG24A610F1536IM40");
  static constexpr int CHIP_EFR32MG24A620F1536IM40 =
      sign_detail::chipNumber("EFR32MG24A620F1536IM40");
  // Evaluates to 28, straight after the 27 A names, so one more A name in its sorted place would
  // shift this and all the B constants by one.
  static constexpr int CHIP_EFR32MG24B010F1024IM48 =
      sign_detail::chipNumber("EFR32MG24B010F1024IM48");
  static constexpr int CHIP_EFR32MG24B010F1536IM40 =
      sign_detail::chipNumber("EFR32MG24B010F1536IM40");
  static constexpr int CHIP_EFR32MG24B010F1536IM48 =
      sign_detail::chipNumber("EFR32MG24B010F1536IM48");
  static constexpr int CHIP_EFR32MG24B020F1024IM48 =
      sign_detail::chipNumber("EFR32MG24B020F1024IM48");
  static constexpr int CHIP_EFR32MG24B020F1536IM40 =
      sign_detail::chipNumber("EFR32MG24B020F1536IM40");
  static constexpr int CHIP_EFR32MG24B020F1536IM48 =
      sign_detail::chipNumber("EFR32MG24B020F1536IM48");
  static constexpr int CHIP_EFR32MG24B110F1536GM48 =
      sign_detail::chipNumber("EFR32MG24B110F1536GM48");
  static constexpr int CHIP_EFR32MG24B110F1536IM48 =
      sign_detail::chipNumber("EFR32MG24B110F1536IM48");
  static constexpr int CHIP_EFR32MG24B120F1536IM48 =
      sign_detail::chipNumber("EFR32MG24B120F1536IM48");
  static constexpr int CHIP_EFR32MG24B210F1536IM40 =
      sign_detail::chipNumber("EFR32MG24B210F1536IM40");
  static constexpr int CHIP_EFR32MG24B210F1536IM48 =
      sign_detail::chipNumber("EFR32MG24B210F1536IM48");
  static constexpr int CHIP_EFR32MG24B220F1536IM48 =
      sign_detail::chipNumber("EFR32MG24B220F1536IM48");
  static constexpr int CHIP_EFR32MG24B310F1536IM48 =
      sign_detail::chipNumber("EFR32MG24B310F1536IM48");
  // Evaluates to 41, the length of the list, and is thus the highest chip number in any family.
  static constexpr int CHIP_EFR32MG24B610F1536IM40 =
      sign_detail::chipNumber("EFR32MG24B610F1536IM40");
};

}  // namespace kvo

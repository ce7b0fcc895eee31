// KVOProgSign: the Kavora firmware package codec. No instance state: its constants are the chip
// family, chip, package type and object format tables, and its operations are static.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "programmer/sign/chip_tables.hpp"
#include "programmer/sign/decoder.hpp"
#include "programmer/sign/layout.hpp"

namespace kvo {

// A number with its name (package types, object format flags).
struct KVONamedValue {
  int value;
  std::string_view name;
};
struct KVONameToValue {
  std::string_view name;
  int value;
};
// One row of the old chip numbering: the old index stands for one chip of one family.
struct KVOOldChip {
  int old_index;
  int chip;
  int family;
};

// The package layout constants and the decoder come from the bases, each in its own header.
class KVOProgSign : public KVOProgSignChips,
                    public KVOProgSignLayout,
                    public KVOProgSignDecoder {
 public:
  // Chip 0 marks the old numbering: the family byte then holds an old chip index.
  static constexpr int CHIP_OLD = 0;
  static constexpr int CHIP_UNKNOWN = 0xFF;
  static constexpr int FAMILY_UNKNOWN = 0xFF;
  static constexpr std::string_view PKKVO_UNKNOWN_NAME = "UNKNOWN";

  static constexpr int OLD_CHIP_ZGM130S037HGN1 = 0;
  static constexpr int OLD_CHIP_EFR32MG21A020F1024IM32 = 1;
  static constexpr int OLD_CHIP_ZGM230SB27HGN = 2;
  static constexpr int OLD_CHIP_MGM210PA32JIA = 3;
  static constexpr int OLD_CHIP_ZGM230SA27HGN = 4;
  static constexpr int OLD_CHIP_EFR32ZG23B010F512IM48 = 5;
  static constexpr int OLD_CHIP_EFR32ZG23B020F512IM48 = 6;
  static constexpr int OLD_CHIP_EFR32ZG23A020F512GM40 = 7;
  static constexpr std::array<KVOOldChip, 8> OLD_CHIP_TO_CHIP_FAMILY = {{
      {OLD_CHIP_ZGM130S037HGN1, CHIP_ZGM130S037HGN1, FAMILY_ZGM13},
      {OLD_CHIP_EFR32MG21A020F1024IM32, CHIP_EFR32MG21A020F1024IM32, FAMILY_EFR32MG21},
      {OLD_CHIP_ZGM230SB27HGN, CHIP_ZGM230SB27HGN, FAMILY_ZGM23},
      {OLD_CHIP_MGM210PA32JIA, CHIP_MGM210PA32JIA, FAMILY_MGM21},
      {OLD_CHIP_ZGM230SA27HGN, CHIP_ZGM230SA27HGN, FAMILY_ZGM23},
      {OLD_CHIP_EFR32ZG23B010F512IM48, CHIP_EFR32ZG23B010F512IM48, FAMILY_EFR32ZG23},
      {OLD_CHIP_EFR32ZG23B020F512IM48, CHIP_EFR32ZG23B020F512IM48, FAMILY_EFR32ZG23},
      {OLD_CHIP_EFR32ZG23A020F512GM40, CHIP_EFR32ZG23A020F512GM40, FAMILY_EFR32ZG23},
  }};

  // Package types: what kind of image a package holds.
  static constexpr int PKKVO_TYPE_BOOTLOADER = 0;
  static constexpr int PKKVO_TYPE_PROGBOARD = 1;
  static constexpr int PKKVO_TYPE_RAMBOOT = 2;
  static constexpr int PKKVO_TYPE_APP = 3;
  static constexpr int PKKVO_TYPE_KEY = 4;
  static constexpr int PKKVO_TYPE_EXTENSION = 5;
  static constexpr int PKKVO_TYPE_SE = 6;
  static constexpr int PKKVO_TYPE_BOOT_PROGBOARD = 7;
  static constexpr int PKKVO_TYPE_TUNE_RAM = 8;
  static constexpr std::string_view PKKVO_TYPE_BOOTLOADER_NAME = "BOOT";
  static constexpr std::string_view PKKVO_TYPE_PROGBOARD_NAME = "PROGBOARD";
  static constexpr std::string_view PKKVO_TYPE_RAMBOOT_NAME = "BOOT RAM";
  static constexpr std::string_view PKKVO_TYPE_APP_NAME = "APP";
  static constexpr std::string_view PKKVO_TYPE_KEY_NAME = "KEY";
  static constexpr std::string_view PKKVO_TYPE_EXTENSION_NAME = "EXTENSION";
  static constexpr std::string_view PKKVO_TYPE_SE_NAME = "SE";
  static constexpr std::string_view PKKVO_TYPE_BOOT_PROGBOARD_NAME = "BOOT PROG";
  static constexpr std::string_view PKKVO_TYPE_TUNE_RAM_NAME = "TUNE RAM";
  static constexpr std::array<KVONamedValue, 9> PKKVO_TYPE_TO_NAME = {{
      {PKKVO_TYPE_BOOTLOADER, PKKVO_TYPE_BOOTLOADER_NAME},
      {PKKVO_TYPE_PROGBOARD, PKKVO_TYPE_PROGBOARD_NAME},
      {PKKVO_TYPE_RAMBOOT, PKKVO_TYPE_RAMBOOT_NAME},
      {PKKVO_TYPE_APP, PKKVO_TYPE_APP_NAME},
      {PKKVO_TYPE_KEY, PKKVO_TYPE_KEY_NAME},
      {PKKVO_TYPE_EXTENSION, PKKVO_TYPE_EXTENSION_NAME},
      {PKKVO_TYPE_SE, PKKVO_TYPE_SE_NAME},
      {PKKVO_TYPE_BOOT_PROGBOARD, PKKVO_TYPE_BOOT_PROGBOARD_NAME},
      {PKKVO_TYPE_TUNE_RAM, PKKVO_TYPE_TUNE_RAM_NAME},
  }};

  // Object format flags: bits of a package header's object byte; several may be set.
  static constexpr int PKKVO_OBJ_FORMAT_BIN = 1;
  static constexpr int PKKVO_OBJ_FORMAT_AES_CTR = 2;
  static constexpr int PKKVO_OBJ_FORMAT_LZ4 = 4;
  static constexpr std::string_view PKKVO_OBJ_FORMAT_BIN_NAME = "BIN";
  static constexpr std::string_view PKKVO_OBJ_FORMAT_AES_CTR_NAME = "AES";
  static constexpr std::string_view PKKVO_OBJ_FORMAT_LZ4_NAME = "LZ4";
  static constexpr std::array<KVONamedValue, 3> PKKVO_OBJ_TO_NAME = {{
      {PKKVO_OBJ_FORMAT_BIN, PKKVO_OBJ_FORMAT_BIN_NAME},
      {PKKVO_OBJ_FORMAT_AES_CTR, PKKVO_OBJ_FORMAT_AES_CTR_NAME},
      {PKKVO_OBJ_FORMAT_LZ4, PKKVO_OBJ_FORMAT_LZ4_NAME},
  }};
  static constexpr std::array<KVONameToValue, 3> PKKVO_NAME_TO_OBJ = {{
      {PKKVO_OBJ_FORMAT_BIN_NAME, PKKVO_OBJ_FORMAT_BIN},
      {PKKVO_OBJ_FORMAT_AES_CTR_NAME, PKKVO_OBJ_FORMAT_AES_CTR},
      {PKKVO_OBJ_FORMAT_LZ4_NAME, PKKVO_OBJ_FORMAT_LZ4},
  }};

  // (chip, family) in the current numbering. Chip CHIP_OLD: the family byte is an old chip index,
  // translated by the old table, (CHIP_UNKNOWN, FAMILY_UNKNOWN) when it has no row; any other
  // pair passes unchanged, without range check.
  static std::pair<int, int> old_chip_family(int chip, int family);
  // The named flags of an object byte, each after one blank, lowest bit first (3 -> " BIN AES");
  // nothing when no named flag is set.
  static std::optional<std::string> obj_parse_int_to_str(int obj);

  // Name of a family number; nothing when the table has no such family.
  static std::optional<std::string> familyName(int family);
  // Name of a chip of a family; nothing when the family or the chip is not in the table.
  static std::optional<std::string> chipName(int family, int chip);
  // Name of a package type; PKKVO_UNKNOWN_NAME for a number without one.
  static std::string typeName(int type);
};

}  // namespace kvo

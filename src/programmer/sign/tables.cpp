/*
 * Turns numeric chip, family, type and object codes into names by linear search of the KVOProgSign
 * tables, and maps old chip numbering to a chip and family pair.
 */
#include "programmer/sign.hpp"

namespace kvo {

namespace {
const KVOChipFamily* findFamily(int family) {
  for (const auto& entry : KVOProgSign::FAMILY_DICT_INT_TO_STR) {
    if (entry.number == family) return &entry;
  }
  return nullptr;
}
}  // namespace

// Under CHIP_OLD the family argument is an index into the old table; any other chip passes through
// unchanged.
std::pair<int, int> KVOProgSign::old_chip_family(int chip, int family) {
  if (chip != CHIP_OLD) return {chip, family};
  for (const auto& row : OLD_CHIP_TO_CHIP_FAMILY) {
    if (row.old_index == family) return {row.chip, row.family};
  }
  return {CHIP_UNKNOWN, FAMILY_UNKNOWN};
}

std::optional<std::string> KVOProgSign::obj_parse_int_to_str(int obj) {
  std::string text;
  // Taken as unsigned so that the walk always ends (at most 32 bits).
  auto rest = static_cast<unsigned>(obj);
  for (unsigned pos = 0; rest != 0; ++pos, rest >>= 1) {
    if ((rest & 1U) == 0) continue;
    for (const auto& flag : PKKVO_OBJ_TO_NAME) {
      // Bits without a name add nothing; 5 looks up 1, then 4. Each name brings a leading space,
      // so the result starts with one.
      if (flag.value == static_cast<int>(1U << pos)) {
        text += ' ';
        text += flag.name;
      }
    }
  }
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> KVOProgSign::familyName(int family) {
  const KVOChipFamily* entry = findFamily(family);
  if (entry == nullptr) return std::nullopt;
  return std::string(entry->name);
}

std::optional<std::string> KVOProgSign::chipName(int family, int chip) {
  const KVOChipFamily* entry = findFamily(family);
  // Chip numbers start at 1: chip 1 reads element 0. Values below 1 are rejected before the
  // unsigned cast could wrap them.
  if (entry == nullptr || chip < 1 || static_cast<std::size_t>(chip) > entry->chip.size()) {
    return std::nullopt;
  }
  return std::string(entry->chip[static_cast<std::size_t>(chip) - 1]);
}

std::string KVOProgSign::typeName(int type) {
  for (const auto& entry : PKKVO_TYPE_TO_NAME) {
    if (entry.value == type) return std::string(entry.name);
  }
  return std::string(PKKVO_UNKNOWN_NAME);
}

}  // namespace kvo

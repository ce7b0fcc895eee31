// Look-ups in the radio tables.
#include "programmer/radio.hpp"

namespace kvo {
namespace {

// N is deduced from the table passed, so one scan serves both tables and follows their length when
// rows are added.
template <std::size_t N>
std::optional<std::uint8_t> numberOf(const RadioTableEntry (&table)[N], std::string_view name) {
  for (const auto& entry : table) {
    if (entry.name == name) return entry.number;
  }
  return std::nullopt;
}

}  // namespace

// The span views a static constexpr array, so it stays valid for the whole program.
std::span<const std::string_view> KVOProgRadio::getFreqListRadiotest2_4Gig() { return FREQ_TECH_2_4_GIG_NAMES; }

std::optional<std::uint8_t> KVOProgRadio::getFreqRadiotest2_4Gig(std::string_view name) {
  return numberOf(FREQ_TECH_2_4_GIG_RADIOTEST_DICT, name);
}

std::optional<std::string_view> KVOProgRadio::getFreqNameRadiotest2_4Gig(int number) {
  for (const auto& entry : FREQ_TECH_2_4_GIG_RADIOTEST_DICT) {
    // Compared as int, without narrowing: 249 gives 2P4GHZ, while -7, whose low byte is also 0xF9,
    // finds nothing.
    if (entry.number == number) return entry.name;
  }
  return std::nullopt;
}

std::span<const std::string_view> KVOProgRadio::getRailTestModeList() { return RAIL_TEST_MODE_NAMES; }

std::optional<std::uint8_t> KVOProgRadio::getRailTestMode(std::string_view name) {
  return numberOf(RAIL_TEST_MODE_DICT, name);
}

}  // namespace kvo

// KVOProgRadio: the radio tables of the programmer tools. This tool uses the radio test's tables:
// the 2.4 GHz PHYs and the RAIL test modes, each in the order the command line lists them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "common/kvo_sapi.hpp"

namespace kvo {

// One row of a radio table: the name the command line takes and the number the adapter gets.
struct RadioTableEntry {
  std::string_view name;
  std::uint8_t number;
};

namespace detail {
template <std::size_t N>
constexpr std::array<std::string_view, N> radioTableNames(const RadioTableEntry (&table)[N]) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = table[i].name;
  return names;
}
}  // namespace detail

class KVOProgRadio {
 public:
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_ZIGBEE = 0xF5;
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV_COEX = 0xF6;
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_2P4GHZ_COEX = 0xF7;
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV = 0xF8;
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_2P4GHZ = 0xF9;
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_BLE_CODED_500KBPS = 0xFA;
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_BLE_CODED_125KBPS = 0xFB;
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_BLE_2MBPS = 0xFC;
  static constexpr std::uint8_t FREQ_TECH_2_4_GIG_BLE_1MBPS = 0xFD;

  static constexpr RadioTableEntry FREQ_TECH_2_4_GIG_RADIOTEST_DICT[] = {
      {"ZIGBEE", FREQ_TECH_2_4_GIG_ZIGBEE},
      {"2P4GHZ_ANTDIV_COEX", FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV_COEX},
      {"2P4GHZ_COEX", FREQ_TECH_2_4_GIG_2P4GHZ_COEX},
      {"2P4GHZ_ANTDIV", FREQ_TECH_2_4_GIG_2P4GHZ_ANTDIV},
      {"2P4GHZ", FREQ_TECH_2_4_GIG_2P4GHZ},
      {"BLE_CODED_500KBPS", FREQ_TECH_2_4_GIG_BLE_CODED_500KBPS},
      {"BLE_CODED_125KBPS", FREQ_TECH_2_4_GIG_BLE_CODED_125KBPS},
      {"BLE_2MBPS", FREQ_TECH_2_4_GIG_BLE_2MBPS},
      {"BLE_1MBPS", FREQ_TECH_2_4_GIG_BLE_1MBPS},
  };
  static constexpr std::string_view FREQ_2_4_GIG_DEFAULT = "2P4GHZ";
  static constexpr auto FREQ_TECH_2_4_GIG_NAMES = detail::radioTableNames(FREQ_TECH_2_4_GIG_RADIOTEST_DICT);

  // The RAIL test modes with the Serial API utilities' mode numbers.
  static constexpr RadioTableEntry RAIL_TEST_MODE_DICT[] = {
      {"CARRIER", SerialAPIUtilities::RAIL_MODE_CARRIER},
      {"PN9", SerialAPIUtilities::RAIL_MODE_PN9_STREAM},
      {"B10", SerialAPIUtilities::RAIL_MODE_10_STREAM},
      {"PKG", SerialAPIUtilities::RAIL_MODE_PKG_STREAM},
      {"MODEM", SerialAPIUtilities::RAIL_MODE_MODEM},
  };
  static constexpr std::string_view RAIL_TEST_MODE_DEFAULT = "PKG";
  static constexpr auto RAIL_TEST_MODE_NAMES = detail::radioTableNames(RAIL_TEST_MODE_DICT);

  // PHY names in table order (the --freq choices).
  static std::span<const std::string_view> getFreqListRadiotest2_4Gig();
  // PHY number of a name (exact letter case), or nothing.
  static std::optional<std::uint8_t> getFreqRadiotest2_4Gig(std::string_view name);
  // First name in table order with that number, or nothing.
  static std::optional<std::string_view> getFreqNameRadiotest2_4Gig(int number);

  // Mode names in table order (the --mode choices).
  static std::span<const std::string_view> getRailTestModeList();
  // RAIL mode number of a name (exact letter case), or nothing.
  static std::optional<std::uint8_t> getRailTestMode(std::string_view name);
};

}  // namespace kvo

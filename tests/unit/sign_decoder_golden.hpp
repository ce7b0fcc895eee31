// The reference package of the decoder's tests: a 128-byte application inner package for chip
// EFR32MG24A020F1536IM40 with a 16-byte payload, and the same package in an envelope with the
// FW_CRC32, FILENAME and FILEMD5 sections. The bytes were laid out and their CRC-32 and MD5
// values computed independently of the package writer, which must reproduce them.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "programmer/sign.hpp"
#include "support/package_writer.hpp"

namespace kvo::golden {

// header: CRC 71BE57CE, base 0x08006000, size 16, time 1700000000, "app.bin", version 1, type 3,
// obj 1, app version 0x01020304, chip 13, family 5, SE version 0x00020105; segment: CRC 2A97F54C,
// header CRC copy, product identifier A0..AF; payload 00..0F.
inline const Bytes INNER = test::fromHex(
    "CE57BE71006000081000000000F15365000000006170702E62696E0000000000"
    "0000000000000000000000000000000000000000010301040302010D05050102"
    "000000000000000000000000000000004CF5972ACE57BE71A0A1A2A3A4A5A6A7"
    "A8A9AAABACADAEAF0000000000000000000102030405060708090A0B0C0D0E0F");

// signature, MD5 9341634B..., header length 64, 3 sections, inner offset 109, file length 237;
// FW_CRC32 CECEE288 at 64, FILENAME "app.bin" at 74, FILEMD5 1AC1EF01... at 87.
inline const Bytes ENVELOPE = test::fromHex(
    "2E706B6B766F86CAD522C50C44949341634B9610C68345424FD8E18B2FC14000"
    "03006D000000ED00000000000000000000000000000000000000000000000000"
    "03000400000088E2CECE0000070000006170702E62696E0100100000001AC1EF"
    "01E96CAF1BE0D329331A4FC2A8");

inline constexpr std::size_t INNER_OFFSET = 109;
inline constexpr std::size_t FILENAME_HEAD = 74;
inline constexpr std::size_t FILEMD5_HEAD = 87;
inline const Bytes IMAGE_MD5 = test::fromHex("1AC1EF01E96CAF1BE0D329331A4FC2A8");

inline Bytes file() {
  Bytes all = ENVELOPE;
  all.insert(all.end(), INNER.begin(), INNER.end());
  return all;
}

// What the writer is told to make the reference package.
inline test::PackageSpec spec() {
  test::PackageSpec s;
  for (std::uint8_t i = 0; i < 16; ++i) {
    s.image.push_back(i);
    s.product_id[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  return s;
}

inline constexpr const char* TEXT_SMALL = "The data to decode is too small.";
inline constexpr const char* TEXT_CRC = "The checksum of the decoded data does not match.";
inline constexpr const char* TEXT_DATA =
    "The decoded data is not valid even though the checksum matches.";
inline constexpr const char* TEXT_CHIP = "It was not possible to recognize the chip in the format.";

inline KVODecoderResult decode(ByteView data) {
  return KVOProgSign::decoder(data, KVOProgMessageLanguage());
}

// Checks the failure text and the code that goes with it ("" for success).
inline void expectOutcome(const KVODecoderResult& result, const std::string& error_str) {
  EXPECT_EQ(result.error_str, error_str);
  EXPECT_EQ(result.error, error_str.empty() ? KVOProgSign::ERROR_OK : KVOProgSign::ERROR_INVALID);
}

inline Bytes copyOf(ByteView view) { return Bytes(view.begin(), view.end()); }

}  // namespace kvo::golden

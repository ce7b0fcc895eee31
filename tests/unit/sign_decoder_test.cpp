// Package decoder, envelope stage: the reference package, the message catalogue, and every check
// of the envelope in its order.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "unit/sign_decoder_golden.hpp"

namespace kvo {
namespace {

using L = KVOProgSignLayout;
using namespace golden;

// Other tests compare error_str with the TEXT_ constants, so this ties those constants to the
// texts of a default-constructed catalogue.
TEST(PackageMessages, CatalogueHoldsTheDecoderTexts) {
  const KVOProgMessageLanguage lang;
  EXPECT_EQ(lang.STRING_ERROR_DECODE_SMALL, TEXT_SMALL);
  EXPECT_EQ(lang.STRING_ERROR_DECODE_CRC, TEXT_CRC);
  EXPECT_EQ(lang.STRING_ERROR_DECODE_DATA, TEXT_DATA);
  EXPECT_EQ(lang.STRING_ERROR_CHIP_DECODE_INT, TEXT_CHIP);
}

// The texts must come from the catalogue passed in, not from built-in defaults, so two of them are
// replaced first. Both argument orders of decoder are called and must agree.
TEST(PackageMessages, DecoderTakesItsTextsFromTheGivenCatalogue) {
  KVOProgMessageLanguage lang;
  lang.STRING_ERROR_DECODE_SMALL = "zu klein";
  lang.STRING_ERROR_DECODE_CRC = "Pruefsumme";
  const KVODecoderResult small = KVOProgSign::decoder(ByteView(), lang);
  EXPECT_EQ(small.error_str, "zu klein");
  Bytes damaged = file();
  // The last byte belongs to the inner package, but the envelope digest covers it too, so the
  // damage is reported as a checksum error.
  damaged.back() ^= 1;
  EXPECT_EQ(KVOProgSign::decoder(damaged, lang).error_str, "Pruefsumme");
  EXPECT_EQ(KVOProgSign::decoder(lang, damaged).error_str, "Pruefsumme");
}

// Ties the test-side writer to the reference bytes: spec() must give file() with the inner package
// at INNER_OFFSET, and the same spec without an envelope must give INNER alone.
TEST(PackageDecoderGolden, WriterReproducesTheReferencePackage) {
  test::WrittenPackage written = test::writePackage(spec());
  EXPECT_EQ(written.file, file());
  EXPECT_EQ(written.inner_offset, INNER_OFFSET);
  test::PackageSpec bare = spec();
  bare.envelope = false;
  EXPECT_EQ(test::writePackage(bare).file, INNER);
}

TEST(PackageDecoderGolden, EnvelopedPackageNamesEveryField) {
  const Bytes input = file();
  const KVODecoderResult r = decode(input);
  expectOutcome(r, "");
  EXPECT_EQ(copyOf(r.pkkvo_data), INNER);
  // Comparing addresses shows that pkkvo_data is a view into the input and not a copy. The input
  // therefore has to outlive the result, which is why it is held in a named variable.
  EXPECT_EQ(r.pkkvo_data.data(), input.data() + INNER_OFFSET);

  const KVOPkkvoExt& ext = r.pkkvo_ext;
  EXPECT_EQ(ext.filename_full_original, "app.bin");
  EXPECT_EQ(ext.filemd5_full_original, IMAGE_MD5);
  EXPECT_EQ(ext.fw_crc32, 0xCECEE288U);
  // The reference envelope has sections for the name, the MD5 and the firmware CRC only. A field
  // whose section is absent stays an empty optional rather than becoming zero.
  EXPECT_FALSE(ext.aes_key_crcr32.has_value());
  EXPECT_FALSE(ext.lz4_struct.has_value());

  const KVOPkkvoDict& d = r.pkkvo_dict;
  EXPECT_EQ(d.version_app, 0x01020304U);
  EXPECT_EQ(d.se_version, 0x00020105U);
  EXPECT_EQ(d.base_addr, 0x08006000U);
  EXPECT_EQ(d.size, 16U);
  EXPECT_EQ(d.timestamp, 1700000000U);
  EXPECT_EQ(d.filename, "app.bin");
  EXPECT_EQ(d.type, 3);
  EXPECT_EQ(d.type_name, "APP");
  EXPECT_EQ(d.obj, 1);
  EXPECT_EQ(d.obj_name, "BIN");
  EXPECT_EQ(d.chip, 13);
  EXPECT_EQ(d.family, 5);
  EXPECT_EQ(d.chip_name, "EFR32MG24A020F1536IM40");
  EXPECT_EQ(d.family_name, "EFR32MG24");
  EXPECT_EQ(copyOf(d.bin_data), spec().image);
}

// Without the envelope signature the decoder hands the whole input on as the inner package, at the
// same address and size, and leaves the extension fields empty.
TEST(PackageDecoderGolden, BareInnerPackageIsTheWholeInput) {
  const KVODecoderResult r = decode(INNER);
  expectOutcome(r, "");
  EXPECT_EQ(r.pkkvo_data.data(), INNER.data());
  EXPECT_EQ(r.pkkvo_data.size(), INNER.size());
  EXPECT_TRUE(r.pkkvo_ext.empty());
  EXPECT_EQ(r.pkkvo_dict.chip_name, "EFR32MG24A020F1536IM40");
}

// ---- Envelope checks, one damaged field at a time. Unless a case says otherwise the digest is
// recomputed after the damage, so that the check under test is the one that fails.

Bytes patched(std::size_t offset, std::uint64_t value, std::size_t n, bool reseal = true) {
  Bytes f = file();
  test::putLe(test::MutableBytes(f).subspan(offset), value, n);
  // Sealing has to come after the write, because the digest covers the patched field. With reseal
  // false the old digest stays and the checksum test fails first.
  if (reseal) test::sealEnvelope(f);
  return f;
}

// The reference sections around the reference inner package, with the given header knobs.
Bytes enveloped(const test::EnvelopeKnobs& knobs,
                std::vector<test::EnvelopeSection> extra_front = {}) {
  const test::PackageSpec s = spec();
  std::vector<test::EnvelopeSection> sections = test::makeSections(s, s.image, {});
  // Extra sections go in front of the reference ones, so a case can show that the reader steps
  // over them and still finds the later sections.
  sections.insert(sections.begin(), extra_front.begin(), extra_front.end());
  return test::makeEnvelope(sections, INNER, knobs);
}

// The input is made by a function, so it is built inside the test loop and not when the table is
// initialised.
struct EnvelopeCase {
  const char* name;
  std::function<Bytes()> build;
  std::string error;  // "" for success
};

// The patched offsets are header fields: 30 header length, 32 section count, 34 inner offset, 38
// file length. The reference file has 237 bytes, and its three sections end at 109, where the
// inner package starts. So 238 and 236 are the nearest wrong file lengths, and a section count of
// 4 puts a fourth head at 109, where no room is left for it.
const EnvelopeCase ENVELOPE_CASES[] = {
    {"empty input", [] { return Bytes(); }, TEXT_SMALL},
    {"63 bytes beginning with the signature",
     [] {
       Bytes f = file();
       // One byte short of the 64-byte envelope header, with the signature intact.
       f.resize(63);
       return f;
     },
     TEXT_SMALL},
    {"file length one too large", [] { return patched(38, 238, 4); }, TEXT_DATA},
    {"file length one too small", [] { return patched(38, 236, 4); }, TEXT_DATA},
    {"file length 0xFFFFFFFF", [] { return patched(38, 0xFFFFFFFF, 4); }, TEXT_DATA},
    {"file length wrong, digest left as written", [] { return patched(38, 238, 4, false); },
     TEXT_CRC},
    {"inner offset equal to the file length", [] { return patched(34, 237, 4); }, TEXT_DATA},
    {"inner offset 0xFFFFFFFF", [] { return patched(34, 0xFFFFFFFF, 4); }, TEXT_DATA},
    {"no sections, header length and inner offset 64", [] { return test::makeEnvelope({}, INNER); },
     ""},
    {"no sections, header length 63 and inner offset 64",
     [] { return test::makeEnvelope({}, INNER, {.header_length = 63}); }, TEXT_DATA},
    {"sections counted, header length + 6 one past the inner offset",
     [] { return patched(30, INNER_OFFSET - 5, 2); }, TEXT_DATA},
    {"header length 0xFFFF", [] { return patched(30, 0xFFFF, 2); }, TEXT_DATA},
    {"one empty section ending at the inner offset",
     [] {
       // A section head takes 6 bytes, a 2-byte type and a 4-byte length. This one runs from 64 to
       // 70, so header length + 6 equals the inner offset, the highest value that still passes.
       return test::makeEnvelope({{9, {}}}, INNER);
     },
     ""},
    {"10 ignored bytes between the sections and the inner package",
     [] { return enveloped({.gap = 10}); }, ""},
    {"section count one more than written", [] { return patched(32, 4, 2); }, TEXT_DATA},
    {"section count 0xFFFF", [] { return patched(32, 0xFFFF, 2); }, TEXT_DATA},
    {"last section one byte past the inner offset", [] { return patched(FILEMD5_HEAD + 2, 17, 4); },
     TEXT_DATA},
    {"section length 0xFFFFFFFF", [] { return patched(FILENAME_HEAD + 2, 0xFFFFFFFF, 4); },
     TEXT_DATA},
    {"section of type 9 skipped, the later ones read",
     [] {
       // The unknown section takes 6 + 5 bytes, so the next head is expected at 75. Skipping must
       // use the stored length even though the type means nothing to the reader.
       return enveloped({}, {{9, Bytes(5, 0xEE)}});
     },
     ""},
    {"header length 58: a section head in the reserved bytes",
     [] {
       Bytes f = file();
       // Sections are read from the header length onwards, so 58 makes bytes 58 to 63 the first
       // head. Its length is 0, the next head is then at 64, and the count becomes 4 to take in
       // the three real sections.
       test::putLe(test::MutableBytes(f).subspan(30), 58, 2);
       test::putLe(test::MutableBytes(f).subspan(32), 4, 2);
       test::putLe(test::MutableBytes(f).subspan(58), 9, 2);  // type 9, length 0
       test::sealEnvelope(f);
       return f;
     },
     ""},
};

TEST(PackageDecoderEnvelope, ChecksInOrder) {
  for (const EnvelopeCase& c : ENVELOPE_CASES) {
    SCOPED_TRACE(c.name);
    const Bytes input = c.build();
    expectOutcome(decode(input), c.error);
  }
}

// Nothing is resealed here, so each flipped bit must give the checksum error. The first 16
// positions hit the stored digest itself, the rest the data it covers. Earlier bytes are left out
// because damage there removes the signature instead.
TEST(PackageDecoderEnvelope, DigestCoversEveryByteFromOffset14) {
  const Bytes good = file();
  for (std::size_t i = L::PKKVO_SIGNATURE_MD5_OFFSET; i < good.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes damaged = good;
    damaged[i] ^= 0x10;
    expectOutcome(KVOProgSign::_decoder_pkkvo_ext(damaged, KVOProgMessageLanguage()), TEXT_CRC);
  }
}

// The envelope stage is called directly: a damaged signature is no error for it, and the full
// input is passed on as the inner package.
TEST(PackageDecoderEnvelope, SignatureWithOneBitFlippedMeansNoEnvelope) {
  for (std::size_t i = 0; i < L::PKKVO_SIGNATURE_START_SIZE; ++i) {
    SCOPED_TRACE(i);
    Bytes f = file();
    f[i] ^= 0x80;
    const KVODecoderResult r = KVOProgSign::_decoder_pkkvo_ext(f, KVOProgMessageLanguage());
    expectOutcome(r, "");
    EXPECT_EQ(r.pkkvo_data.size(), f.size());
    EXPECT_TRUE(r.pkkvo_ext.empty());
  }
}

TEST(PackageDecoderEnvelope, EmptyEnvelopeStartsTheInnerPackageAt64) {
  const Bytes f = test::makeEnvelope({}, INNER);
  const KVODecoderResult r = decode(f);
  expectOutcome(r, "");
  EXPECT_EQ(r.pkkvo_data.data(), f.data() + 64);
  EXPECT_EQ(copyOf(r.pkkvo_data), INNER);
  EXPECT_TRUE(r.pkkvo_ext.empty());
}

// Odd section lengths are accepted and not rejected. Integers are little-endian, so 34 12 gives
// 0x1234, and the 10 LZ4 bytes give 1, 2, 3 from the two bytes left, and 0 for the missing fourth
// value.
TEST(PackageDecoderEnvelope, SectionValuesAsFound) {
  const Bytes f = test::makeEnvelope(
      {
          {0, {'a', 0, 'b', 0xC3, 0xA9, 'c'}},  // NUL and non-ASCII bytes dropped
          {1, {1, 2, 3, 4, 5}},                 // digest bytes kept as they are, any length
          {2, {0x34, 0x12}},                    // short integer: missing high bytes are zero
          {3, {1, 2, 3, 4, 5, 6}},              // long integer: first 4 bytes count
          {4, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0}},  // LZ4 values cut short
          {3, {0x78, 0x56, 0x34, 0x12}},        // a repeated type replaces the earlier value
          {7, {}},                              // unknown type, empty
      },
      INNER);
  const KVODecoderResult r = decode(f);
  expectOutcome(r, "");
  EXPECT_EQ(r.pkkvo_ext.filename_full_original, "abc");
  EXPECT_EQ(r.pkkvo_ext.filemd5_full_original, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_EQ(r.pkkvo_ext.aes_key_crcr32, 0x1234U);
  EXPECT_EQ(r.pkkvo_ext.fw_crc32, 0x12345678U);
  EXPECT_EQ(r.pkkvo_ext.lz4_struct, (KVOPkkvoLz4Struct{1, 2, 3, 0}));
}

TEST(PackageDecoderEnvelope, ExtraCountedSectionInAGapIsReadAsFound) {
  // One more section counted than written, and a 6-byte zero gap: the gap reads as a FILENAME
  // section of length 0, which replaces the earlier name.
  const KVODecoderResult r = decode(enveloped({.section_count = 4, .gap = 6}));
  // The three written sections end at 109 and the gap moves the inner offset to 115, so the fourth
  // head just fits.
  expectOutcome(r, "");
  EXPECT_EQ(r.pkkvo_ext.filename_full_original, "");
  EXPECT_EQ(r.pkkvo_ext.fw_crc32, 0xCECEE288U);
}

// The reference file cut at each envelope field boundary: as cut, with the digest recomputed,
// and with the file length field set to the new length and the digest recomputed.
struct CutCase {
  // The last two texts are not read for lengths below 64, where the test stops after the first
  // decode. An empty string there does not mean success.
  std::size_t length;
  std::string as_cut;
  std::string resealed;
  std::string length_fixed;
};

// With the length fixed, cuts up to 109 fail because the inner offset 109 is not below the file
// length. From 110 on the envelope passes and the inner package is too small: 1 byte at 110, and
// 127 of its 128 bytes at 236.
const CutCase CUT_CASES[] = {
    {0, TEXT_SMALL, "", ""},
    {13, TEXT_SMALL, "", ""},
    {14, TEXT_SMALL, "", ""},
    {29, TEXT_SMALL, "", ""},
    {30, TEXT_SMALL, "", ""},
    {32, TEXT_SMALL, "", ""},
    {34, TEXT_SMALL, "", ""},
    {38, TEXT_SMALL, "", ""},
    {42, TEXT_SMALL, "", ""},
    {63, TEXT_SMALL, "", ""},
    {64, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {66, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {70, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {74, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {80, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {87, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {93, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {108, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {109, TEXT_CRC, TEXT_DATA, TEXT_DATA},
    {110, TEXT_CRC, TEXT_DATA, TEXT_SMALL},
    {236, TEXT_CRC, TEXT_DATA, TEXT_SMALL},
};

TEST(PackageDecoderEnvelope, TruncatedAtEveryFieldBoundary) {
  for (const CutCase& c : CUT_CASES) {
    SCOPED_TRACE(c.length);
    Bytes cut = file();
    cut.resize(c.length);
    expectOutcome(decode(cut), c.as_cut);
    if (c.length < L::PKKVO_SIGNATURE_LEGHT) continue;  // no envelope to reseal
    test::sealEnvelope(cut);
    // The digest now matches, but the length field still says 237, so the length check is the one
    // that fails.
    expectOutcome(decode(cut), c.resealed);
    test::putLe(test::MutableBytes(cut).subspan(38), c.length, 4);
    // The length field lies under the digest, so changing it calls for a second reseal.
    test::sealEnvelope(cut);
    expectOutcome(decode(cut), c.length_fixed);
  }
}

}  // namespace
}  // namespace kvo

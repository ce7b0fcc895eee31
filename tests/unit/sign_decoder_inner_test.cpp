// Package decoder, inner stage: every check in its order, the naming of the header fields, and
// compressed and encrypted packages made by the package writer.
#include <gtest/gtest.h>
#include <lz4.h>

#include <functional>
#include <string>

#include "unit/sign_decoder_golden.hpp"

namespace kvo {
namespace {

using L = KVOProgSignLayout;
using namespace golden;

// These are single bits of the object format byte, 2 for AES, 4 for LZ4 and 1 for BIN, so they
// combine with |: BIN | AES is 3, and all three make 7.
constexpr std::uint8_t AES = KVOProgSign::PKKVO_OBJ_FORMAT_AES_CTR;
constexpr std::uint8_t LZ4 = KVOProgSign::PKKVO_OBJ_FORMAT_LZ4;
constexpr std::uint8_t BIN = KVOProgSign::PKKVO_OBJ_FORMAT_BIN;

// Without the envelope the written file is the inner package itself, so offsets count from its
// first byte. The key and counter are fixed, which makes the encrypted cases repeatable.
test::PackageSpec bareSpec() {
  test::PackageSpec s = spec();
  s.envelope = false;
  s.aes_key[0] = 0x5A;
  s.aes_counter[3] = 0x77;
  return s;
}

// A byte of the inner package set, then its CRCs recomputed (the segment's only when it is not
// encrypted), so that only the checks after the CRCs see the change.
std::function<void(Bytes&)> setByte(std::size_t offset, std::uint8_t value) {
  // The values are captured by copy because the function is stored in INNER_CASES and runs long
  // after setByte has returned.
  return [=](Bytes& inner) {
    inner[offset] = value;
    // The flag is read after the byte is written, so a change to the format byte itself would
    // count. The stored bytes of an encrypted segment are not what its CRC covers, so that CRC is
    // left alone.
    test::sealInnerPackage(inner, (inner[L::PKKVO_HEADER_OBJ_OFFSET] & AES) == 0);
  };
}
// Inverting one bit changes the byte whatever it held. No CRC is repaired, so the checks see the
// damage as it is.
void flip(Bytes& inner, std::size_t offset) { inner[offset] ^= 0x01; }

// change_spec runs before the package is written, so the CRCs fit the change; damage runs on the
// finished bytes, and the CRCs no longer fit unless it recomputes them.
struct InnerCase {
  const char* name;
  std::function<void(test::PackageSpec&)> change_spec;
  std::function<void(Bytes&)> damage;
  std::string error;  // "" for success
};

const auto NONE = [](test::PackageSpec&) {};
const auto INTACT = [](Bytes&) {};
const auto ENCRYPTED = [](test::PackageSpec& s) { s.obj = BIN | AES; };

// The header takes bytes 0 to 79, the segment 80 to 111 and the payload the rest, so the smallest
// package accepted here is 80 + 32 + 16 = 128 bytes. The cases with two faults fix the order: the
// header CRC is reported before the chip, and the chip before the segment. With the AES flag set
// the segment checks are skipped, so damage from byte 80 on goes unnoticed.
const InnerCase INNER_CASES[] = {
    {"128 bytes with a 16-byte payload", NONE, INTACT, ""},
    {"127 bytes", NONE, [](Bytes& b) { b.pop_back(); }, TEXT_SMALL},
    {"header CRC one off", NONE, [](Bytes& b) { flip(b, 0); }, TEXT_CRC},
    {"base address changed, header CRC as written", NONE, [](Bytes& b) { flip(b, 4); }, TEXT_CRC},
    {"reserved header byte changed, header CRC as written", NONE, [](Bytes& b) { flip(b, 79); },
     TEXT_CRC},
    {"header CRC copy differs, segment CRC recomputed", NONE,
     [](Bytes& b) {
       // The segment CRC covers everything from this copy to the end, so it is computed again
       // after the flip. Otherwise it would fail as well, and the case would not show that the
       // copy is compared with the header's CRC.
       flip(b, L::PKKVO_SEGMENT_HEADER_CRC_OFFSET);
       test::putLe(test::MutableBytes(b).subspan(L::PKKVO_SEGMENT_CRC_OFFSET),
                   test::crc32Of(ByteView(b).subspan(L::PKKVO_SEGMENT_HEADER_CRC_OFFSET)), 4);
     },
     TEXT_CRC},
    {"segment CRC one off", NONE, [](Bytes& b) { flip(b, L::PKKVO_SEGMENT_CRC_OFFSET + 3); },
     TEXT_CRC},
    {"product identifier changed", NONE, [](Bytes& b) { flip(b, 90); }, TEXT_CRC},
    {"payload byte changed", NONE, [](Bytes& b) { flip(b, 127); }, TEXT_CRC},
    {"one byte appended after the payload", NONE, [](Bytes& b) { b.push_back(0); }, TEXT_CRC},
    {"format version 2", [](test::PackageSpec& s) { s.format_version = 2; }, INTACT, ""},
    {"size field differs from the payload", NONE, setByte(L::PKKVO_HEADER_SIZE_OFFSET, 0xF0), ""},
    {"chip 255", [](test::PackageSpec& s) { s.chip = 255; }, INTACT, TEXT_CHIP},
    {"family 255", [](test::PackageSpec& s) { s.family = 255; }, INTACT, TEXT_CHIP},
    {"chip 5, family 255", [](test::PackageSpec& s) { s.chip = 5, s.family = 255; }, INTACT,
     TEXT_CHIP},
    {"chip 255, family 1", [](test::PackageSpec& s) { s.chip = 255, s.family = 1; }, INTACT,
     TEXT_CHIP},
    {"old numbering, index 8 not in the table",
     [](test::PackageSpec& s) { s.chip = 0, s.family = 8; }, INTACT, TEXT_CHIP},
    {"old numbering, index 9 not in the table",
     [](test::PackageSpec& s) { s.chip = 0, s.family = 9; }, INTACT, TEXT_CHIP},
    {"old numbering, index 255", [](test::PackageSpec& s) { s.chip = 0, s.family = 255; }, INTACT,
     TEXT_CHIP},
    {"chip 255 and header CRC wrong: the header CRC comes first",
     [](test::PackageSpec& s) { s.chip = 255; }, [](Bytes& b) { flip(b, 0); }, TEXT_CRC},
    {"chip 255 and payload damaged: the chip comes first",
     [](test::PackageSpec& s) { s.chip = 255; }, [](Bytes& b) { flip(b, 127); }, TEXT_CHIP},
    {"unnamed flag 8 alone: the segment is checked", [](test::PackageSpec& s) { s.obj = 8; },
     [](Bytes& b) { flip(b, 127); }, TEXT_CRC},
    {"encrypted, segment damaged", ENCRYPTED, [](Bytes& b) { flip(b, 85); }, ""},
    {"encrypted, segment CRC damaged", ENCRYPTED, [](Bytes& b) { flip(b, 80); }, ""},
    {"encrypted, payload damaged", ENCRYPTED, [](Bytes& b) { flip(b, 127); }, ""},
    {"encrypted, one byte appended", ENCRYPTED, [](Bytes& b) { b.push_back(0); }, ""},
    {"encrypted, header CRC wrong", ENCRYPTED, [](Bytes& b) { flip(b, 1); }, TEXT_CRC},
    {"encrypted, 127 bytes", ENCRYPTED, [](Bytes& b) { b.pop_back(); }, TEXT_SMALL},
    {"encrypted, chip 255", [](test::PackageSpec& s) { s.obj = BIN | AES, s.chip = 255; }, INTACT,
     TEXT_CHIP},
    {"compressed, LZ4 next byte 1: not unpacked, so accepted",
     [](test::PackageSpec& s) { s.obj = BIN | LZ4; },
     [](Bytes& b) {
       b[L::PKKVO_PAYLOAD_OFFSET + L::LZ4_BLOCK_NEXT_OFFSET] = 1;
       // The changed byte lies under the segment CRC. Without new CRCs the case would end in
       // TEXT_CRC and show nothing about unpacking.
       test::sealInnerPackage(b);
     },
     ""},
};

TEST(PackageDecoderInner, ChecksInOrder) {
  for (const InnerCase& c : INNER_CASES) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new spec, so no change carries over to the next one.
    test::PackageSpec s = bareSpec();
    c.change_spec(s);
    Bytes inner = test::writePackage(s).file;
    c.damage(inner);
    expectOutcome(decode(inner), c.error);
    // The same inner package inside an envelope meets the same checks after the envelope's.
    const Bytes file = test::makeEnvelope({}, inner);
    // The envelope is built around the already damaged bytes, so its own checks pass and the same
    // text must come from the inner stage.
    expectOutcome(decode(file), c.error);
  }
}

TEST(PackageDecoderInner, EncryptedPayloadIsReturnedAsStored) {
  test::PackageSpec s = bareSpec();
  s.obj = BIN | AES;
  Bytes inner = test::writePackage(s).file;
  // Byte 100 is in the encrypted segment. The decoder has no key to check it with, so the package
  // is still accepted.
  flip(inner, 100);
  const KVODecoderResult r = decode(inner);
  expectOutcome(r, "");
  EXPECT_EQ(copyOf(r.pkkvo_dict.bin_data), Bytes(inner.begin() + 112, inner.end()));
  // The returned bytes differ from the image, so the decoder has not decrypted them.
  EXPECT_NE(copyOf(r.pkkvo_dict.bin_data), s.image);
  EXPECT_EQ(r.pkkvo_dict.obj_name, "BIN|AES");
}

TEST(PackageDecoderInner, PayloadIsEverythingAfterTheSegment) {
  test::PackageSpec s = bareSpec();
  // 300 is 18 blocks of 16 and 12 bytes more, so 4 zero bytes complete the 19th block. The decoder
  // counts them as payload, since nothing in the bare package tells them from image data.
  s.image = test::patternImage(300);  // 300 bytes, zero fill to 304
  const Bytes inner = test::writePackage(s).file;
  const KVODecoderResult r = decode(inner);
  expectOutcome(r, "");
  EXPECT_EQ(r.pkkvo_dict.size, 304U);
  ASSERT_EQ(r.pkkvo_dict.bin_data.size(), 304U);
  // Equal pointers show that bin_data is a view into the caller's buffer, not a copy. The buffer
  // must outlive every use of the view.
  EXPECT_EQ(r.pkkvo_dict.bin_data.data(), inner.data() + 112);
  EXPECT_EQ(Bytes(r.pkkvo_dict.bin_data.begin(), r.pkkvo_dict.bin_data.begin() + 300), s.image);
  EXPECT_EQ(Bytes(r.pkkvo_dict.bin_data.begin() + 300, r.pkkvo_dict.bin_data.end()), Bytes(4, 0));
}

TEST(PackageDecoderInner, IntegerFieldsUseTheirFullWidth) {
  test::PackageSpec s = bareSpec();
  // These values expose a narrow or signed field: 0xFFFFFFF0 would read as -16 in a signed 32-bit
  // integer, and the timestamp cut to 32 bits would be 0x89ABCDEF.
  s.base_addr = 0xFFFFFFF0;
  s.timestamp = 0x0123456789ABCDEF;
  s.version_app = 0xFEDCBA98;
  s.se_version = 0x89ABCDEF;
  // The written package is a temporary that ends with this statement, so bin_data must not be read
  // afterwards; the integers below are values of their own.
  const KVODecoderResult r = decode(test::writePackage(s).file);
  expectOutcome(r, "");
  EXPECT_EQ(r.pkkvo_dict.base_addr, 0xFFFFFFF0U);
  EXPECT_EQ(r.pkkvo_dict.timestamp, 0x0123456789ABCDEFU);
  EXPECT_EQ(r.pkkvo_dict.version_app, 0xFEDCBA98U);
  EXPECT_EQ(r.pkkvo_dict.se_version, 0x89ABCDEFU);
}

// The first two are the bytes stored in the header, the next two the numbers the decoder reports
// for them.
struct NameCase {
  std::uint8_t chip_byte, family_byte;
  int chip, family;
  const char* chip_name;
  const char* family_name;
};

// Chip byte 0 marks the old numbering, where the family byte is an index that yields both numbers:
// index 4 becomes chip 1 of family 2. Any other chip byte is kept as stored. A chip number has a
// name only within its family: chip 2 is ZGM130S037HGN1 in family 0 but UNKNOWN in family 7. A
// missing name does not make the decoding fail.
const NameCase NAME_CASES[] = {
    {13, 5, 13, 5, "EFR32MG24A020F1536IM40", "EFR32MG24"},
    {41, 5, 41, 5, "EFR32MG24B610F1536IM40", "EFR32MG24"},
    {42, 5, 42, 5, "UNKNOWN", "EFR32MG24"},
    {0, 0, 2, 0, "ZGM130S037HGN1", "ZGM13"},
    {0, 1, 4, 1, "EFR32MG21A020F1024IM32", "EFR32MG21"},
    {0, 3, 8, 3, "MGM210PA32JIA", "MGM21"},
    {0, 4, 1, 2, "ZGM230SA27HGN", "ZGM23"},
    {0, 7, 3, 4, "EFR32ZG23A020F512GM40", "EFR32ZG23"},
    {3, 0, 3, 0, "UNKNOWN", "ZGM13"},
    {2, 7, 2, 7, "UNKNOWN", "UNKNOWN"},
    {3, 9, 3, 9, "UNKNOWN", "UNKNOWN"},
};

TEST(PackageDecoderNames, ChipAndFamily) {
  for (const NameCase& c : NAME_CASES) {
    // The unary plus turns the byte into an int, which prints as a number and not as a character.
    SCOPED_TRACE(::testing::Message() << "chip " << +c.chip_byte << " family " << +c.family_byte);
    test::PackageSpec s = bareSpec();
    s.chip = c.chip_byte;
    s.family = c.family_byte;
    const Bytes inner = test::writePackage(s).file;
    const KVODecoderResult r = decode(inner);
    expectOutcome(r, "");
    EXPECT_EQ(r.pkkvo_dict.chip, c.chip);
    EXPECT_EQ(r.pkkvo_dict.family, c.family);
    EXPECT_EQ(r.pkkvo_dict.chip_name, c.chip_name);
    EXPECT_EQ(r.pkkvo_dict.family_name, c.family_name);
  }
}

TEST(PackageDecoderNames, TypeAndObjectFormat) {
  // A type without a name is reported as UNKNOWN and the package is still accepted.
  const std::pair<std::uint8_t, const char*> types[] = {
      {0, "BOOT"},      {1, "PROGBOARD"}, {2, "BOOT RAM"},  {4, "KEY"},
      {5, "EXTENSION"}, {6, "SE"},        {7, "BOOT PROG"}, {8, "TUNE RAM"},
      {9, "UNKNOWN"},   {12, "UNKNOWN"},  {255, "UNKNOWN"},
  };
  for (const auto& [type, name] : types) {
    SCOPED_TRACE(+type);
    test::PackageSpec s = bareSpec();
    s.type = type;
    const KVODecoderResult r = decode(test::writePackage(s).file);
    expectOutcome(r, "");
    EXPECT_EQ(r.pkkvo_dict.type, type);
    EXPECT_EQ(r.pkkvo_dict.type_name, name);
  }
  // Only the three low bits are named, joined in the order BIN, AES, LZ4. The other bits are
  // ignored: 10 is 8 + 2 and reads AES, while 0xF8 has none of the three and reads N/A.
  const std::pair<std::uint8_t, const char*> objs[] = {
      {0, "N/A"},     {1, "BIN"}, {2, "AES"},  {3, "BIN|AES"}, {5, "BIN|LZ4"},
      {6, "AES|LZ4"}, {8, "N/A"}, {10, "AES"}, {0xF8, "N/A"},  {255, "BIN|AES|LZ4"},
  };
  for (const auto& [obj, name] : objs) {
    SCOPED_TRACE(+obj);
    test::PackageSpec s = bareSpec();
    s.obj = obj;
    const KVODecoderResult r = decode(test::writePackage(s).file);
    expectOutcome(r, "");
    EXPECT_EQ(r.pkkvo_dict.obj, obj);
    EXPECT_EQ(r.pkkvo_dict.obj_name, name);
  }
}

TEST(PackageDecoderNames, FileNameField) {
  // 26 letters and 5 digits make 31 characters, the most the 32-byte field holds with its closing
  // zero; the next name adds 9 to reach 40.
  const std::string name31 = "abcdefghijklmnopqrstuvwxyz01234";
  const std::string name40 = name31 + "567890123";
  // Both slash and backslash end a directory part. The accented letter is two bytes in UTF-8, and
  // both are dropped.
  const std::pair<std::string, std::string> cases[] = {
      {"dir/sub/app.bin", "app.bin"},
      {"C:\\fw\\boot.bin", "boot.bin"},
      {"out/f\xC3\xA9rm.bin", "frm.bin"},  // characters outside ASCII are dropped
      {name31, name31},
      {name40, name31},  // cut to 31 characters
  };
  for (const auto& [path, expected] : cases) {
    SCOPED_TRACE(path);
    // The enveloped spec is needed here, because the uncut name is stored in the envelope's
    // FILENAME section.
    test::PackageSpec s = spec();
    s.source_path = path;
    test::WrittenPackage w = test::writePackage(s);
    const Bytes field(w.inner().begin() + 20, w.inner().begin() + 52);
    Bytes want(expected.begin(), expected.end());
    want.resize(32, 0);
    EXPECT_EQ(field, want);  // always at least one zero byte
    const KVODecoderResult r = decode(w.file);
    expectOutcome(r, "");
    EXPECT_EQ(r.pkkvo_dict.filename, expected);
    // The header keeps 31 characters of the longest name, the envelope all 40.
    EXPECT_EQ(r.pkkvo_ext.filename_full_original, path == name40 ? name40 : expected);
  }
}

TEST(PackageDecoderNames, FileNameDropsZeroAndNonAsciiBytesWherever) {
  Bytes inner = INNER;
  // The field starts at offset 20, so 23 is the dot of the name. A decoder that stopped at the
  // first zero byte would return "app"; this one skips zeros and goes on, which is why the x at
  // offset 30 is found too.
  inner[23] = 0;     // "app.bin" -> "app" + "bin"
  inner[30] = 'x';   // after zero bytes
  inner[31] = 0xE9;  // outside ASCII
  // The name lies under the header CRC, so the package would be refused without this.
  test::sealInnerPackage(inner);
  const KVODecoderResult r = decode(inner);
  expectOutcome(r, "");
  EXPECT_EQ(r.pkkvo_dict.filename, "appbinx");
}

// ---- Compressed and encrypted packages as the writer makes them.

TEST(PackageWriter, CompressedPackage) {
  test::PackageSpec s = spec();
  s.image = test::patternImage(4096);
  s.obj = BIN | LZ4;
  test::WrittenPackage w = test::writePackage(s);
  const KVODecoderResult r = decode(w.file);
  expectOutcome(r, "");
  ASSERT_EQ(w.sections.size(), 4U);
  EXPECT_EQ(w.sections[0].type, L::PKKVO_SIGNATURE_SECTION_TYPE_LZ4);
  EXPECT_EQ(w.sections[1].type, L::PKKVO_SIGNATURE_SECTION_TYPE_FW_CRC32);
  // The section gives the packed size, the unpacked size, the CRC of the packed block and the CRC
  // of the image, in that order.
  const KVOPkkvoLz4Struct lz4{static_cast<std::uint32_t>(w.lz4_block.size()), 4096,
                              test::crc32Of(w.lz4_block), test::crc32Of(s.image)};
  EXPECT_EQ(r.pkkvo_ext.lz4_struct, lz4);
  // This CRC covers the whole payload before encryption, with block header and zero fill, while
  // the MD5 below covers the original image alone.
  EXPECT_EQ(r.pkkvo_ext.fw_crc32, test::crc32Of(w.plain_payload));
  EXPECT_EQ(r.pkkvo_ext.filemd5_full_original, test::md5Of(s.image));

  // The payload: block header, one LZ4 block that unpacks to the image, zero fill to 16.
  const ByteView payload = r.pkkvo_dict.bin_data;
  ASSERT_EQ(payload.size() % 16, 0U);
  EXPECT_LT(w.lz4_block.size(), 4096U);
  // The block header is 13 bytes: packed size at 0, unpacked size at 4, image CRC at 8 and the
  // next byte at 12, with the LZ4 data right after it.
  EXPECT_EQ(readLe32(payload), w.lz4_block.size());
  EXPECT_EQ(readLe32(payload, 4), 4096U);
  EXPECT_EQ(readLe32(payload, 8), test::crc32Of(s.image));
  EXPECT_EQ(payload[12], 0);
  Bytes unpacked(4096);
  // The exact packed size is passed because the zero fill after the block is not LZ4 data. The
  // call returns the number of bytes unpacked, or a negative value for a malformed block.
  EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(payload.data() + 13),
                                reinterpret_cast<char*>(unpacked.data()),
                                static_cast<int>(w.lz4_block.size()), 4096),
            4096);
  EXPECT_EQ(unpacked, s.image);
}

TEST(PackageWriter, EncryptedCompressedPackage) {
  test::PackageSpec s = spec();
  s.image = test::patternImage(1000, 7);
  s.obj = BIN | AES | LZ4;
  // The key bytes run from 1 to 94 in steps of 3, all different, so a changed byte order would
  // give other output.
  for (std::size_t i = 0; i < 32; ++i) s.aes_key[i] = static_cast<std::uint8_t>(3 * i + 1);
  // The last 4 bytes stand 16 blocks before their wrap, so data beyond 256 bytes goes through it.
  s.aes_counter = {0xC0, 0xFF, 0xEE, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xF0};
  test::WrittenPackage w = test::writePackage(s);
  const KVODecoderResult r = decode(w.file);
  expectOutcome(r, "");
  EXPECT_EQ(r.pkkvo_dict.obj_name, "BIN|AES|LZ4");
  std::vector<int> types;
  for (const test::SectionPlace& p : w.sections) types.push_back(p.type);
  // 3, 0 and 1 are FW_CRC32, FILENAME and FILEMD5, as in the reference envelope; 4 and 2 are the
  // sections that compression and encryption add in front of them.
  EXPECT_EQ(types, (std::vector<int>{4, 2, 3, 0, 1}));
  Bytes keyed(s.aes_key.begin(), s.aes_key.end());
  keyed.insert(keyed.end(), s.aes_counter.begin(), s.aes_counter.end());
  // The CRC runs over the 32 key bytes followed by the 16 counter bytes, 48 in all, so the order
  // matters.
  EXPECT_EQ(r.pkkvo_ext.aes_key_crcr32, test::crc32Of(keyed));

  // Decrypted, the segment carries the header CRC and its own CRC over the plain payload.
  Bytes plain = copyOf(r.pkkvo_data);
  // The header stays readable and encryption starts at byte 80, with segment and payload in one
  // key stream. In counter mode the same function encrypts and decrypts.
  const Bytes opened = test::aes256Ctr(s.aes_key, s.aes_counter, ByteView(plain).subspan(80));
  std::copy(opened.begin(), opened.end(), plain.begin() + 80);
  EXPECT_EQ(Bytes(plain.begin() + 112, plain.end()), w.plain_payload);
  EXPECT_EQ(readLe32(plain, 84), readLe32(plain));
  // The CRC was taken over the plain bytes before encryption, so it can be checked only after
  // decrypting.
  EXPECT_EQ(readLe32(plain, 80),
            test::crc32Of(ByteView(plain).subspan(84)));
}

TEST(PackageWriter, ProductIdentifierOnlyInApplicationPackages) {
  test::PackageSpec s = bareSpec();
  s.type = KVOProgSign::PKKVO_TYPE_KEY;
  const Bytes inner = test::writePackage(s).file;
  // The spec still holds the identifier A0 to AF, so the 16 zero bytes show that the writer left
  // it out for this type.
  EXPECT_EQ(Bytes(inner.begin() + 88, inner.begin() + 104), Bytes(16, 0));
  expectOutcome(decode(inner), "");
}

TEST(PackageWriter, AesCounterModeKnownAnswers) {
  std::array<std::uint8_t, 32> key{};
  const Bytes k = test::fromHex("603DEB1015CA71BE2B73AEF0857D77811F352C073B6108D72D9810A30914DFF4");
  std::copy(k.begin(), k.end(), key.begin());
  std::array<std::uint8_t, 16> ctr{};
  const Bytes c = test::fromHex("F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF");
  std::copy(c.begin(), c.end(), ctr.begin());
  // Two blocks of the AES-256 CTR example of NIST SP 800-38A (F.5.5).
  EXPECT_EQ(test::aes256Ctr(key, ctr,
                            test::fromHex("6BC1BEE22E409F96E93D7E117393172A"
                                          "AE2D8A571E03AC9C9EB76FAC45AF8E51")),
            test::fromHex("601EC313775789A5B7A7F504BBF3D228F443E3CA4D62B59ACA84E990CACAF5C5"));
  // The counter wraps in its last 4 bytes without carrying into byte 11.
  const Bytes w = test::fromHex("000102030405060708090A0BFFFFFFFF");
  std::copy(w.begin(), w.end(), ctr.begin());
  // Encrypting zeros returns the key stream itself. The second block must use a counter ending in
  // 0B 00000000; a carry would make that 0C 00000000 and change the last 16 bytes.
  EXPECT_EQ(test::aes256Ctr(key, ctr, Bytes(32, 0)),
            test::fromHex("B042EA9662F5C34AE9298C1A41F8D212DDADC42AA61CC0629AB82C12C0F35FD5"));
}

}  // namespace
}  // namespace kvo

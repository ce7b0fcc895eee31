// Package writer for tests: builds Kavora firmware packages the way Kavora's package writer lays
// them out (payload with zero fill and optional LZ4 block, image header with its CRC, AES-CTR
// segment with its CRCs, optional AES-256-CTR encryption, envelope sections in the writer's order,
// MD5 last). Unlike the real writer it refuses nothing (image size, compression of key packages),
// and its lower steps and seal functions let a test damage one field and keep every checksum that
// covers it valid, so that a later check is the one that fails.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "programmer/sign.hpp"

namespace kvo::test {

using MutableBytes = std::span<std::uint8_t>;

// What the writer is told. The defaults give a valid plain application package for chip 13 of
// family 5 (EFR32MG24A020F1536IM40), wrapped in an envelope.
struct PackageSpec {
  Bytes image;                                // the source image, stored as the payload
  std::string source_path = "build/app.bin";  // directory and non-ASCII characters are dropped
  std::uint32_t base_addr = 0x08006000;
  std::uint64_t timestamp = 1700000000;
  std::uint8_t format_version = KVOProgSign::PKKVO_FORMAT_VERSION;
  std::uint8_t type = KVOProgSign::PKKVO_TYPE_APP;
  std::uint8_t obj = KVOProgSign::PKKVO_OBJ_FORMAT_BIN;
  std::uint32_t version_app = 0x01020304;
  std::uint8_t chip = 13;
  std::uint8_t family = 5;
  std::uint32_t se_version = 0x00020105;
  std::array<std::uint8_t, 16> product_id{};  // written into application packages only
  std::array<std::uint8_t, 32> aes_key{};
  std::array<std::uint8_t, 16> aes_counter{};
  bool envelope = true;
};

// One envelope section as written: its type and value.
struct EnvelopeSection {
  std::uint16_t type = 0;
  Bytes value;
};

// Where a section landed in the file (offsets from the file start).
struct SectionPlace {
  std::uint16_t type = 0;
  std::size_t head = 0;   // offset of its type field
  std::size_t value = 0;  // offset of its value
  std::size_t length = 0;
};

// Knobs of the envelope header: an unset field gets what the writer would put there.
struct EnvelopeKnobs {
  std::optional<std::uint16_t> header_length;  // where the sections start; 64
  std::optional<std::uint16_t> section_count;  // the number of sections given
  std::optional<std::uint32_t> inner_offset;   // right after the sections (and the gap)
  std::optional<std::uint32_t> file_length;    // the file's length
  std::size_t gap = 0;                         // zero bytes between the sections and the inner part
  bool seal = true;                            // compute the MD5 digest last
};

struct WrittenPackage {
  Bytes file;                    // the whole pkkvo file
  std::size_t inner_offset = 0;  // where the inner package starts (0 without envelope)
  Bytes plain_payload;           // payload before encryption, zero fill included
  Bytes lz4_block;               // the LZ4 block alone, when the LZ4 flag is set
  std::vector<SectionPlace> sections;

  MutableBytes inner() { return MutableBytes(file).subspan(inner_offset); }
};

// The whole package as the writer makes it.
WrittenPackage writePackage(const PackageSpec& spec);

// The writer's steps, for packages built part by part.
// Payload before encryption: the image (or LZ4 block header and block) with zero fill to 16.
Bytes makePayload(const PackageSpec& spec, Bytes* lz4_block = nullptr);
// Image header, AES-CTR segment and payload; the segment and payload encrypted under the PackageSpec's
// key and counter when its AES flag is set.
Bytes makeInnerPackage(const PackageSpec& spec, ByteView plain_payload);
// The sections in the writer's order: LZ4, AES_CRC, FW_CRC32, FILENAME, FILEMD5.
std::vector<EnvelopeSection> makeSections(const PackageSpec& spec, ByteView plain_payload,
                                          ByteView lz4_block);
// Envelope header and sections in front of inner; places, when given, receives the sections'.
Bytes makeEnvelope(const std::vector<EnvelopeSection>& sections, ByteView inner,
                   const EnvelopeKnobs& knobs = {}, std::vector<SectionPlace>* places = nullptr);

// Seals after a change: the envelope's MD5 digest over bytes 30 to the end of file.
void sealEnvelope(MutableBytes file);
// The header CRC of an inner package; with the segment (unencrypted packages) also the header
// CRC copy and the segment CRC.
void sealInnerPackage(MutableBytes inner, bool with_segment = true);

// AES-256 in counter mode whose counter is the last 4 bytes of the counter block, big-endian,
// wrapping without carry into byte 11. Encryption and decryption are the same.
Bytes aes256Ctr(const std::array<std::uint8_t, 32>& key,
                const std::array<std::uint8_t, 16>& counter, ByteView data);

// Little helpers the tests share with the writer.
std::uint32_t crc32Of(ByteView bytes);
Bytes md5Of(ByteView bytes);
void putLe(MutableBytes at, std::uint64_t value, std::size_t n);
// Bytes of a hexadecimal text; blanks are skipped.
Bytes fromHex(std::string_view hex);
// n bytes of a fixed pseudo-random pattern (an image that compresses a little).
Bytes patternImage(std::size_t n, std::uint32_t seed = 1);

}  // namespace kvo::test

/*
 * Builds update packages byte by byte for the tests, from an image and the settings in a
 * PackageSpec. writePackage leads the way: the image becomes a padded payload, compressed if
 * asked; the inner package puts header and segment in front of it, is sealed and then perhaps
 * encrypted; the envelope adds sections that describe the plain data. Checksums are written last,
 * over bytes already in place, so whoever changes a sealed buffer has to seal it again. Failures
 * of LZ4, MD5 and AES end in a std::runtime_error.
 */
#include "support/package_writer.hpp"

#include <lz4.h>
#include <lz4hc.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace kvo::test {

namespace {

using L = KVOProgSignLayout;

// Rounds up to whole blocks: with 16-byte blocks 17 becomes 32, while 16 and 0 stay as they are.
std::size_t padded(std::size_t n) {
  return (n + L::BLOCK_SIZE - 1) / L::BLOCK_SIZE * L::BLOCK_SIZE;
}

// Name without directory, characters outside ASCII dropped.
std::string asciiBaseName(const std::string& path) {
  // Both separators count, so "dir\fw.bin" gives "fw.bin" on any platform.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string out;
  for (char c : base) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative and pass the
    // test. A UTF-8 character beyond ASCII vanishes whole, since all its bytes are in that range.
    if (static_cast<unsigned char>(c) < 0x80) out += c;
  }
  return out;
}

Bytes lz4Compress(ByteView image) {
  // Sized for the worst case, so incompressible data still fits; the block is cut to its real
  // length afterwards.
  Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(image.size()))));
  // The writer compresses at the highest level, without dictionary.
  const int n = LZ4_compress_HC(
      reinterpret_cast<const char*>(image.data()), reinterpret_cast<char*>(block.data()),
      static_cast<int>(image.size()), static_cast<int>(block.size()), LZ4HC_CLEVEL_MAX);
  if (n <= 0) throw std::runtime_error("LZ4 compression failed");
  block.resize(static_cast<std::size_t>(n));
  return block;
}

Bytes le(std::uint64_t value, std::size_t n) {
  Bytes out(n);
  putLe(out, value, n);
  return out;
}

}  // namespace

std::uint32_t crc32Of(ByteView bytes) {
  // The inner call with Z_NULL returns zlib's starting value for the running CRC.
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), bytes.data(), bytes.size()));
}

Bytes md5Of(ByteView bytes) {
  // EVP_Digest may write up to EVP_MAX_MD_SIZE bytes; the buffer is then cut to the length it
  // reports, 16 for MD5.
  Bytes digest(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &n, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 failed");
  }
  digest.resize(n);
  return digest;
}

// Lowest byte first: 0x1800 in 2 bytes becomes 00 18. Higher bytes that do not fit in n are
// dropped. The caller provides room for n bytes, and n must not exceed 8, the width of value.
void putLe(MutableBytes at, std::uint64_t value, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Expects hex digits in either case, with spaces anywhere: "4b 56" gives 0x4B and 0x56. high holds
// the first digit of a pair, -1 meaning none yet, so a last digit without a partner adds nothing.
Bytes fromHex(std::string_view hex) {
  Bytes out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    const int digit = std::isdigit(static_cast<unsigned char>(c))
                          ? c - '0'
                          : std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | digit));
      high = -1;
    }
  }
  return out;
}

// The same n and seed give the same bytes each time, so a test can compare against an image it
// builds again.
Bytes patternImage(std::size_t n, std::uint32_t seed) {
  // 8-byte units drawn from a set of 32, like code built from a few instruction patterns: LZ4
  // finds matches, the bytes still vary.
  std::uint32_t x = seed * 2654435761U + 1;
  const auto next = [&x] { return x = x * 1103515245U + 12345U; };
  std::array<std::array<std::uint8_t, 8>, 32> units{};
  for (auto& unit : units) {
    // The top bits are used because the low bits of such a generator repeat after a short period.
    for (auto& b : unit) b = static_cast<std::uint8_t>(next() >> 24);
  }
  Bytes image(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const auto& unit = units[(next() >> 16) % units.size()];
    // The last unit is cut when n is no multiple of 8: for 500 bytes the one at 496 gives only 4.
    std::copy_n(unit.begin(), std::min<std::size_t>(8, n - i), image.begin() + i);
  }
  return image;
}

// The keystream is XORed onto the data, so the same call encrypts and decrypts, and the result is
// as long as the input.
Bytes aes256Ctr(const std::array<std::uint8_t, 32>& key,
                const std::array<std::uint8_t, 16>& counter, ByteView data) {
  // OpenSSL's CTR mode carries into all 16 bytes; this counter wraps in its last 4, so the
  // counter blocks are built here and encrypted in ECB mode for the keystream.
  const std::size_t blocks = (data.size() + L::BLOCK_SIZE - 1) / L::BLOCK_SIZE;
  Bytes stream(blocks * L::BLOCK_SIZE);
  // As a 32-bit unsigned value n wraps by itself: after a block ending in FF FF FF FF comes one
  // ending in 00 00 00 00, with the first 12 bytes unchanged.
  std::uint32_t n = readBe32(counter, 12);
  for (std::size_t b = 0; b < blocks; ++b, ++n) {
    std::uint8_t* block = stream.data() + b * L::BLOCK_SIZE;
    std::copy(counter.begin(), counter.begin() + 12, block);
    for (std::size_t i = 0; i < L::CNTR_SIZE; ++i) {
      // Highest byte first, matching the big-endian read above.
      block[12 + i] = static_cast<std::uint8_t>(n >> (8 * (L::CNTR_SIZE - 1 - i)));
    }
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  // Padding is off because the stream is whole blocks already; the output then has the same length
  // and can overwrite the input in place.
  const bool ok = ctx != nullptr &&
                  EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, stream.data(), &len, stream.data(),
                                    static_cast<int>(stream.size())) == 1;
  // Freed before the throw so that a failure leaks nothing; a null context is accepted.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("AES failed");
  Bytes out(data.begin(), data.end());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] ^= stream[i];
  return out;
}

// lz4_block, if given, receives the compressed block without header and padding, as makeSections
// needs it. It is left untouched when the image is not compressed.
Bytes makePayload(const PackageSpec& spec, Bytes* lz4_block) {
  Bytes payload;
  if (spec.obj & KVOProgSign::PKKVO_OBJ_FORMAT_LZ4) {
    Bytes block = lz4Compress(spec.image);
    payload.resize(L::LZ4_BLOCK_HEADER_SIZE);
    putLe(MutableBytes(payload).subspan(L::LZ4_BLOCK_COMPRESSED_LEN_OFFSET), block.size(), 4);
    putLe(MutableBytes(payload).subspan(L::LZ4_BLOCK_UNCOMPRESSED_LEN_OFFSET), spec.image.size(),
          4);
    putLe(MutableBytes(payload).subspan(L::LZ4_BLOCK_UNCOMPRESSED_CRC_OFFSET), crc32Of(spec.image),
          4);
    payload[L::LZ4_BLOCK_NEXT_OFFSET] = 0;
    payload.insert(payload.end(), block.begin(), block.end());
    if (lz4_block != nullptr) *lz4_block = std::move(block);
  } else {
    payload = spec.image;
  }
  // The padding comes after the lengths were stored, so the LZ4 header still tells where the block
  // really ends.
  payload.resize(padded(payload.size()), 0);
  return payload;
}

Bytes makeInnerPackage(const PackageSpec& spec, ByteView plain_payload) {
  Bytes inner(L::PKKVO_PAYLOAD_OFFSET, 0);
  MutableBytes out(inner);
  putLe(out.subspan(L::PKKVO_HEADER_BASE_ADDR_OFFSET), spec.base_addr, 4);
  putLe(out.subspan(L::PKKVO_HEADER_SIZE_OFFSET), plain_payload.size(), 4);
  putLe(out.subspan(L::PKKVO_HEADER_TIMESTAMP_OFFSET), spec.timestamp, 8);
  // A longer name is cut to the field's limit; what a shorter one leaves free stays zero from the
  // initial fill.
  const std::string name = asciiBaseName(spec.source_path).substr(0, L::PROGRAMMER_MAX_FNAME);
  std::copy(name.begin(), name.end(), inner.begin() + L::PKKVO_HEADER_FILENAME_OFFSET);
  inner[L::PKKVO_HEADER_FORMAT_VERSION_OFFSET] = spec.format_version;
  inner[L::PKKVO_HEADER_TYPE_OFFSET] = spec.type;
  inner[L::PKKVO_HEADER_OBJ_OFFSET] = spec.obj;
  putLe(out.subspan(L::PKKVO_HEADER_VERSION_APP_OFFSET), spec.version_app, 4);
  inner[L::PKKVO_HEADER_CHIP_OFFSET] = spec.chip;
  inner[L::PKKVO_HEADER_FAMILY_OFFSET] = spec.family;
  putLe(out.subspan(L::PKKVO_HEADER_SE_VERSION_OFFSET), spec.se_version, 4);
  if (spec.type == KVOProgSign::PKKVO_TYPE_APP) {
    std::copy(spec.product_id.begin(), spec.product_id.end(),
              inner.begin() + L::PKKVO_SEGMENT_PRODUCT_ID_OFFSET);
  }
  inner.insert(inner.end(), plain_payload.begin(), plain_payload.end());
  // Sealed once the payload is attached, because the segment CRC runs to the end of the buffer,
  // and before encryption, so the CRCs describe the plain bytes.
  sealInnerPackage(inner, true);
  if (spec.obj & KVOProgSign::PKKVO_OBJ_FORMAT_AES_CTR) {
    // Encryption starts at the segment, so the header in front stays readable.
    const Bytes secret =
        aes256Ctr(spec.aes_key, spec.aes_counter, ByteView(inner).subspan(L::PKKVO_SEGMENT_OFFSET));
    std::copy(secret.begin(), secret.end(), inner.begin() + L::PKKVO_SEGMENT_OFFSET);
  }
  return inner;
}

std::vector<EnvelopeSection> makeSections(const PackageSpec& spec, ByteView plain_payload,
                                          ByteView lz4_block) {
  std::vector<EnvelopeSection> sections;
  if (spec.obj & KVOProgSign::PKKVO_OBJ_FORMAT_LZ4) {
    // The LZ4 section is four 4-byte numbers: compressed length, original length, CRC of the
    // block, CRC of the image.
    Bytes value = le(lz4_block.size(), 4);
    for (std::uint64_t v : {std::uint64_t{spec.image.size()}, std::uint64_t{crc32Of(lz4_block)},
                            std::uint64_t{crc32Of(spec.image)}}) {
      const Bytes part = le(v, 4);
      value.insert(value.end(), part.begin(), part.end());
    }
    sections.push_back({static_cast<std::uint16_t>(L::PKKVO_SIGNATURE_SECTION_TYPE_LZ4), value});
  }
  if (spec.obj & KVOProgSign::PKKVO_OBJ_FORMAT_AES_CTR) {
    // Only the CRC of key followed by counter goes into the section, not the key itself.
    Bytes keyed(spec.aes_key.begin(), spec.aes_key.end());
    keyed.insert(keyed.end(), spec.aes_counter.begin(), spec.aes_counter.end());
    sections.push_back({static_cast<std::uint16_t>(L::PKKVO_SIGNATURE_SECTION_TYPE_AES_CRC),
                        le(crc32Of(keyed), 4)});
  }
  sections.push_back({static_cast<std::uint16_t>(L::PKKVO_SIGNATURE_SECTION_TYPE_FW_CRC32),
                      le(crc32Of(plain_payload), 4)});
  // The full name, where the inner header holds one cut to its limit.
  const std::string name = asciiBaseName(spec.source_path);
  sections.push_back({static_cast<std::uint16_t>(L::PKKVO_SIGNATURE_SECTION_TYPE_FILENAME),
                      Bytes(name.begin(), name.end())});
  sections.push_back(
      {static_cast<std::uint16_t>(L::PKKVO_SIGNATURE_SECTION_TYPE_FILEMD5), md5Of(spec.image)});
  return sections;
}

Bytes makeEnvelope(const std::vector<EnvelopeSection>& sections, ByteView inner,
                   const EnvelopeKnobs& knobs, std::vector<SectionPlace>* places) {
  Bytes file(L::PKKVO_SIGNATURE_LEGHT, 0);
  std::copy(L::PKKVO_SIGNATURE_START.begin(), L::PKKVO_SIGNATURE_START.end(), file.begin());
  // A knob replaces only the stored number here; the bytes are still laid out from the real
  // sections and inner package.
  putLe(MutableBytes(file).subspan(L::PKKVO_SIGNATURE_LENGHT_OFFSET),
        knobs.header_length.value_or(L::PKKVO_SIGNATURE_LENGHT), 2);
  putLe(MutableBytes(file).subspan(L::PKKVO_SIGNATURE_SECTION_COUNT_OFFSET),
        knobs.section_count.value_or(static_cast<std::uint16_t>(sections.size())), 2);
  for (const EnvelopeSection& section : sections) {
    // Kept as an offset, since growing the file may move its storage.
    const std::size_t head = file.size();
    file.resize(head + L::PKKVO_SIGNATURE_SECTION_SIZE);
    putLe(MutableBytes(file).subspan(head), section.type, 2);
    putLe(MutableBytes(file).subspan(head + 2), section.value.size(), 4);
    file.insert(file.end(), section.value.begin(), section.value.end());
    if (places != nullptr) {
      places->push_back(
          {section.type, head, head + L::PKKVO_SIGNATURE_SECTION_SIZE, section.value.size()});
    }
  }
  file.resize(file.size() + knobs.gap, 0);
  // Taken after the gap was added, so the stored offset points past it to the inner package.
  putLe(MutableBytes(file).subspan(L::PKKVO_SIGNATURE_SECTION_OFFSET_PKKVO_OFFSET),
        knobs.inner_offset.value_or(static_cast<std::uint32_t>(file.size())), 4);
  file.insert(file.end(), inner.begin(), inner.end());
  putLe(MutableBytes(file).subspan(L::PKKVO_SIGNATURE_FILE_LEGHT_OFFSET),
        knobs.file_length.value_or(static_cast<std::uint32_t>(file.size())), 4);
  // Last of all, so the digest covers the lengths and offsets as written, overridden ones
  // included.
  if (knobs.seal) sealEnvelope(file);
  return file;
}

void sealEnvelope(MutableBytes file) {
  const Bytes digest = md5Of(ByteView(file).subspan(L::PKKVO_SIGNATURE_LENGHT_OFFSET));
  std::copy(digest.begin(), digest.end(), file.begin() + L::PKKVO_SIGNATURE_MD5_OFFSET);
}

// The header CRC skips its own field at the front and is stored twice, in the header and in the
// segment. The segment CRC covers that second copy and so must be computed after it. Pass false
// when the buffer has no segment.
void sealInnerPackage(MutableBytes inner, bool with_segment) {
  const std::uint32_t header_crc = crc32Of(ByteView(inner).subspan(
      L::PKKVO_HEADER_CRC_SIZE, L::PKKVO_HEADER_SIZE - L::PKKVO_HEADER_CRC_SIZE));
  putLe(inner.subspan(L::PKKVO_HEADER_CRC_OFFSET), header_crc, 4);
  if (!with_segment) return;
  putLe(inner.subspan(L::PKKVO_SEGMENT_HEADER_CRC_OFFSET), header_crc, 4);
  putLe(inner.subspan(L::PKKVO_SEGMENT_CRC_OFFSET),
        crc32Of(ByteView(inner).subspan(L::PKKVO_SEGMENT_HEADER_CRC_OFFSET)), 4);
}

WrittenPackage writePackage(const PackageSpec& spec) {
  WrittenPackage out;
  out.plain_payload = makePayload(spec, &out.lz4_block);
  Bytes inner = makeInnerPackage(spec, out.plain_payload);
  // Without an envelope the file is the inner package alone, and sections and inner_offset keep
  // their defaults.
  if (!spec.envelope) {
    out.file = std::move(inner);
    return out;
  }
  out.file =
      makeEnvelope(makeSections(spec, out.plain_payload, out.lz4_block), inner, {}, &out.sections);
  // Counted back from the end, where the inner package sits: a file of 500 bytes with 400 inner
  // ones gives 100.
  out.inner_offset = out.file.size() - inner.size();
  return out;
}

}  // namespace kvo::test

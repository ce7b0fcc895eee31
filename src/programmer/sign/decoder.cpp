/*
 * Takes a firmware package apart in two stages and checks it on the way. The envelope stage judges
 * the MD5, walks the sections into pkkvo_ext and finds where the inner package starts; input
 * without an envelope passes through whole. The inner stage then checks the header CRC, reads the
 * header fields into pkkvo_dict and, for an unencrypted payload, checks the segment CRCs. Every
 * length and offset is compared with the input size before it is used to cut a view. Results hold
 * views into the input, and a failure is a fresh result carrying a text from lang.
 */
#include <algorithm>
#include <array>

#include <zlib.h>

#include "common/kvo_platform.hpp"
#include "programmer/sign.hpp"

namespace kvo {

namespace {

using L = KVOProgSignLayout;

// Bytes above 127 dropped and every NUL removed, wherever it stands.
std::string asciiText(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    // For example the bytes 41 00 C3 42 (hex) give "AB": the scan does not end at the NUL, so text
    // after it is kept.
    if (b != 0 && b < 0x80) text += static_cast<char>(b);
  }
  return text;
}

// ISO-HDLC CRC-32 in one pass; crc32_z takes lengths beyond 4 GiB. zlib on every system: its
// CRC runs several bytes a step, about three times as fast as Boost.CRC's table of one byte.
std::uint32_t crc32Of(ByteView bytes) {
  // The inner call with a null pointer returns zlib's start value, which the outer call carries
  // over the bytes.
  return static_cast<std::uint32_t>(crc32_z(crc32_z(0L, Z_NULL, 0), bytes.data(), bytes.size()));
}

// A digest that cannot be computed (MD5 refused by the crypto library) counts as a mismatch.
bool md5Matches(ByteView covered, ByteView expected) {
  const auto digest = platform::md5(covered);
  // The sizes are compared first because std::equal is given no end for the digest and would
  // otherwise read past it.
  return digest && expected.size() == digest->size() && std::equal(expected.begin(), expected.end(), digest->begin());
}

// The envelope's digest verdict, for input that begins with the signature and reaches past the
// digest field; nothing for any other.
std::optional<bool> envelopeDigestMatches(ByteView data) {
  if (!KVOProgSignDecoder::hasEnvelopeSignature(data) || data.size() <= L::PKKVO_SIGNATURE_LENGHT_OFFSET) {
    return std::nullopt;
  }
  // The digest covers everything from the length field to the end of the input, inner package
  // included, so a change to any of those bytes makes the verdict false.
  return md5Matches(data.subspan(L::PKKVO_SIGNATURE_LENGHT_OFFSET),
                    data.subspan(L::PKKVO_SIGNATURE_MD5_OFFSET, L::PKKVO_SIGNATURE_MD5_SIZE));
}

// Starts from an empty result, so no half-filled fields reach the caller. The envelope verdict is
// empty too, and callers that know it must set it again.
KVODecoderResult failure(const std::string& text) {
  KVODecoderResult result;
  result.error = KVOProgSignDecoder::ERROR_INVALID;
  result.error_str = text;
  return result;
}

void storeSection(KVOPkkvoExt& ext, std::uint64_t type, ByteView value) {
  const auto u32 = [value](std::size_t offset) {
    return static_cast<std::uint32_t>(readLe(value, offset, 4));
  };
  switch (type) {
    case L::PKKVO_SIGNATURE_SECTION_TYPE_FILENAME:
      ext.filename_full_original = asciiText(value);
      break;
    case L::PKKVO_SIGNATURE_SECTION_TYPE_FILEMD5:
      // Copied into the record, so unlike pkkvo_data these bytes do not depend on the input
      // staying alive.
      ext.filemd5_full_original = Bytes(value.begin(), value.end());
      break;
    case L::PKKVO_SIGNATURE_SECTION_TYPE_AES_CRC:
      ext.aes_key_crcr32 = u32(0);
      break;
    case L::PKKVO_SIGNATURE_SECTION_TYPE_FW_CRC32:
      ext.fw_crc32 = u32(0);
      break;
    case L::PKKVO_SIGNATURE_SECTION_TYPE_LZ4:
      ext.lz4_struct = KVOPkkvoLz4Struct{u32(0), u32(4), u32(8), u32(12)};
      break;
    default:
      break;  // unknown sections are skipped by their length
  }
}

// " BIN AES" -> "BIN|AES"; no named flag -> "N/A".
std::string objName(int obj) {
  const std::optional<std::string> names = KVOProgSign::obj_parse_int_to_str(obj);
  if (!names) return "N/A";
  const std::size_t first = names->find_first_not_of(' ');
  if (first == std::string::npos) return "N/A";
  // For " BIN AES" first is 1 and the last non-blank is at 7, so 7 characters are taken; the outer
  // blanks have to go before the rest turn into "|".
  std::string text = names->substr(first, names->find_last_not_of(' ') - first + 1);
  std::replace(text.begin(), text.end(), ' ', '|');
  return text;
}

}  // namespace

bool KVOProgSignDecoder::hasEnvelopeSignature(ByteView data) {
  const auto& signature = L::PKKVO_SIGNATURE_START;
  return data.size() >= signature.size() && std::equal(signature.begin(), signature.end(), data.begin());
}

bool KVOProgSignDecoder::looksLikePackage(ByteView data) {
  if (hasEnvelopeSignature(data)) return true;
  // Must come before the header is cut out below, since data may be of any length.
  if (data.size() < L::PKKVO_HEADER_SIZE) return false;
  const ByteView covered = data.subspan(L::PKKVO_HEADER_CRC_SIZE, L::PKKVO_HEADER_SIZE - L::PKKVO_HEADER_CRC_SIZE);
  return crc32Of(covered) == static_cast<std::uint32_t>(readLe(data, L::PKKVO_HEADER_CRC_OFFSET, 4));
}

KVODecoderResult KVOProgSignDecoder::decoder(ByteView data, const KVOProgMessageLanguage& lang) {
  KVODecoderResult outer = _decoder_pkkvo_ext(data, lang);
  if (outer.error != ERROR_OK) return outer;
  KVODecoderResult inner = _decoder_pkkvo(outer.pkkvo_data, lang);
  // The inner stage sees only the inner package and knows no verdict, so it is copied before the
  // error test to reach the caller on failure too.
  inner.envelope_md5_ok = outer.envelope_md5_ok;
  if (inner.error != ERROR_OK) return inner;
  inner.pkkvo_data = outer.pkkvo_data;
  inner.pkkvo_ext = std::move(outer.pkkvo_ext);
  return inner;
}

KVODecoderResult KVOProgSignDecoder::_decoder_pkkvo_ext(ByteView data,
                                                        const KVOProgMessageLanguage& lang) {
  KVODecoderResult result;
  // The digest is judged once, here, for every input that has one; the caller reads the verdict
  // even from a failure.
  result.envelope_md5_ok = envelopeDigestMatches(data);
  // failure() returns a fresh result without the verdict, so every refusal in this stage goes
  // through here to put it back.
  const auto refuse = [md5 = result.envelope_md5_ok](const std::string& text) {
    KVODecoderResult failed = failure(text);
    failed.envelope_md5_ok = md5;
    return failed;
  };
  if (data.size() < L::PKKVO_SIGNATURE_LEGHT || !hasEnvelopeSignature(data)) {
    result.pkkvo_data = data;  // a bare inner package
    return result;
  }
  // Reading the optional relies on PKKVO_SIGNATURE_LEGHT being greater than
  // PKKVO_SIGNATURE_LENGHT_OFFSET, which together with the signature match means a verdict exists.
  if (!*result.envelope_md5_ok) return refuse(lang.STRING_ERROR_DECODE_CRC);
  // The fields are at most 4 bytes wide, so every sum below stays far from 64-bit overflow.
  const std::uint64_t header_length =
      readLe(data, L::PKKVO_SIGNATURE_LENGHT_OFFSET, L::PKKVO_SIGNATURE_LENGHT_SIZE);
  const std::uint64_t section_count =
      readLe(data, L::PKKVO_SIGNATURE_SECTION_COUNT_OFFSET, L::PKKVO_SIGNATURE_SECTION_COUNT_SIZE);
  const std::uint64_t inner_offset = readLe(data, L::PKKVO_SIGNATURE_SECTION_OFFSET_PKKVO_OFFSET,
                                            L::PKKVO_SIGNATURE_SECTION_OFFSET_PKKVO_SIZE);
  const std::uint64_t file_length =
      readLe(data, L::PKKVO_SIGNATURE_FILE_LEGHT_OFFSET, L::PKKVO_SIGNATURE_FILE_LEGHT_SIZE);

  // The stored length must equal the input exactly, so cut-off files and files with extra bytes
  // are both refused. The second test leaves at least one byte for the inner package.
  if (file_length != data.size() || inner_offset >= file_length) {
    return refuse(lang.STRING_ERROR_DECODE_DATA);
  }
  // With sections, at least one section header must fit before the inner package; with none, the
  // inner package must follow the envelope header directly.
  const bool sections_fit = section_count > 0
                                ? header_length + L::PKKVO_SIGNATURE_SECTION_SIZE <= inner_offset
                                : header_length == inner_offset;
  if (!sections_fit) return refuse(lang.STRING_ERROR_DECODE_DATA);

  // From here on every section lies below inner_offset, which lies inside data.
  std::uint64_t pos = header_length;
  for (std::uint64_t i = 0; i < section_count; ++i) {
    // Repeated for each section, because the values before it may have used up the room that the
    // first test found.
    if (pos + L::PKKVO_SIGNATURE_SECTION_SIZE > inner_offset) {
      return refuse(lang.STRING_ERROR_DECODE_DATA);
    }
    const std::uint64_t type = readLe(data, pos + L::PKKVO_SIGNATURE_SECTION_FIELD_TYPE_OFFSET,
                                      L::PKKVO_SIGNATURE_SECTION_FIELD_TYPE_SIZE);
    const std::uint64_t length = readLe(data, pos + L::PKKVO_SIGNATURE_SECTION_FIELD_LENGHT_OFFSET,
                                        L::PKKVO_SIGNATURE_SECTION_FIELD_LENGHT_SIZE);
    pos += L::PKKVO_SIGNATURE_SECTION_SIZE;
    // A value may end exactly at inner_offset but not beyond it, so no section can reach into the
    // inner package.
    if (pos + length > inner_offset) return refuse(lang.STRING_ERROR_DECODE_DATA);
    storeSection(result.pkkvo_ext, type, data.subspan(pos, length));
    pos += length;
  }
  result.pkkvo_data = data.subspan(inner_offset);
  return result;
}

KVODecoderResult KVOProgSignDecoder::_decoder_pkkvo(ByteView data,
                                                    const KVOProgMessageLanguage& lang) {
  // The fixed offsets read below count on this minimum size.
  if (data.size() < L::PKKVO_MIN_SIZE) return failure(lang.STRING_ERROR_DECODE_SMALL);

  const auto u32 = [data](std::size_t offset) {
    return static_cast<std::uint32_t>(readLe(data, offset, 4));
  };
  const std::uint32_t header_crc = u32(L::PKKVO_HEADER_CRC_OFFSET);
  const ByteView header_covered =
      data.subspan(L::PKKVO_HEADER_CRC_SIZE, L::PKKVO_HEADER_SIZE - L::PKKVO_HEADER_CRC_SIZE);
  if (crc32Of(header_covered) != header_crc) return failure(lang.STRING_ERROR_DECODE_CRC);

  KVODecoderResult result;
  KVOPkkvoDict& dict = result.pkkvo_dict;
  dict.version_app = u32(L::PKKVO_HEADER_VERSION_APP_OFFSET);
  dict.se_version = u32(L::PKKVO_HEADER_SE_VERSION_OFFSET);
  dict.base_addr = u32(L::PKKVO_HEADER_BASE_ADDR_OFFSET);
  dict.size = u32(L::PKKVO_HEADER_SIZE_OFFSET);
  dict.timestamp = readLe(data, L::PKKVO_HEADER_TIMESTAMP_OFFSET, L::PKKVO_HEADER_TIMESTAMP_SIZE);
  dict.filename =
      asciiText(data.subspan(L::PKKVO_HEADER_FILENAME_OFFSET, L::PKKVO_HEADER_FILENAME_SIZE));
  dict.type = data[L::PKKVO_HEADER_TYPE_OFFSET];
  dict.type_name = KVOProgSign::typeName(dict.type);
  dict.obj = data[L::PKKVO_HEADER_OBJ_OFFSET];
  dict.obj_name = objName(dict.obj);

  const auto [chip, family] = KVOProgSign::old_chip_family(data[L::PKKVO_HEADER_CHIP_OFFSET],
                                                           data[L::PKKVO_HEADER_FAMILY_OFFSET]);
  // The header bytes are translated first, and an unknown chip or family refuses the package even
  // though its header CRC is right.
  if (chip == KVOProgSign::CHIP_UNKNOWN || family == KVOProgSign::FAMILY_UNKNOWN) {
    return failure(lang.STRING_ERROR_CHIP_DECODE_INT);
  }
  dict.chip = chip;
  dict.family = family;
  // A number that passes the translation but has no name is kept and shown under the unknown name
  // instead of failing.
  dict.family_name =
      KVOProgSign::familyName(family).value_or(std::string(KVOProgSign::PKKVO_UNKNOWN_NAME));
  dict.chip_name =
      KVOProgSign::chipName(family, chip).value_or(std::string(KVOProgSign::PKKVO_UNKNOWN_NAME));
  dict.bin_data = data.subspan(L::PKKVO_PAYLOAD_OFFSET);

  // An encrypted segment can be checked only with the key, which this program never holds.
  if ((dict.obj & KVOProgSign::PKKVO_OBJ_FORMAT_AES_CTR) == 0) {
    // The segment repeats the header's CRC, which ties it to this header: a valid segment joined
    // to another header is refused here.
    if (u32(L::PKKVO_SEGMENT_HEADER_CRC_OFFSET) != header_crc) {
      return failure(lang.STRING_ERROR_DECODE_CRC);
    }
    // Covers the repeated header CRC and everything after it to the end of the data, so the
    // payload is checked as stored, before any decompression.
    const ByteView segment_covered = data.subspan(L::PKKVO_SEGMENT_HEADER_CRC_OFFSET);
    if (crc32Of(segment_covered) != u32(L::PKKVO_SEGMENT_CRC_OFFSET)) {
      return failure(lang.STRING_ERROR_DECODE_CRC);
    }
  }
  return result;
}

}  // namespace kvo

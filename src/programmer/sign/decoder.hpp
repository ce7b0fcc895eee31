// The package decoder of KVOProgSign (programmer/sign.hpp), which inherits these operations: it
// checks a Kavora firmware package as far as possible without a key, names the image header's
// fields and hands back the inner package. It never decrypts or decompresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/kvo_aux.hpp"
#include "programmer/message.hpp"

namespace kvo {

// Values of the envelope's LZ4 section.
struct KVOPkkvoLz4Struct {
  std::uint32_t compressed_len = 0;
  std::uint32_t uncompressed_len = 0;
  std::uint32_t compressed_crc32 = 0;
  std::uint32_t uncompressed_crc32 = 0;
  bool operator==(const KVOPkkvoLz4Struct&) const = default;
};

// Envelope record: one member per section type the envelope holds (the later of two sections of
// one type wins); all absent for a file without envelope. The checksums are reported as found,
// never compared with the inner package.
struct KVOPkkvoExt {
  std::optional<std::string> filename_full_original;  // ASCII, bytes above 127 and NULs removed
  std::optional<Bytes> filemd5_full_original;
  std::optional<std::uint32_t> aes_key_crcr32;
  std::optional<std::uint32_t> fw_crc32;
  std::optional<KVOPkkvoLz4Struct> lz4_struct;

  bool empty() const {
    return !filename_full_original && !filemd5_full_original && !aes_key_crcr32 && !fw_crc32 &&
           !lz4_struct;
  }
  bool operator==(const KVOPkkvoExt&) const = default;
};

// Field record: the image header's fields with their names.
struct KVOPkkvoDict {
  std::uint32_t version_app = 0;
  std::uint32_t se_version = 0;
  std::uint32_t base_addr = 0;
  std::uint32_t size = 0;       // as stored, not compared with the payload
  std::uint64_t timestamp = 0;  // seconds since 1970-01-01 00:00 UTC
  std::string filename;         // ASCII, bytes above 127 and every NUL removed
  int type = 0;
  std::string type_name;  // "UNKNOWN" for a type without a name
  int obj = 0;
  std::string obj_name;     // set flag names joined by "|" ("BIN|AES"); "N/A" when none is named
  int chip = 0;             // after the old-numbering translation
  int family = 0;           // after the old-numbering translation
  std::string family_name;  // "UNKNOWN" when the family is not in the table
  std::string chip_name;    // "UNKNOWN" when the family or the chip is not in the table
  ByteView bin_data;  // payload as stored (still encrypted / compressed); a view into the input
};

// Decoder result. On failure only error, error_str and envelope_md5_ok have meaning. The byte members are views
// into the decoder's input: the caller keeps the input alive while it uses them, and copies them
// if it needs them longer.
struct KVODecoderResult {
  int error = 0;          // ERROR_OK or ERROR_INVALID
  std::string error_str;  // empty on success; the catalogue text of the failed check otherwise
  ByteView pkkvo_data;    // the inner package: from the envelope's inner offset, or all the input
  // Whether the envelope's MD5 matches the bytes it covers, on success and failure alike; set for
  // input that begins with the envelope's signature and reaches past the digest field, absent for
  // any other (a bare inner package, a raw image).
  std::optional<bool> envelope_md5_ok;
  KVOPkkvoExt pkkvo_ext;
  KVOPkkvoDict pkkvo_dict;
};

struct KVOProgSignDecoder {
  static constexpr int ERROR_OK = 0;
  static constexpr int ERROR_INVALID = 1;

  // Whole decoder: envelope stage, then inner stage on the inner package it found. Any byte
  // sequence, the empty one included, gives a result; nothing is read outside data. The first
  // failed check decides the failure text, taken from lang.
  static KVODecoderResult decoder(ByteView data, const KVOProgMessageLanguage& lang);
  // The same, catalogue first (the order the upgrade flow uses).
  static KVODecoderResult decoder(const KVOProgMessageLanguage& lang, ByteView data) {
    return decoder(data, lang);
  }
  // Envelope stage: fills error, error_str, pkkvo_data and pkkvo_ext. Input without an envelope
  // (shorter than the envelope header or another signature) is a bare inner package.
  static KVODecoderResult _decoder_pkkvo_ext(ByteView data, const KVOProgMessageLanguage& lang);
  // True when data begins with the envelope's signature (whatever follows it).
  static bool hasEnvelopeSignature(ByteView data);
  // True when data begins like a package: the envelope's signature, or a bare inner package's
  // header whose CRC is right. Says nothing of the rest: the decoder judges that.
  static bool looksLikePackage(ByteView data);
  // Inner stage on an inner package: fills error, error_str and pkkvo_dict. The segment CRCs are
  // verified only when the payload is not encrypted.
  static KVODecoderResult _decoder_pkkvo(ByteView data, const KVOProgMessageLanguage& lang);
};

}  // namespace kvo

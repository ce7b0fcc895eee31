// Package decoder on arbitrary bytes: every input yields a result without reading outside it, and
// a success holds views that run to the end of the input. The checksums stop random bytes early,
// so each input is also decoded once more with its header CRC and envelope digest made right,
// which takes the fuzzer on to the section walk and the field naming.

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "programmer/sign.hpp"

namespace {

using kvo::KVOProgSign;

void check(bool condition) {
  if (!condition) std::abort();
}

void decodeAndCheck(kvo::ByteView input) {
  static const kvo::KVOProgMessageLanguage lang;
  const kvo::KVODecoderResult result = KVOProgSign::decoder(input, lang);
  if (result.error != KVOProgSign::ERROR_OK) {
    check(result.error == KVOProgSign::ERROR_INVALID && !result.error_str.empty());
    return;
  }
  const auto runsToEnd = [input](kvo::ByteView view) {
    return view.data() >= input.data() && view.data() + view.size() == input.data() + input.size();
  };
  check(result.error_str.empty() && runsToEnd(result.pkkvo_data) &&
        runsToEnd(result.pkkvo_dict.bin_data) &&
        result.pkkvo_data.size() >= KVOProgSign::PKKVO_MIN_SIZE);
}

void putLe32(kvo::Bytes& bytes, std::size_t offset, std::uint32_t value) {
  for (std::size_t i = 0; i < 4; ++i)
    bytes[offset + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The header CRC of an inner package at offset, when it has a whole header.
void sealHeader(kvo::Bytes& bytes, std::size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < KVOProgSign::PKKVO_HEADER_SIZE) return;
  putLe32(bytes, offset,
          static_cast<std::uint32_t>(
              crc32_z(0, bytes.data() + offset + 4, KVOProgSign::PKKVO_HEADER_SIZE - 4)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const kvo::ByteView input(data, size);
  decodeAndCheck(input);

  kvo::Bytes sealed(input.begin(), input.end());
  const auto& signature = KVOProgSign::PKKVO_SIGNATURE_START;
  if (size >= KVOProgSign::PKKVO_SIGNATURE_LEGHT &&
      std::equal(signature.begin(), signature.end(), sealed.begin())) {
    sealHeader(sealed, kvo::readLe32(input, 34));
    unsigned int n = 0;
    EVP_Digest(sealed.data() + 30, sealed.size() - 30, sealed.data() + 14, &n, EVP_md5(), nullptr);
  } else {
    sealHeader(sealed, 0);
  }
  decodeAndCheck(sealed);
  return 0;
}

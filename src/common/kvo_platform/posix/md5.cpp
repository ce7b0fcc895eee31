// MD5 through OpenSSL's digest interface.
#include <openssl/evp.h>

#include <algorithm>

#include "common/kvo_platform.hpp"

namespace kvo::platform {

// Hashes in one call; nullopt means OpenSSL failed, as it can where MD5 is disabled.
std::optional<std::array<std::uint8_t, 16>> md5(std::span<const std::uint8_t> data) {
  // EVP_Digest is given no buffer size, so the array has room for the largest digest.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_md5(), nullptr) != 1 || length != 16) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> result{};
  std::copy_n(digest.begin(), 16, result.begin());
  return result;
}

}  // namespace kvo::platform

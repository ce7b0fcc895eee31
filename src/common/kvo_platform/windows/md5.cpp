// MD5 through Windows' own crypto library (CNG).
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

struct Algorithm {
  BCRYPT_ALG_HANDLE handle = nullptr;
  ~Algorithm() {
    if (handle) ::BCryptCloseAlgorithmProvider(handle, 0);
  }
};

struct Hash {
  BCRYPT_HASH_HANDLE handle = nullptr;
  ~Hash() {
    if (handle) ::BCryptDestroyHash(handle);
  }
};

}  // namespace

std::optional<std::array<std::uint8_t, 16>> md5(std::span<const std::uint8_t> data) {
  Algorithm algorithm;
  // A system configured for FIPS-approved algorithms only refuses MD5 here.
  if (!succeeded(::BCryptOpenAlgorithmProvider(&algorithm.handle, BCRYPT_MD5_ALGORITHM, nullptr, 0))) {
    return std::nullopt;
  }
  Hash hash;
  // The object's memory is the library's own (pbHashObject null), Windows 7 and later.
  if (!succeeded(::BCryptCreateHash(algorithm.handle, &hash.handle, nullptr, 0, nullptr, 0, 0))) return std::nullopt;
  // The library takes a ULONG count: the data goes in pieces.
  for (std::size_t done = 0; done < data.size();) {
    const auto piece = static_cast<ULONG>(std::min<std::size_t>(data.size() - done, 1u << 30));
    if (!succeeded(::BCryptHashData(hash.handle, const_cast<PUCHAR>(data.data() + done), piece, 0))) {
      return std::nullopt;
    }
    done += piece;
  }
  std::array<std::uint8_t, 16> digest{};
  if (!succeeded(::BCryptFinishHash(hash.handle, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace kvo::platform

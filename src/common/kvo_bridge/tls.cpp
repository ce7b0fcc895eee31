// The TLS settings of this process and the fingerprint texts.
#include "common/kvo_bridge/tls.hpp"

#include <cctype>
#include <mutex>

#if KVO_HAVE_TLS
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace kvo::bridge {
namespace {

// Guards g_settings, which is reached only through the two functions below.
std::mutex g_settingsMutex;
BridgeTlsSettings g_settings;

constexpr std::string_view FINGERPRINT_PREFIX = "SHA256:";
constexpr std::size_t DIGEST_SIZE = 32;

}  // namespace

void setBridgeTlsSettings(BridgeTlsSettings settings) {
  std::lock_guard guard(g_settingsMutex);
  g_settings = std::move(settings);
}

// Returns a copy made under the lock, so a later setBridgeTlsSettings does not change settings a
// caller already holds.
BridgeTlsSettings bridgeTlsSettings() {
  std::lock_guard guard(g_settingsMutex);
  return g_settings;
}

// Two upper-case digits per byte with colons between: bytes 0x0A and 0xFF give "SHA256:0A:FF". The
// length is not checked here.
std::string fingerprintText(ByteView sha256) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string text(FINGERPRINT_PREFIX);
  for (std::size_t i = 0; i < sha256.size(); ++i) {
    if (i) text += ':';
    text += HEX[sha256[i] >> 4];
    text += HEX[sha256[i] & 0x0F];
  }
  return text;
}

bool isFingerprintText(std::string_view text) {
  if (!text.starts_with(FINGERPRINT_PREFIX)) return false;
  text.remove_prefix(FINGERPRINT_PREFIX.size());
  // 32 pairs of digits and the 31 colons between them make 95 characters, with a colon at each
  // index that leaves 2 when divided by 3. Lower-case digits are refused, matching what
  // fingerprintText writes.
  if (text.size() != DIGEST_SIZE * 3 - 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = i % 3 == 2 ? c == ':' : ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'));
    if (!ok) return false;
  }
  return true;
}

#if KVO_HAVE_TLS
// An empty text stands for failure, and isFingerprintText refuses it. The certificate is only read
// and stays the caller's to free.
std::string certificateFingerprint(x509_st* certificate) {
  if (!certificate) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &size) != 1 || size != DIGEST_SIZE) return {};
  return fingerprintText(ByteView(digest, size));
}

bool useBridgeSuites(ssl_ctx_st* context) {
  // Those of TLS 1.3 that OpenSSL offers by default, named so that no configuration adds CCM.
  static constexpr const char* BRIDGE_TLS13_SUITES =
      "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";
  const std::string tls12(BRIDGE_TLS12_SUITES);
  // TLS 1.3 suites need a call of their own because SSL_CTX_set_cipher_list covers only TLS 1.2
  // and below. The chain stops at the first failure and keeps what was already set, so a context
  // that got false is only partly configured.
  return SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) == 1 &&
         SSL_CTX_set_cipher_list(context, tls12.c_str()) == 1 &&
         SSL_CTX_set_ciphersuites(context, BRIDGE_TLS13_SUITES) == 1;
}
#endif

}  // namespace kvo::bridge

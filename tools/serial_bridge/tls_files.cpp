// The bridge's TLS: the self-signed pair it makes in its state dir, and the server context loaded
// from a certificate and key, with the certificate's fingerprint for the log.
#include <filesystem>
#include <memory>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "bridge_server.hpp"
#include "common/kvo_aux.hpp"
#include "common/kvo_platform.hpp"
#include "common/kvo_bridge/tls.hpp"

namespace kvo::bridge {
namespace {

namespace ssl = boost::asio::ssl;

constexpr long VALID_SECONDS = 10L * 365 * 24 * 3600;  // 10 years

template <class T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Freer<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Freer<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// Whatever stands there, a dangling link included.
bool exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
}

// The PEM text a write into a memory BIO left there.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Writes text to a new file of exactly this mode, whole or not at all; false with the reason in why.
bool writeNewFile(const std::string& path, const std::string& text, std::uint32_t mode, std::string& why) {
  platform::PrivateFile how;
  how.mode = mode;  // the umask does not decide who reads the certificate
  how.replace = false;
  const auto written = platform::writePrivateFile(path, text, how);
  if (written.failed == platform::PrivateFileWrite::DONE) return true;
  why = (written.failed == platform::PrivateFileWrite::WRITE ? "cannot write " : "cannot make ") + path + ": " +
        platform::errorText(written.error);
  return false;
}

// The self-signed certificate of key for hostName; nothing when a step fails.
CertPtr selfSigned(EVP_PKEY* key, const std::string& hostName) {
  CertPtr cert(X509_new());
  BnPtr serial(BN_new());
  if (!cert || !serial || X509_set_version(cert.get(), 2) != 1) return nullptr;
  // A random serial number: a client that saw an earlier pair of the same name tells them apart.
  if (BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get()))) {
    return nullptr;
  }
  if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
      !X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALID_SECONDS) || X509_set_pubkey(cert.get(), key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  const auto* common = reinterpret_cast<const unsigned char*>(hostName.c_str());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, common, -1, -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return nullptr;
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::string names = "DNS:" + hostName + ",DNS:localhost,IP:127.0.0.1,IP:::1";
  for (const auto& [nid, value] : {std::pair<int, std::string>{NID_subject_alt_name, names},
                                   {NID_basic_constraints, "critical,CA:TRUE"},
                                   {NID_subject_key_identifier, "hash"}}) {
    ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
    if (!extension || X509_add_ext(cert.get(), extension.get(), -1) != 1) return nullptr;
  }
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

// A host name fit for the certificate's names: letters, digits, '-' and '.' only.
std::string certificateName(const std::string& hostName) {
  if (hostName.empty() || hostName.size() > 253) return "localhost";
  for (const char c : hostName) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return "localhost";
  }
  return hostName;
}

// The certificate (chain) in PEM: a regular file of at most 1 MiB, the bridge's user's or root's,
// that nobody else may change, opened where its name stands (a symbolic link is refused) and
// judged on the descriptor opened. Nothing, with one sentence in why, otherwise.
std::optional<std::string> readCertificate(const std::string& path, std::string& why) {
  constexpr std::uint64_t CERTIFICATE_MAX = 1 << 20;
  // Whoever may replace it can make the bridge offer another chain, or none.
  const platform::TrustRule rule{platform::TrustRule::REGULAR_FILE, platform::TrustRule::SELF_OR_ROOT, 0022, 0644,
                                 false};
  const auto opened = platform::openTrustedFile(path, rule, "the TLS certificate " + path);
  const std::string cannot = "cannot use the TLS certificate " + path + ": ";
  if (!opened.file) {
    why = opened.why.empty() ? cannot + platform::errorText(opened.error) : opened.why;
    return std::nullopt;
  }
  const std::string tooLarge = "the TLS certificate " + path + " is larger than 1 MiB";
  if (opened.file->size() > CERTIFICATE_MAX) {
    why = tooLarge;
    return std::nullopt;
  }
  std::string text;
  while (true) {
    char chunk[16384];
    const auto piece = opened.file->read(reinterpret_cast<std::uint8_t*>(chunk), sizeof chunk);
    if (piece.outcome == platform::InputFile::Piece::END) break;
    if (piece.outcome != platform::InputFile::Piece::DATA) {
      why = cannot + platform::errorText(piece.error);
      return std::nullopt;
    }
    text.append(chunk, piece.size);
    if (text.size() > CERTIFICATE_MAX) {
      why = tooLarge;
      return std::nullopt;
    }
  }
  return text;
}

}  // namespace

std::string stateCertPath(const std::string& stateDir) { return stateDir + "/tls-cert.pem"; }
std::string stateKeyPath(const std::string& stateDir) { return stateDir + "/tls-key.pem"; }

bool ensureSelfSignedPair(const std::string& dir, const std::string& hostName, std::string& why) {
  const std::string certPath = stateCertPath(dir), keyPath = stateKeyPath(dir);
  const bool haveCert = exists(certPath), haveKey = exists(keyPath);
  if (haveCert && haveKey) return true;
  if (haveCert != haveKey) {
    why = (haveCert ? certPath + " exists without " + keyPath : keyPath + " exists without " + certPath) +
          "; remove it to have a new pair made";
    return false;
  }
  KeyPtr key(EVP_EC_gen("P-256"));
  CertPtr cert = key ? selfSigned(key.get(), certificateName(hostName)) : nullptr;
  BioPtr keyPem(BIO_new(BIO_s_mem())), certPem(BIO_new(BIO_s_mem()));
  if (!cert || !keyPem || !certPem ||
      PEM_write_bio_PrivateKey(keyPem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
      PEM_write_bio_X509(certPem.get(), cert.get()) != 1) {
    why = "cannot make a TLS key and certificate";
    return false;
  }
  // The key first: a certificate never stands without its key.
  if (!writeNewFile(keyPath, bioText(keyPem.get()), 0600, why)) return false;
  if (!writeNewFile(certPath, bioText(certPem.get()), 0644, why)) {
    std::error_code ignored;
    std::filesystem::remove(keyPath, ignored);
    return false;
  }
  return true;
}

std::optional<ServerTls> loadServerTls(const std::string& certFile, const std::string& keyFile, std::string& why) {
  const auto chain = readCertificate(certFile, why);
  if (!chain) return std::nullopt;
  // The key as the access secret is held: the bridge's user's or root's, its group may read it.
  const auto key = readSecretFile(keyFile, platform::SecretAccess::GroupRead, platform::SecretOwner::SelfOrRoot);
  if (!key.text) {
    why = (key.missing ? "cannot use the TLS key " : "the TLS key ") + key.why;
    return std::nullopt;
  }
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                       ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  if (!bridge::useBridgeSuites(context->native_handle())) {
    why = "this OpenSSL refuses the TLS suites of bridge connections";
    return std::nullopt;
  }
  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(*chain), ec);
  if (ec) {
    why = "cannot use the TLS certificate " + certFile + ": " + ec.message();
    return std::nullopt;
  }
  context->use_private_key(boost::asio::buffer(*key.text), ssl::context::pem, ec);
  if (ec) {
    why = "cannot use the TLS key " + keyFile + ": " + ec.message();
    return std::nullopt;
  }
  if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
    why = "the TLS key " + keyFile + " does not belong to the certificate " + certFile;
    return std::nullopt;
  }
  const std::string fingerprint = bridge::certificateFingerprint(SSL_CTX_get0_certificate(context->native_handle()));
  if (fingerprint.empty()) {
    why = "cannot read the TLS certificate " + certFile;
    return std::nullopt;
  }
  return ServerTls{std::move(context), fingerprint};
}

}  // namespace kvo::bridge

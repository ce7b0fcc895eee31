// TLS on bridge connections, as the tool and the bridge share it: the settings the command line
// gives once (--strict-tls, --tls-ca), and the certificate fingerprint as both ends show it.
#pragma once

#include <string>
#include <string_view>

#include "common/kvo_aux/bytes.hpp"

#ifndef KVO_HAVE_TLS
#define KVO_HAVE_TLS 0
#endif

#if KVO_HAVE_TLS
struct x509_st;
struct ssl_ctx_st;
#endif

namespace kvo::bridge {

// Set by the command layer before any port is made; read by every connection attempt.
struct BridgeTlsSettings {
  bool strictTls = false;  // refuse a bridge whose certificate is neither pinned nor verified by tlsCaFile
  std::string tlsCaFile;   // not empty: verify the chain and the host name against this CA (PEM)
};
void setBridgeTlsSettings(BridgeTlsSettings settings);
BridgeTlsSettings bridgeTlsSettings();

// What a build without a TLS library says when a port name asks for TLS.
inline constexpr std::string_view NO_TLS_TEXT =
    "this build has no TLS; reach the bridge through an SSH tunnel (ssh -L 8765:127.0.0.1:8765 HOST) and name it "
    "DEVICE@127.0.0.1:8765";

// "SHA256:" and the digest as upper-case hexadecimal pairs joined by ':', the way
// `openssl x509 -noout -fingerprint -sha256` shows it after its "=".
std::string fingerprintText(ByteView sha256);
// True for exactly that form of a 32-byte digest.
bool isFingerprintText(std::string_view text);

#if KVO_HAVE_TLS
// The fingerprint of a certificate: the SHA-256 of its DER encoding; empty when it cannot be had.
std::string certificateFingerprint(x509_st* certificate);

// The TLS 1.2 suites both ends of a bridge connection accept, in OpenSSL's names: forward secret
// (ECDHE) and authenticated encryption (AES-GCM, ChaCha20-Poly1305) only, none with CBC.
inline constexpr std::string_view BRIDGE_TLS12_SUITES =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
// TLS 1.3 (whose suites are all of that kind), or TLS 1.2 with BRIDGE_TLS12_SUITES: set on a
// client's or a server's context. False when the library refuses a setting.
bool useBridgeSuites(ssl_ctx_st* context);
#endif

}  // namespace kvo::bridge

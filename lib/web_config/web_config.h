#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/error.h"

namespace web_config {

// Who must show a certificate, and whether it is checked, as the web
// configuration file names the policies.
enum class ClientAuth {
  kNoClientCert,
  kRequestClientCert,
  kRequireAnyClientCert,
  kVerifyClientCertIfGiven,
  kRequireAndVerifyClientCert,
};

// TLS protocol versions by the names the file uses (TLS10 ... TLS13).
enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };
inline constexpr std::pair<std::string_view, TlsVersion> kTlsVersions[] = {
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
};

// The file's name of `v` ("TLS12"). Inline: the TLS module names versions
// in its errors but links none of the decoding.
inline std::string_view VersionName(TlsVersion v) {
  for (const auto& [name, value] : kTlsVersions) {
    if (value == v) return name;
  }
  return "?";
}

// tls_server_config. Paths are already resolved against the directory of
// the file that named them.
struct TlsServerConfig {
  std::string cert_file;
  std::string key_file;
  ClientAuth client_auth = ClientAuth::kNoClientCert;
  std::string client_ca_file;
  // Only with a policy that verifies certificates.
  std::vector<std::string> client_allowed_sans;
  TlsVersion min_version = TlsVersion::kTls12;
  TlsVersion max_version = TlsVersion::kTls13;
  // Standard (IANA) names, in the order of preference given; for TLS 1.2
  // and below only.
  std::vector<std::string> cipher_suites;
  bool prefer_server_cipher_suites = true;
  // OpenSSL's group names ("P-256", "X25519"), in the order given.
  std::vector<std::string> curve_preferences;

  bool operator==(const TlsServerConfig&) const = default;
};

// What a web configuration file asks of the HTTP server.
struct WebConfig {
  // TLS is on when the file names a certificate and key; else plain HTTP
  // (with basic_auth_users, which a decoded file then has).
  bool tls = false;
  TlsServerConfig tls_server_config;
  // User name -> bcrypt hash. Non-empty: every request must authenticate.
  std::vector<std::pair<std::string, std::string>> basic_auth_users;
  // Extra headers for every response, in the file's order.
  std::vector<std::pair<std::string, std::string>> headers;
  bool http2 = true;  // accepted; HTTP/2 is not served
};

// Decodes the text of a web configuration file, strictly: an unknown key, a
// key given twice, a value of the wrong type or an unknown name is an
// error, as is a certificate without its key (or the reverse), a
// tls_server_config without a certificate, a file that sets neither TLS nor
// users (it would secure nothing), a client CA without a client policy,
// client_allowed_sans under a policy that verifies no certificate, a
// min_version above max_version, a header that may not be set, or a
// password hash that is not bcrypt. Relative paths are taken from `dir`.
// The files named are not opened here.
errors::Result<WebConfig> Decode(const std::string& text,
                                 const std::string& dir);

// Reads and decodes the file at `path`; errors name the file.
errors::Result<WebConfig> Load(const std::string& path);

// A web configuration file to read again as it changes, and what reads it:
// Load, handed over by the service to the TLS module, which links none of
// the decoding.
struct File {
  std::string path;  // empty: no file
  std::function<errors::Result<WebConfig>(const std::string& path)> load;
};

// The bcrypt cost of a hash in the $2a$/$2b$/$2x$/$2y$ form, or the reason
// it is not one.
errors::Result<int> BcryptCost(std::string_view hash);

}  // namespace web_config

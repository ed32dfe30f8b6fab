#include "lib/http/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <map>

#include "lib/yaml_fields/yaml_fields.h"

namespace http {
namespace {

namespace ssl = boost::asio::ssl;
using web_config::ClientAuth;
using web_config::TlsVersion;

// The reason of OpenSSL's most recent error, clearing its queue.
std::string SslReason() {
  unsigned long last = 0;
  for (unsigned long e; (e = ERR_get_error()) != 0;) last = e;
  if (last == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(last);
  return reason != nullptr ? reason : fmt::format("error {:#x}", last);
}

int ProtocolVersion(TlsVersion v) {
  switch (v) {
    case TlsVersion::kTls10:
      return TLS1_VERSION;
    case TlsVersion::kTls11:
      return TLS1_1_VERSION;
    case TlsVersion::kTls12:
      return TLS1_2_VERSION;
    case TlsVersion::kTls13:
      break;
  }
  return TLS1_3_VERSION;
}

// OpenSSL's names of the TLS 1.2-and-below suites, by standard name.
const std::map<std::string, std::string, std::less<>>& OpenSslCipherNames() {
  static const auto* names = [] {
    auto* m = new std::map<std::string, std::string, std::less<>>;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) return m;
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "ALL:COMPLEMENTOFALL");
    if (SSL* s = SSL_new(ctx)) {
      STACK_OF(SSL_CIPHER)* ciphers = SSL_get_ciphers(s);
      for (int i = 0; i < sk_SSL_CIPHER_num(ciphers); ++i) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(ciphers, i);
        if (const char* standard = SSL_CIPHER_standard_name(c)) {
          m->emplace(standard, SSL_CIPHER_get_name(c));
        }
      }
      SSL_free(s);
    }
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return m;
  }();
  return *names;
}

// The cipher list for SSL_CTX_set_cipher_list; TLS 1.3 suites are not
// chosen there (nor, in the file's format, at all).
errors::Result<std::string> CipherList(const std::vector<std::string>& suites) {
  std::string list;
  bool any_below_13 = false;
  for (std::string name : suites) {
    if (name.starts_with("TLS_AES_") || name.starts_with("TLS_CHACHA20_")) {
      continue;
    }
    any_below_13 = true;
    if (name.ends_with("_CHACHA20_POLY1305")) name += "_SHA256";
    const auto it = OpenSslCipherNames().find(name);
    if (it == OpenSslCipherNames().end()) continue;
    if (!list.empty()) list += ':';
    list += it->second;
  }
  if (any_below_13 && list.empty()) {
    return std::unexpected(errors::Error(
        "none of the cipher_suites is available in this OpenSSL"));
  }
  return list;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

errors::Status LoadClientCas(SSL_CTX* ctx, const std::string& path) {
  QM_ASSIGN_OR_RETURN(const std::string pem, yaml_fields::ReadFile(path));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(errors::Error(SslReason()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  // Like a PEM pool: what is not a certificate is skipped.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) {
      sk_X509_NAME_push(names, name);
    }
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();
  SSL_CTX_set_client_CA_list(ctx, names);
  return errors::Ok();
}

}  // namespace

errors::Result<std::shared_ptr<ssl::context>> NewTlsContext(
    const web_config::TlsServerConfig& c) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(raw, ProtocolVersion(c.min_version));
  SSL_CTX_set_max_proto_version(raw, ProtocolVersion(c.max_version));
  long options = SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION;
  if (c.prefer_server_cipher_suites) options |= SSL_OP_CIPHER_SERVER_PREFERENCE;
  SSL_CTX_set_options(raw, options);

  QM_ASSIGN_OR_RETURN(const std::string cert,
                      yaml_fields::ReadFile(c.cert_file));
  QM_ASSIGN_OR_RETURN(const std::string key, yaml_fields::ReadFile(c.key_file));
  boost::system::error_code ec;
  ctx->use_certificate_chain(boost::asio::buffer(cert), ec);
  if (ec) {
    return std::unexpected(
        errors::Errorf("certificate {}: {}", c.cert_file, ec.message()));
  }
  BIO* bio = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* pkey = bio != nullptr
                       ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr)
                       : nullptr;
  BIO_free(bio);
  if (pkey == nullptr) {
    return std::unexpected(
        errors::Errorf("private key {}: {}", c.key_file, SslReason()));
  }
  const bool matches = SSL_CTX_use_PrivateKey(raw, pkey) == 1 &&
                       SSL_CTX_check_private_key(raw) == 1;
  EVP_PKEY_free(pkey);
  if (!matches) {
    ERR_clear_error();
    return std::unexpected(
        errors::Errorf("private key {} does not match certificate {}",
                       c.key_file, c.cert_file));
  }

  QM_ASSIGN_OR_RETURN(const std::string ciphers, CipherList(c.cipher_suites));
  if (!ciphers.empty() && SSL_CTX_set_cipher_list(raw, ciphers.c_str()) != 1) {
    return std::unexpected(errors::Errorf("cipher_suites: {}", SslReason()));
  }
  if (!c.curve_preferences.empty()) {
    std::string groups;
    for (const std::string& g : c.curve_preferences) {
      if (!groups.empty()) groups += ':';
      groups += g;
    }
    if (SSL_CTX_set1_groups_list(raw, groups.c_str()) != 1) {
      return std::unexpected(
          errors::Errorf("curve_preferences: {}", SslReason()));
    }
  }

  int mode = SSL_VERIFY_NONE;
  SSL_verify_cb callback = nullptr;
  switch (c.client_auth) {
    case ClientAuth::kNoClientCert:
      break;
    case ClientAuth::kRequestClientCert:
      mode = SSL_VERIFY_PEER;
      callback = AcceptAnyCertificate;
      break;
    case ClientAuth::kRequireAnyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      callback = AcceptAnyCertificate;
      break;
    case ClientAuth::kVerifyClientCertIfGiven:
      mode = SSL_VERIFY_PEER;
      break;
    case ClientAuth::kRequireAndVerifyClientCert:
      mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
      break;
  }
  if (mode != SSL_VERIFY_NONE) {
    if (!c.client_ca_file.empty()) {
      if (auto loaded = LoadClientCas(raw, c.client_ca_file); !loaded) {
        return std::unexpected(
            errors::Errorf("client_ca_file: {}", loaded.error()));
      }
    } else {
      SSL_CTX_set_default_verify_paths(raw);
    }
  }
  SSL_CTX_set_verify(raw, mode, callback);
  // Sessions resume only within this service's contexts.
  static constexpr unsigned char kSessionContext[] = "quillmark";
  SSL_CTX_set_session_id_context(raw, kSessionContext,
                                 sizeof kSessionContext - 1);
  ERR_clear_error();
  return ctx;
}

bool PeerHasAllowedSan(SSL* ssl, const std::vector<std::string>& allowed) {
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (cert == nullptr) return false;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return false;
  bool found = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    std::string value;
    switch (n->type) {
      case GEN_DNS:
      case GEN_EMAIL:
      case GEN_URI: {
        const ASN1_IA5STRING* s = n->d.ia5;
        value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
        break;
      }
      case GEN_IPADD: {
        const ASN1_OCTET_STRING* s = n->d.ip;
        char text[INET6_ADDRSTRLEN] = {};
        const int len = ASN1_STRING_length(s);
        const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
        if (family != 0 &&
            inet_ntop(family, ASN1_STRING_get0_data(s), text, sizeof text)) {
          value = text;
        }
        break;
      }
      default:
        break;
    }
    found = !value.empty() &&
            std::find(allowed.begin(), allowed.end(), value) != allowed.end();
  }
  GENERAL_NAMES_free(names);
  return found;
}

bool TlsContextSource::Stamp::operator==(const Stamp& o) const {
  return dev == o.dev && ino == o.ino && size == o.size &&
         mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
}

TlsContextSource::Stamps TlsContextSource::Look() const {
  Stamps stamps;
  const std::string* paths[] = {&config_.cert_file, &config_.key_file,
                                &config_.client_ca_file};
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    struct stat st {};
    if (paths[i]->empty() || ::stat(paths[i]->c_str(), &st) != 0) continue;
    stamps[i] = {st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  }
  return stamps;
}

errors::Result<std::shared_ptr<TlsContextSource>> TlsContextSource::New(
    web_config::TlsServerConfig config, ErrorLog reload_failed) {
  std::shared_ptr<TlsContextSource> source(
      new TlsContextSource(std::move(config), std::move(reload_failed)));
  source->stamps_ = source->Look();
  QM_ASSIGN_OR_RETURN(source->current_, NewTlsContext(source->config_));
  source->checked_ = std::chrono::steady_clock::now();
  return source;
}

std::shared_ptr<ssl::context> TlsContextSource::Current() {
  std::lock_guard lock(mu_);
  const auto now = std::chrono::steady_clock::now();
  if (now - checked_ < kCheckInterval) return current_;
  checked_ = now;
  const Stamps stamps = Look();
  if (stamps == stamps_) return current_;
  // Whatever the outcome, this set of files has been tried: a failure is
  // reported once, and the next change tries again.
  stamps_ = stamps;
  auto fresh = NewTlsContext(config_);
  if (fresh) {
    current_ = std::move(*fresh);
  } else if (reload_failed_) {
    reload_failed_(fmt::format(
        "Failed to reload the TLS certificates, keeping the loaded ones: {}",
        fresh.error()));
  }
  return current_;
}

}  // namespace http

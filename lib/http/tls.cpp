#include "lib/http/tls.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/beast/core/string.hpp>
#include <map>
#include <vector>

#include "lib/yaml_fields/yaml_fields.h"

namespace http {
namespace {

namespace beast = boost::beast;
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

// Without cipher_suites, TLS 1.2 offers only key exchanges with forward
// secrecy and AEAD ciphers, for ECDSA and RSA certificates alike: OpenSSL's
// own default adds CBC suites and, for RSA, key transport without forward
// secrecy. TLS 1.3's suites are OpenSSL's.
constexpr char kDefaultCiphers[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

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
  if (list.empty()) list = kDefaultCiphers;
  return list;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// Never supplies a passphrase. OpenSSL's fallback reads one from the
// terminal, which holds start-up, or every connection while a rotated key
// loads, waiting for a person who is not there. Notes in `*asked` (when
// given) that a passphrase was wanted.
int NoPassphrase(char*, int, int, void* asked) {
  if (asked != nullptr) *static_cast<bool*>(asked) = true;
  return -1;
}

void FreeAllowedSans(void*, void* sans, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::vector<std::string>*>(sans);
}

// Where a context keeps its client_allowed_sans (a copy of its own, freed
// with it: connections keep their context after the settings it was made
// from are replaced), and where a connection notes that its client was
// refused for them.
int AllowedSansIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeAllowedSans);
  return index;
}
int RefusedForSansIndex() {
  static const int index =
      SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Whether `cert` carries one of the `allowed` subject alternative names:
// DNS names without regard to ASCII case (as DNS compares them), IP
// addresses, e-mail addresses and URIs exactly.
bool HasAllowedSan(X509* cert, const std::vector<std::string>& allowed) {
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
    if (value.empty()) continue;
    found =
        std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
          return n->type == GEN_DNS ? beast::iequals(a, value) : a == value;
        });
  }
  GENERAL_NAMES_free(names);
  return found;
}

// Checks the client certificate's names once its chain has verified, inside
// the handshake: a refused client gets a bad_certificate alert rather than
// a finished handshake and a closed connection.
int VerifyAllowedSans(int preverify_ok, X509_STORE_CTX* store) {
  if (preverify_ok != 1 || X509_STORE_CTX_get_error_depth(store) != 0) {
    return preverify_ok;
  }
  auto* ssl = static_cast<SSL*>(
      X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  const auto* allowed = static_cast<const std::vector<std::string>*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), AllowedSansIndex()));
  if (allowed == nullptr ||
      HasAllowedSan(X509_STORE_CTX_get_current_cert(store), *allowed)) {
    return 1;
  }
  static char refused;
  SSL_set_ex_data(ssl, RefusedForSansIndex(), &refused);
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

errors::Status LoadClientCas(SSL_CTX* ctx, const std::string& path) {
  QM_ASSIGN_OR_RETURN(const std::string pem, yaml_fields::ReadFile(path));
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return std::unexpected(errors::Error(SslReason()));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  // Like a PEM pool: what is not a certificate is skipped.
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, NoPassphrase, nullptr)) {
    X509_STORE_add_cert(store, cert);
    if (X509_NAME* name = X509_NAME_dup(X509_get_subject_name(cert))) {
      sk_X509_NAME_push(names, name);
    }
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  ERR_clear_error();
  SSL_CTX_set_client_CA_list(ctx, names);
  // No CA: no client certificate could ever verify.
  if (count == 0) {
    return std::unexpected(errors::Errorf("{} holds no PEM certificate", path));
  }
  return errors::Ok();
}

// One handshake in memory between `server` and a client willing to do
// anything this OpenSSL can, so settings that no client could ever meet
// (versions the security level forbids, suites the key cannot sign) are
// found when the files load rather than at every connection. Client
// certificates are not asked for.
errors::Status ProbeHandshake(SSL_CTX* server) {
  SSL_CTX* client_ctx = SSL_CTX_new(TLS_client_method());
  if (client_ctx == nullptr) return std::unexpected(errors::Error(SslReason()));
  SSL_CTX_set_min_proto_version(client_ctx, TLS1_VERSION);
  SSL_CTX_set_max_proto_version(client_ctx, 0);
  SSL_CTX_set_cipher_list(client_ctx, "ALL:@SECLEVEL=0");
  SSL* client = SSL_new(client_ctx);
  SSL* probe = SSL_new(server);
  BIO* client_end = nullptr;
  BIO* server_end = nullptr;
  std::string failure;
  if (client == nullptr || probe == nullptr ||
      BIO_new_bio_pair(&client_end, 0, &server_end, 0) != 1) {
    failure = SslReason();
  } else {
    SSL_set_bio(client, client_end, client_end);
    SSL_set_bio(probe, server_end, server_end);
    SSL_set_connect_state(client);
    SSL_set_accept_state(probe);
    SSL_set_verify(probe, SSL_VERIFY_NONE, nullptr);
    const auto step = [&](SSL* ssl, bool& done) {
      if (done) return true;
      const int rc = SSL_do_handshake(ssl);
      if (rc == 1) return done = true;
      const int e = SSL_get_error(ssl, rc);
      return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
    };
    bool client_done = false, server_done = false;
    // A handshake takes a few flights; the bound only ends a stalemate.
    for (int i = 0; i < 64 && !(client_done && server_done); ++i) {
      // The server's reason first: it is the side whose settings failed.
      if (!step(probe, server_done)) {
        failure = SslReason();
        break;
      }
      if (!step(client, client_done)) {
        failure = SslReason();
        break;
      }
    }
    if (failure.empty() && !(client_done && server_done)) {
      failure = "the handshake did not finish";
    }
    if (SSL_SESSION* session = SSL_get_session(probe)) {
      SSL_CTX_remove_session(server, session);
    }
  }
  SSL_free(probe);
  SSL_free(client);
  SSL_CTX_free(client_ctx);
  ERR_clear_error();
  if (!failure.empty()) return std::unexpected(errors::Error(failure));
  return errors::Ok();
}

}  // namespace

std::string HandshakeFailure(SSL* ssl, std::string_view reason) {
  if (SSL_get_ex_data(ssl, RefusedForSansIndex()) != nullptr) {
    return "client certificate has none of client_allowed_sans";
  }
  const long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return fmt::format("{}: {}", reason,
                       X509_verify_cert_error_string(verified));
  }
  return std::string(reason);
}

errors::Result<std::shared_ptr<ssl::context>> NewTlsContext(
    const web_config::TlsServerConfig& c) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* raw = ctx->native_handle();
  ERR_clear_error();
  SSL_CTX_set_default_passwd_cb(raw, NoPassphrase);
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
  bool encrypted = false;
  EVP_PKEY* pkey = bio != nullptr ? PEM_read_bio_PrivateKey(
                                        bio, nullptr, NoPassphrase, &encrypted)
                                  : nullptr;
  BIO_free(bio);
  if (pkey == nullptr && encrypted) {
    ERR_clear_error();
    return std::unexpected(errors::Errorf(
        "private key {} is encrypted with a passphrase; store it decrypted, "
        "readable by the agent's user only",
        c.key_file));
  }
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
  if (SSL_CTX_set_cipher_list(raw, ciphers.c_str()) != 1) {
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
  if (!c.client_allowed_sans.empty()) {
    // Only the verifying policies come here (the decoding sees to it); a
    // client without a certificate has none of the names either.
    mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    callback = VerifyAllowedSans;
    auto* sans = new std::vector<std::string>(c.client_allowed_sans);
    if (SSL_CTX_set_ex_data(raw, AllowedSansIndex(), sans) != 1) {
      delete sans;
      return std::unexpected(
          errors::Errorf("client_allowed_sans: {}", SslReason()));
    }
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
  if (auto probed = ProbeHandshake(raw); !probed) {
    if (c.max_version < TlsVersion::kTls12) {
      return std::unexpected(errors::Errorf(
          "max_version {}: this OpenSSL, at its security level {}, "
          "completes no handshake below TLS 1.2 with these settings ({})",
          web_config::VersionName(c.max_version),
          SSL_CTX_get_security_level(raw), probed.error()));
    }
    return std::unexpected(errors::Errorf(
        "no client could complete a TLS handshake with these settings: {}",
        probed.error()));
  }
  return ctx;
}

}  // namespace http

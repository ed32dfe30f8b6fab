/*
 * Turns the YAML text of a web configuration into a WebConfig, or into an error that tells where
 * the text is wrong. Load reads the file and hands its text and directory to Decode, which walks
 * the top mapping with Fields and passes each section to its own decoder. Keys may come in any
 * order, so checks that involve several keys wait until the mapping that holds them has been
 * walked. At puts the line in front of a message about a node, and Load puts the path in front of
 * every error.
 */
#include "lib/web_config/web_config.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <set>
#include <string_view>

#include "lib/text/quote.h"
#include "lib/yaml_fields/yaml_fields.h"

namespace web_config {
namespace {

// The cipher suite names the format accepts: those of Go's crypto/tls,
// secure and insecure, which are the standard (IANA) names.
constexpr std::array<std::string_view, 27> kCipherSuites = {
    "TLS_AES_128_GCM_SHA256",
    "TLS_AES_256_GCM_SHA384",
    "TLS_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
    "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256",
    "TLS_RSA_WITH_RC4_128_SHA",
    "TLS_RSA_WITH_3DES_EDE_CBC_SHA",
    "TLS_RSA_WITH_AES_128_CBC_SHA",
    "TLS_RSA_WITH_AES_256_CBC_SHA",
    "TLS_RSA_WITH_AES_128_CBC_SHA256",
    "TLS_RSA_WITH_AES_128_GCM_SHA256",
    "TLS_RSA_WITH_AES_256_GCM_SHA384",
    "TLS_ECDHE_ECDSA_WITH_RC4_128_SHA",
    "TLS_ECDHE_RSA_WITH_RC4_128_SHA",
    "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA",
    "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256",
    "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256",
    // Spelt without the hash as well, as Go still accepts them.
    "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305",
    "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305",
};

// The name a file uses, then the name stored in curve_preferences.
constexpr std::pair<std::string_view, std::string_view> kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

constexpr std::pair<std::string_view, ClientAuth> kClientAuth[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

// The response headers the format lets a file set, with the values allowed
// where only some are (empty: any value).
struct AllowedHeader {
  // Matched exactly, case included.
  std::string_view name;
  // The first entry alone tells whether the header is restricted, so a header with limits must
  // fill it before the second.
  std::array<std::string_view, 2> values;
};
// DecodeHttp lists the same names for Fields, so the two must change together: a header only here
// is refused as an unknown key, and one only there is taken with any value.
constexpr AllowedHeader kHeaders[] = {
    {"Strict-Transport-Security", {}},
    {"X-Content-Type-Options", {"nosniff", ""}},
    {"X-Frame-Options", {"deny", "sameorigin"}},
    {"X-XSS-Protection", {}},
    {"Content-Security-Policy", {}},
};

errors::Error At(const YAML::Node& node, std::string_view message) {
  return errors::Errorf("line {}: {}", node.Mark().line + 1, message);
}

// Calls `field(key, value)` for each pair of a mapping; a key outside
// `known` or given twice is an error, as is a value that is no mapping. A
// null node is an empty mapping.
template <typename Field>
errors::Status Fields(const YAML::Node& map, std::string_view type,
                      std::initializer_list<std::string_view> known,
                      Field field) {
  if (!map || map.IsNull()) return errors::Ok();
  if (!map.IsMap())
    return std::unexpected(At(map, fmt::format("{} must be a mapping", type)));
  std::set<std::string> seen;
  for (const auto& pair : map) {
    // A key that is itself a list or mapping becomes the empty string, which no caller lists in
    // `known`, so it is refused as unknown.
    const std::string key = pair.first.IsScalar() ? pair.first.Scalar() : "";
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return std::unexpected(
          At(pair.first,
             fmt::format("unknown key {} in {}", text::Quote(key), type)));
    }
    // Tested before `field` runs, so a second value never overwrites the first.
    if (!seen.insert(key).second) {
      return std::unexpected(
          At(pair.first,
             fmt::format("key {} given twice in {}", text::Quote(key), type)));
    }
    // The first error ends the walk, but the keys before it have already been stored. The caller
    // has to drop the half-filled target, as Decode does by returning only the error.
    QM_RETURN_IF_ERROR(field(key, pair.second));
  }
  return errors::Ok();
}

// Replaces what `out` held with the items of a list, in their order. A null node gives an empty
// list, while a single value outside a list is an error, not a list of one.
errors::Status Strings(const YAML::Node& node, std::vector<std::string>& out) {
  out.clear();
  if (node.IsNull()) return errors::Ok();
  if (!node.IsSequence()) return std::unexpected(At(node, "want a list"));
  for (const auto& item : node) {
    std::string s;
    QM_RETURN_IF_ERROR(yaml_fields::DecodeText(item, s));
    out.push_back(std::move(s));
  }
  return errors::Ok();
}

// Looks the node's text up in a table of names, exactly and case included. `out` is written only
// on a match, so it keeps its earlier value when the name is unknown.
template <typename T, std::size_t N>
errors::Status Named(const YAML::Node& node,
                     const std::pair<std::string_view, T> (&names)[N],
                     std::string_view what, T& out) {
  std::string name;
  QM_RETURN_IF_ERROR(yaml_fields::DecodeText(node, name));
  for (const auto& [n, value] : names) {
    if (n == name) {
      out = value;
      return errors::Ok();
    }
  }
  return std::unexpected(
      At(node, fmt::format("unknown {}: {}", what, text::Quote(name))));
}

// Takes a relative path as relative to `dir`: "/etc/web" and "tls/cert.pem" give
// "/etc/web/tls/cert.pem". An empty path stays empty, since the callers read that as a file that
// was not set.
std::string Resolve(const std::string& dir, const std::string& path) {
  if (path.empty() || path.front() == '/' || dir.empty()) return path;
  return dir + "/" + path;
}

// Works in three steps: store each key, check the settings against each other, then resolve the
// file names. On an error `tls` may be partly filled.
errors::Status DecodeTls(const YAML::Node& node, const std::string& dir,
                         TlsServerConfig& tls) {
  const errors::Status decoded = Fields(
      node, "tls_server_config",
      {"cert_file", "key_file", "client_auth_type", "client_ca_file",
       "client_allowed_sans", "min_version", "max_version", "cipher_suites",
       "prefer_server_cipher_suites", "curve_preferences"},
      [&](const std::string& key, const YAML::Node& v) -> errors::Status {
        if (key == "cert_file")
          return yaml_fields::DecodeText(v, tls.cert_file);
        if (key == "key_file") return yaml_fields::DecodeText(v, tls.key_file);
        if (key == "client_ca_file") {
          return yaml_fields::DecodeText(v, tls.client_ca_file);
        }
        if (key == "client_auth_type") {
          // Decoded here only to notice an empty name, which leaves client_auth untouched; Named
          // would refuse it as unknown. Any other name is decoded again there.
          std::string name;
          QM_RETURN_IF_ERROR(yaml_fields::DecodeText(v, name));
          if (name.empty()) return errors::Ok();  // the default policy
          return Named(v, kClientAuth, "client_auth_type", tls.client_auth);
        }
        if (key == "client_allowed_sans") {
          return Strings(v, tls.client_allowed_sans);
        }
        if (key == "min_version") {
          return Named(v, kTlsVersions, "TLS version", tls.min_version);
        }
        if (key == "max_version") {
          return Named(v, kTlsVersions, "TLS version", tls.max_version);
        }
        if (key == "cipher_suites") {
          QM_RETURN_IF_ERROR(Strings(v, tls.cipher_suites));
          for (const std::string& c : tls.cipher_suites) {
            // The empty name has its own test, so it would still fail if the array were declared
            // larger than its list of names, which would leave empty entries at its end.
            if (c.empty() ||
                std::find(kCipherSuites.begin(), kCipherSuites.end(), c) ==
                    kCipherSuites.end()) {
              // Strings keeps only the texts, so the line reported is that of the list, not of the
              // item.
              return std::unexpected(
                  At(v, fmt::format("unknown cipher: {}", text::Quote(c))));
            }
          }
          return errors::Ok();
        }
        if (key == "prefer_server_cipher_suites") {
          return yaml_fields::DecodeBool(v, tls.prefer_server_cipher_suites);
        }
        // Only curve_preferences is left here, as Fields lets no unlisted key through. A key added
        // to the list above needs its own branch before this point, or its value would be read as
        // curves.
        std::vector<std::string> curves;
        QM_RETURN_IF_ERROR(Strings(v, curves));
        tls.curve_preferences.clear();
        for (const std::string& c : curves) {
          const auto it =
              std::find_if(std::begin(kCurves), std::end(kCurves),
                           [&](const auto& k) { return k.first == c; });
          if (it == std::end(kCurves)) {
            return std::unexpected(
                At(v, fmt::format("unknown curve: {}", text::Quote(c))));
          }
          // The order of the file is kept, under the second name of the table: CurveP256 is stored
          // as P-256.
          tls.curve_preferences.emplace_back(it->second);
        }
        return errors::Ok();
      });
  if (!decoded) return decoded;
  if (!tls.client_ca_file.empty() &&
      tls.client_auth == ClientAuth::kNoClientCert) {
    return std::unexpected(errors::Error(
        "tls_server_config: client_ca_file is set without a client_auth_type "
        "that asks for client certificates"));
  }
  // Under the other policies nobody vouches for the names a client
  // certificate carries: anyone can make one with an allowed name.
  if (!tls.client_allowed_sans.empty() &&
      tls.client_auth != ClientAuth::kVerifyClientCertIfGiven &&
      tls.client_auth != ClientAuth::kRequireAndVerifyClientCert) {
    return std::unexpected(errors::Error(
        "tls_server_config: client_allowed_sans needs a client_auth_type that "
        "verifies certificates (VerifyClientCertIfGiven or "
        "RequireAndVerifyClientCert)"));
  }
  // Equal versions pass and allow just that one. When a file gives only one of the two, it is
  // compared with the value the other already had in `tls`.
  if (tls.min_version > tls.max_version) {
    return std::unexpected(errors::Errorf(
        "tls_server_config: min_version {} is above max_version {}",
        VersionName(tls.min_version), VersionName(tls.max_version)));
  }
  // Reached only once all the checks have passed. Decode tests these names for emptiness
  // afterwards, which works because Resolve never fills in an empty one.
  tls.cert_file = Resolve(dir, tls.cert_file);
  tls.key_file = Resolve(dir, tls.key_file);
  tls.client_ca_file = Resolve(dir, tls.client_ca_file);
  return errors::Ok();
}

// Headers go through a nested Fields, so an unknown or repeated header fails just as a key does.
// Those accepted are appended in the order of the file.
errors::Status DecodeHttp(const YAML::Node& node, WebConfig& config) {
  return Fields(
      node, "http_server_config", {"http2", "headers"},
      [&](const std::string& key, const YAML::Node& v) -> errors::Status {
        if (key == "http2") return yaml_fields::DecodeBool(v, config.http2);
        return Fields(
            v, "headers",
            {"Strict-Transport-Security", "X-Content-Type-Options",
             "X-Frame-Options", "X-XSS-Protection", "Content-Security-Policy"},
            [&](const std::string& name,
                const YAML::Node& value) -> errors::Status {
              std::string text;
              QM_RETURN_IF_ERROR(yaml_fields::DecodeText(value, text));
              for (const AllowedHeader& h : kHeaders) {
                // Passes over the other headers and those that take any value. For
                // X-Frame-Options, "deny" and "sameorigin" go on to be stored, while "DENY" is an
                // error.
                if (h.name != name || h.values[0].empty()) continue;
                if (text != h.values[0] && text != h.values[1]) {
                  return std::unexpected(
                      At(value, fmt::format("invalid value {} for header {}",
                                            text::Quote(text), name)));
                }
              }
              config.headers.emplace_back(name, std::move(text));
              return errors::Ok();
            });
      });
}

// Fields cannot serve here because the keys are user names, not a known set, so the tests for
// null, for a mapping and for repeats are made again.
errors::Status DecodeUsers(const YAML::Node& node, WebConfig& config) {
  if (node.IsNull()) return errors::Ok();
  if (!node.IsMap()) {
    return std::unexpected(At(node, "basic_auth_users must be a mapping"));
  }
  std::set<std::string> seen;
  for (const auto& pair : node) {
    std::string user, hash;
    QM_RETURN_IF_ERROR(yaml_fields::DecodeText(pair.first, user));
    QM_RETURN_IF_ERROR(yaml_fields::DecodeText(pair.second, hash));
    if (!seen.insert(user).second) {
      return std::unexpected(At(
          pair.first, fmt::format("user {} given twice", text::Quote(user))));
    }
    // Only the form of the hash and its cost range are checked, and the cost itself is not kept.
    // The error names the user but does not show the hash.
    if (auto cost = BcryptCost(hash); !cost) {
      return std::unexpected(
          At(pair.second, fmt::format("password hash of user {}: {}",
                                      text::Quote(user), cost.error())));
    }
    config.basic_auth_users.emplace_back(std::move(user), std::move(hash));
  }
  return errors::Ok();
}

}  // namespace

errors::Result<WebConfig> Decode(const std::string& text,
                                 const std::string& dir) {
  QM_ASSIGN_OR_RETURN(const YAML::Node root,
                      yaml_fields::LoadFirstDocument(text));
  WebConfig config;
  // Remembers that the key was present: an empty section leaves the same values behind as no
  // section at all, yet only the first is an error below.
  bool tls_section = false;
  const errors::Status decoded = Fields(
      root, "the web configuration",
      {"tls_server_config", "http_server_config", "basic_auth_users"},
      [&](const std::string& key, const YAML::Node& v) -> errors::Status {
        if (key == "tls_server_config") {
          tls_section = true;
          return DecodeTls(v, dir, config.tls_server_config);
        }
        if (key == "http_server_config") return DecodeHttp(v, config);
        return DecodeUsers(v, config);
      });
  if (!decoded) return std::unexpected(decoded.error());
  TlsServerConfig& tls = config.tls_server_config;
  // This test and the next let through both files or neither, so from there on cert_file alone
  // tells whether TLS is configured.
  if (!tls.cert_file.empty() && tls.key_file.empty()) {
    return std::unexpected(
        errors::Error("tls_server_config: missing key_file"));
  }
  if (tls.cert_file.empty() && !tls.key_file.empty()) {
    return std::unexpected(
        errors::Error("tls_server_config: missing cert_file"));
  }
  // A file that secures nothing would serve plain HTTP to anyone while the
  // operator believes otherwise.
  if (tls_section && tls.cert_file.empty()) {
    return std::unexpected(errors::Error(
        "tls_server_config: missing cert_file and key_file (a TLS section "
        "without a certificate would serve plain HTTP)"));
  }
  config.tls = !tls.cert_file.empty();
  // Users without TLS are enough to pass. An empty mapping, which Fields accepts, is refused here.
  if (!config.tls && config.basic_auth_users.empty()) {
    return std::unexpected(errors::Error(
        "the web configuration secures nothing: it sets neither "
        "tls_server_config (cert_file and key_file) nor basic_auth_users"));
  }
  return config;
}

errors::Result<WebConfig> Load(const std::string& path) {
  const auto wrap = [&](const errors::Error& e) {
    return std::unexpected(
        errors::Errorf("web configuration file {}: {}", path, e));
  };
  const auto data = yaml_fields::ReadFile(path);
  if (!data) return wrap(data.error());
  // The directory is what stands before the last slash: "/etc/web.yml" gives "/etc". For
  // "/web.yml" the slash itself is kept, since an empty directory would make Resolve leave
  // relative names as they are. That is what happens for a bare "web.yml", whose file names then
  // depend on the working directory.
  const auto slash = path.rfind('/');
  auto config = Decode(*data, slash == std::string::npos
                                  ? std::string()
                                  : path.substr(0, slash == 0 ? 1 : slash));
  if (!config) return wrap(config.error());
  return config;
}

}  // namespace web_config

#include "src/utils/http.h"

#include <algorithm>
#include <string>

#include "lib/text/quote.h"

namespace utils {
namespace {

enum class Encoding { kPath, kHost, kZone, kUserPassword };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9');
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
         (c >= 'A' && c <= 'F');
}

unsigned unhex(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Whether an ASCII byte may appear as it is in a host name: letters, digits,
// the unreserved marks, the sub-delimiters, and the characters of a port and
// of a bracketed IPv6 literal.
bool hostByte(unsigned char c) {
  if (isAlnum(c)) return true;
  return std::string_view("!$&'()*+,;=:[]<>\"-_.~")
             .find(static_cast<char>(c)) != std::string_view::npos;
}

errors::Error escapeError(std::string_view s) {
  return errors::Error("invalid URL escape " + text::Quote(s));
}

// Checks the %-escapes of one part of the URI (the decoded text is not
// needed), and in a host the bytes that are not allowed there.
errors::Status unescape(std::string_view s, Encoding mode) {
  const bool host = mode == Encoding::kHost || mode == Encoding::kZone;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return std::unexpected(escapeError(s.substr(i, 3)));
      }
      const std::string_view escape = s.substr(i, 3);
      // A host may escape only non-ASCII bytes, and %25 in a zone.
      if (mode == Encoding::kHost && unhex(s[i + 1]) < 8 && escape != "%25") {
        return std::unexpected(escapeError(escape));
      }
      if (mode == Encoding::kZone) {
        const auto v =
            static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
        if (escape != "%25" && v != ' ' && !hostByte(v)) {
          return std::unexpected(escapeError(escape));
        }
      }
      i += 3;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (host && c < 0x80 && !hostByte(c)) {
      return std::unexpected(errors::Error("invalid character " +
                                           text::Quote(s.substr(i, 1)) +
                                           " in host name"));
    }
    ++i;
  }
  return errors::Ok();
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(),
                     [](char c) { return c >= '0' && c <= '9'; });
}

errors::Error invalidPort(std::string_view port) {
  return errors::Error("invalid port " + text::Quote(port) + " after host");
}

errors::Status parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    const std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return std::unexpected(errors::Error("missing ']' in host"));
    }
    if (!validOptionalPort(host.substr(close + 1))) {
      return std::unexpected(invalidPort(host.substr(close + 1)));
    }
    // RFC 6874: "%25" starts the zone of a scoped IPv6 address, which has
    // looser escaping rules than the address itself.
    const std::size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      QM_RETURN_IF_ERROR(unescape(host.substr(0, zone), Encoding::kHost));
      QM_RETURN_IF_ERROR(
          unescape(host.substr(zone, close - zone), Encoding::kZone));
      return unescape(host.substr(close), Encoding::kHost);
    }
  } else if (const std::size_t colon = host.rfind(':');
             colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) {
      return std::unexpected(invalidPort(host.substr(colon)));
    }
  }
  return unescape(host, Encoding::kHost);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return isAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(ch) !=
                             std::string_view::npos;
  });
}

errors::Status parseAuthority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  QM_RETURN_IF_ERROR(parseHost(
      at == std::string_view::npos ? authority : authority.substr(at + 1)));
  if (at == std::string_view::npos) return errors::Ok();
  const std::string_view userinfo = authority.substr(0, at);
  if (!validUserinfo(userinfo)) {
    return std::unexpected(errors::Error("net/url: invalid userinfo"));
  }
  const std::size_t colon = userinfo.find(':');
  QM_RETURN_IF_ERROR(
      unescape(userinfo.substr(0, colon), Encoding::kUserPassword));
  if (colon != std::string_view::npos) {
    QM_RETURN_IF_ERROR(
        unescape(userinfo.substr(colon + 1), Encoding::kUserPassword));
  }
  return errors::Ok();
}

// Splits off a leading "scheme:"; no scheme when the text before the first
// colon is not one (it then belongs to the path).
errors::Status getScheme(std::string_view raw, std::string_view& scheme,
                         std::string_view& rest) {
  scheme = {};
  rest = raw;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return errors::Ok();
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return std::unexpected(errors::Error("missing protocol scheme"));
      }
      scheme = raw.substr(0, i);
      rest = raw.substr(i + 1);
    }
    return errors::Ok();
  }
  return errors::Ok();
}

// Reads `raw` the way an HTTP request line's target is read and returns its
// scheme in lower case ("" for a path).
errors::Result<std::string> parseRequestURI(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < ' ' || b == 0x7f;
      })) {
    return std::unexpected(
        errors::Error("net/url: invalid control character in URL"));
  }
  if (raw.empty()) return std::unexpected(errors::Error("empty url"));
  if (raw == "*") return std::string();

  std::string_view scheme_text;
  std::string_view rest;
  QM_RETURN_IF_ERROR(getScheme(raw, scheme_text, rest));
  std::string scheme(scheme_text);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });

  if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
    rest.remove_suffix(1);
  } else {
    rest = rest.substr(0, rest.find('?'));
  }

  if (!rest.starts_with('/')) {
    // A scheme followed by a rootless path is an opaque URI ("mailto:x").
    if (!scheme.empty()) return scheme;
    return std::unexpected(errors::Error("invalid URI for request"));
  }
  if (!scheme.empty() && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const std::size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view()
                                           : authority.substr(slash);
    authority = authority.substr(0, slash);
    QM_RETURN_IF_ERROR(parseAuthority(authority));
  }
  QM_RETURN_IF_ERROR(unescape(rest, Encoding::kPath));
  return scheme;
}

}  // namespace

errors::Status ValidateURI(std::string_view uri) {
  errors::Result<std::string> scheme = parseRequestURI(uri);
  if (!scheme) {
    const errors::Error parse_error =
        errors::Errorf("parse {}: {}", text::Quote(uri), scheme.error());
    return std::unexpected(
        errors::Errorf("invalid URI format: {}", parse_error));
  }
  if (*scheme == "http" || *scheme == "https") return errors::Ok();
  return std::unexpected(errors::Errorf("unsupported scheme: {}", *scheme));
}

}  // namespace utils

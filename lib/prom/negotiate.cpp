/*
 * Turns the text of a request's Accept and Accept-Encoding headers into a response format with its
 * Content-Type, and a compression. The two headers have separate parsers: Accept is split on its
 * separators and sorted by preference before the first fitting entry is taken, while
 * Accept-Encoding is consumed token by token and then matched against a fixed list of offers.
 * Parsed entries are views into the caller's header text, so that text must stay alive during the
 * call; the Content-Type handed back is a string of its own.
 */
#include "lib/prom/negotiate.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace prom {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// Returns at least one part, even for empty input, so callers may read element 0 unchecked. Empty
// parts are kept: "a,,b" gives "a", "" and "b".
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto at = s.find(sep);
    // Without a further separator `at` is npos, and substr then takes all that is left as the last
    // part.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

struct MediaRange {
  std::string_view type;
  std::string_view subtype;
  double q = 1.0;
  std::map<std::string_view, std::string_view> params;
};

std::vector<MediaRange> ParseAccept(std::string_view header) {
  std::vector<MediaRange> ranges;
  for (const std::string_view part : Split(header, ',')) {
    const auto fields = Split(Trim(part), ';');
    const auto kind = Split(fields[0], '/');
    MediaRange r;
    r.type = Trim(kind[0]);
    if (kind.size() == 1 && r.type == "*") {
      r.subtype = "*";
    } else if (kind.size() == 2) {
      r.subtype = Trim(kind[1]);
    } else {
      continue;
    }
    for (std::size_t i = 1; i < fields.size(); ++i) {
      const auto eq = fields[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = Trim(fields[i].substr(0, eq));
      const std::string_view value = fields[i].substr(eq + 1);
      if (key == "q") {
        // An unreadable q counts as 0.
        float q = 0;
        const auto [end, ec] =
            std::from_chars(value.data(), value.data() + value.size(), q);
        r.q = ec == std::errc() && end == value.data() + value.size() ? q : 0;
      } else {
        // A repeated parameter overwrites the earlier one, so the last wins.
        r.params[key] = Trim(value);
      }
    }
    ranges.push_back(r);
  }
  std::stable_sort(ranges.begin(), ranges.end(),
                   [](const MediaRange& a, const MediaRange& b) {
                     if (a.q != b.q) return a.q > b.q;
                     const bool a_type = a.type != "*", b_type = b.type != "*";
                     if (a_type != b_type) return a_type;
                     return a.subtype != "*" && b.subtype == "*";
                   });
  return ranges;
}

// A missing parameter and one with an empty value both come back empty.
std::string_view Param(const MediaRange& r, std::string_view key) {
  const auto it = r.params.find(key);
  return it == r.params.end() ? std::string_view{} : it->second;
}

constexpr std::string_view kProtoType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
    "encoding=";

// Token characters of HTTP, plus "/" for media types.
bool TokenChar(char c) {
  // Bytes from 0x80 up are refused whether char is signed (they are negative, so below ' ') or
  // unsigned (they are above 0x7F).
  if (c <= ' ' || c >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"[]?={}").find(c) ==
         std::string_view::npos;
}

std::string_view SkipSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  return s;
}

// "0", "1", "0.xyz" or "1.xyz"; -1 when no quality is there.
double ExpectQuality(std::string_view& s) {
  if (s.empty() || (s[0] != '0' && s[0] != '1')) return -1;
  double q = s[0] - '0';
  s.remove_prefix(1);
  if (s.empty() || s[0] != '.') return q;
  s.remove_prefix(1);
  double scale = 1;
  std::int64_t n = 0;
  int digits = 0;
  while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
    // Digits past the 18th change nothing a double can tell apart, and
    // would overflow the count.
    if (digits++ < 18) {
      n = n * 10 + (s[0] - '0');
      scale *= 10;
    }
    s.remove_prefix(1);
  }
  return q + static_cast<double>(n) / scale;
}

struct EncodingEntry {
  std::string_view value;
  double q;
};

std::vector<EncodingEntry> ParseAcceptEncoding(
    const std::vector<std::string_view>& headers) {
  std::vector<EncodingEntry> entries;
  for (std::string_view s : headers) {
    while (true) {
      s = SkipSpace(s);
      std::size_t n = 0;
      while (n < s.size() && (TokenChar(s[n]) || s[n] == '/')) ++n;
      if (n == 0) break;
      EncodingEntry entry{s.substr(0, n), 1.0};
      s = SkipSpace(s.substr(n));
      if (!s.empty() && s[0] == ';') {
        s = SkipSpace(s.substr(1));
        // A break here ends only the current header value: the unfinished entry is lost, but
        // entries already stored stay and the next header value is still parsed.
        if (!s.starts_with("q=")) break;
        s.remove_prefix(2);
        entry.q = ExpectQuality(s);
        if (entry.q < 0) break;
      }
      // Stored before the comma check, so text that follows a complete entry stops the parsing
      // without losing that entry.
      entries.push_back(entry);
      s = SkipSpace(s);
      if (s.empty() || s[0] != ',') break;
      s.remove_prefix(1);
    }
  }
  return entries;
}

}  // namespace

Negotiated NegotiateFormat(std::string_view accept) {
  std::string_view escaping = "underscores";
  // Captures `escaping` by reference, so the answer carries the scheme as it stands when the loop
  // settles, not the initial one.
  const auto answer = [&escaping](Format f, std::string_view type) {
    return Negotiated{
        f, std::string(type) + "; escaping=" + std::string(escaping)};
  };
  for (const MediaRange& r : ParseAccept(accept)) {
    const std::string_view e = Param(r, "escaping");
    if (e == "allow-utf-8" || e == "underscores" || e == "dots" ||
        e == "values") {
      escaping = e;
    }
    if (r.type == "application" && r.subtype == "vnd.google.protobuf" &&
        Param(r, "proto") == "io.prometheus.client.MetricFamily") {
      const std::string_view encoding = Param(r, "encoding");
      if (encoding == "delimited") {
        // The joined string is a temporary that lives until the call returns, which is enough
        // because `answer` copies it.
        return answer(Format::kProtoDelimited,
                      std::string(kProtoType) + "delimited");
      }
      if (encoding == "text") {
        return answer(Format::kProtoText, std::string(kProtoType) + "text");
      }
      if (encoding == "compact-text") {
        return answer(Format::kProtoCompact,
                      std::string(kProtoType) + "compact-text");
      }
    }
    const std::string_view version = Param(r, "version");
    if (r.type == "text" && r.subtype == "plain" &&
        (version == "0.0.4" || version.empty())) {
      // Stops here although the fallback below gives the same format: going on would let less
      // preferred entries change the escaping or select a protocol-buffer format.
      break;
    }
  }
  return answer(Format::kText, "text/plain; version=0.0.4; charset=utf-8");
}

Encoding NegotiateEncoding(
    const std::vector<std::string_view>& accept_encoding) {
  constexpr std::pair<std::string_view, Encoding> kOffers[] = {
      {"identity", Encoding::kIdentity},
      {"gzip", Encoding::kGzip},
      {"zstd", Encoding::kZstd},
  };
  const auto entries = ParseAcceptEncoding(accept_encoding);
  Encoding best = Encoding::kIdentity;
  // Starts below 0 so that even an entry with q 0 can take the lead, which the return statement
  // relies on.
  double best_q = -1;
  for (const auto& [name, encoding] : kOffers) {
    for (const EncodingEntry& entry : entries) {
      // The strict comparison gives ties to the earlier offer: "gzip, zstd" yields gzip, and "*"
      // alone yields identity. For "gzip;q=0.5, zstd;q=0.8" gzip leads with 0.5 until zstd takes
      // over with 0.8.
      if (entry.q > best_q && (entry.value == "*" || entry.value == name)) {
        best_q = entry.q;
        best = encoding;
      }
    }
  }
  // With just "gzip;q=0" the loop ends with gzip at q 0, a refusal, so identity is used instead.
  return best_q == 0 ? Encoding::kIdentity : best;
}

std::string_view EncodingName(Encoding e) {
  switch (e) {
    case Encoding::kGzip:
      return "gzip";
    case Encoding::kZstd:
      return "zstd";
    case Encoding::kIdentity:
      break;
  }
  return {};
}

}  // namespace prom

/*
 * Builds the /healthz reply as JSON text by hand. The handler passes a fixed status and a message
 * made from Name to the encoder, which sends both values through one escaping routine; only keys
 * and punctuation are written raw.
 */
#include "src/server/healthz.h"

#include "lib/text/quote.h"
#include "lib/text/utf8.h"
#include "src/server/server.h"

namespace server {
namespace {

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const auto c = static_cast<unsigned char>(s[0]);
    if (c >= 0x80) {
      const text::Rune r = text::DecodeRune(s);
      if (r.value == text::kInvalidRune && r.size == 1) {
        // Size 1 marks a byte that does not decode; kInvalidRune properly encoded in the input is
        // longer and is copied as it stands.
        out += "\\ufffd";
      } else if (r.value == 0x2028 || r.value == 0x2029) {
        // JavaScript before ES2019 ends a line at these two, even inside a string literal.
        out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(0, r.size));
      }
      s.remove_prefix(r.size);
      continue;
    }
    const bool short_form =
        c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t';
    if (short_form) {
      out += text::ShortEscape(static_cast<char>(c));
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));
    }
    s.remove_prefix(1);
  }
  out.push_back('"');
}

}  // namespace

std::string EncodeHealthz(std::string_view status, std::string_view message) {
  std::string out = "{\"status\":";
  AppendJsonString(out, status);
  out += ",\"message\":";
  AppendJsonString(out, message);
  out += "}\n";
  return out;
}

void Server::healthzHandler(const http::Request&, http::Response& res) const {
  res.result(http::Status::ok);
  res.set(http::bhttp::field::content_type, "application/json");
  res.body() = EncodeHealthz("ok", Name + " is running normally.");
}

}  // namespace server

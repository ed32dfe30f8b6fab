/*
 * Turns the XML text of an XML-RPC answer into a Value tree. DecodeResponse parses the text and
 * walks down to the single value element; from there decodeValue and decodeTyped call each other,
 * one level deeper for each array item or struct member. The first error ends the whole decoding,
 * so no partial tree is returned. Names and texts are views into the parsed document, which dies
 * with DecodeResponse, so what goes into a Value is copied.
 */
#include "lib/xmlrpc/decode.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>

namespace xmlrpc {
namespace {

errors::Error invalid(std::string_view what) {
  return errors::Errorf("invalid response: {}", what);
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The element children of a node, skipping text and comments.
pugi::xml_node firstElement(pugi::xml_node n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  // A null node tests false, which ends the loops that step through elements.
  return {};
}
pugi::xml_node nextElement(pugi::xml_node n) {
  for (pugi::xml_node c = n.next_sibling(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) return c;
  }
  return {};
}

errors::Result<std::int64_t> parseInt(std::string_view text) {
  text = trimmed(text);
  std::string_view digits = text;
  // from_chars takes a leading '-' but no '+', so " +42 " is trimmed and stripped to "42" first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  std::int64_t n = 0;
  const auto [end, ec] =
      std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // The end check refuses trailing text such as "42x"; a number beyond 64 bits fails through ec.
  if (digits.empty() || ec != std::errc() ||
      end != digits.data() + digits.size()) {
    return std::unexpected(invalid(fmt::format("bad int \"{}\"", text)));
  }
  return n;
}

// Collects 6 bits per character in acc and emits a byte whenever 8 are there. "TWE=" gives 19, 22
// and 4: after two characters 12 bits yield 77 ('M') and leave 4, after the third 10 bits yield 97
// ('a') and leave 2, which are dropped.
errors::Result<Bytes> parseBase64(std::string_view text) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  bool padding = false;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') continue;
    if (c == '=') {
      padding = true;
      continue;
    }
    const auto i = kAlphabet.find(c);
    // Once a '=' was seen, only whitespace and further '=' may follow.
    if (padding || i == std::string_view::npos) {
      return std::unexpected(invalid("bad base64"));
    }
    // Older bits shift out at the top of the unsigned acc, which is harmless: at most 13 low bits
    // are still in use.
    acc = (acc << 6) | static_cast<std::uint32_t>(i);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.data += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// "20060102T15:04:05", also with dashes in the date.
errors::Result<Time> parseTime(std::string_view text) {
  text = trimmed(text);
  std::tm tm{};
  const std::string s(text);
  const char* end = ::strptime(s.c_str(), "%Y%m%dT%H:%M:%S", &tm);
  if (end == nullptr || *end != '\0') {
    // The failed first try may have filled some fields already, so the second starts from zero.
    tm = {};
    end = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  }
  if (end == nullptr || *end != '\0') {
    return std::unexpected(invalid(fmt::format("bad dateTime \"{}\"", text)));
  }
  // timegm reads the fields as UTC, whatever the local zone: "19700102T00:00:00" becomes 86400
  // seconds.
  return Time(std::chrono::seconds(::timegm(&tm)));
}

errors::Result<Value> decodeValue(pugi::xml_node value, int depth);

errors::Result<Value> decodeTyped(pugi::xml_node typed, int depth) {
  const std::string_view type = typed.name();
  // Empty when the element holds no text, so an empty string element is a valid "", while an empty
  // int or double is an error.
  const std::string_view text = typed.child_value();
  if (type == "int" || type == "i4" || type == "i1" || type == "i2" ||
      type == "i8") {
    QM_ASSIGN_OR_RETURN(const std::int64_t n, parseInt(text));
    return Value{n};
  }
  if (type == "string") return Value{std::string(text)};
  if (type == "boolean") {
    const std::string_view t = trimmed(text);
    if (t == "1" || t == "true") return Value{true};
    if (t == "0" || t == "false") return Value{false};
    return std::unexpected(invalid(fmt::format("bad boolean \"{}\"", t)));
  }
  if (type == "double") {
    const std::string_view t = trimmed(text);
    double d = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
      return std::unexpected(invalid(fmt::format("bad double \"{}\"", t)));
    }
    return Value{d};
  }
  if (type == "base64") {
    QM_ASSIGN_OR_RETURN(Bytes b, parseBase64(text));
    return Value{std::move(b)};
  }
  if (type == "dateTime.iso8601") {
    QM_ASSIGN_OR_RETURN(const Time t, parseTime(text));
    return Value{t};
  }
  if (type == "nil") return Value{};
  // Checked after the scalar types, so at the maximum depth a scalar still decodes and only a
  // further array or struct is refused. The outermost value has depth 0, which allows kMaxDepth
  // containers inside one another.
  if (depth >= kMaxDepth) return std::unexpected(invalid("nested too deeply"));
  if (type == "array") {
    // Without a data element the loop gets a null node and the array stays empty.
    Array items;
    for (pugi::xml_node v = firstElement(typed.child("data")); v;
         v = nextElement(v)) {
      if (std::strcmp(v.name(), "value") != 0) continue;
      QM_ASSIGN_OR_RETURN(Value item, decodeValue(v, depth + 1));
      items.push_back(std::move(item));
    }
    return Value{std::move(items)};
  }
  if (type == "struct") {
    Struct members;
    for (pugi::xml_node m = firstElement(typed); m; m = nextElement(m)) {
      if (std::strcmp(m.name(), "member") != 0) continue;
      const pugi::xml_node v = m.child("value");
      if (!v) return std::unexpected(invalid("member without value"));
      QM_ASSIGN_OR_RETURN(Value item, decodeValue(v, depth + 1));
      // A repeated member name replaces the earlier value. Names are trimmed, unlike string
      // values, which keep the spaces around their text.
      members.insert_or_assign(std::string(trimmed(m.child_value("name"))),
                               std::move(item));
    }
    return Value{std::move(members)};
  }
  return std::unexpected(invalid(fmt::format("unknown type \"{}\"", type)));
}

errors::Result<Value> decodeValue(pugi::xml_node value, int depth) {
  // Only the first element counts; text beside it is ignored.
  const pugi::xml_node typed = firstElement(value);
  // A value without a type element is a string.
  if (!typed) return Value{std::string(value.child_value())};
  return decodeTyped(typed, depth);
}

}  // namespace

errors::Result<Value> DecodeResponse(std::string_view body) {
  pugi::xml_document doc;
  // The default parse neither loads a DTD nor expands entities other than
  // the five predefined ones, so entity tricks cannot inflate the answer.
  const pugi::xml_parse_result parsed = doc.load_buffer(
      body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(invalid(parsed.description()));
  }
  const pugi::xml_node response = doc.child("methodResponse");
  if (!response) return std::unexpected(invalid("missing methodResponse"));
  const pugi::xml_node params = response.child("params");
  if (!params) return std::unexpected(invalid("missing params"));
  const pugi::xml_node param = params.child("param");
  if (!param) return std::unexpected(invalid("missing param"));
  const pugi::xml_node value = param.child("value");
  if (!value) return std::unexpected(invalid("missing value"));
  // Further param or value elements are not looked at, since child() returns the first of that
  // name.
  return decodeValue(value, 0);
}

}  // namespace xmlrpc

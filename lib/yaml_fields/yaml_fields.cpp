/*
 * Loads YAML text and decodes single nodes into C++ values. The Decode functions share one
 * contract: a null node gives the type's zero value, a node that does not fit gives an error with
 * its line, and `out` is changed only on success. Whether a scalar was quoted matters to the
 * numeric and boolean forms, which are recognized in plain scalars only.
 */
#include "lib/yaml_fields/yaml_fields.h"

#include <yaml-cpp/eventhandler.h>

#include <charconv>
#include <cmath>
#include <exception>
#include <sstream>

#include "lib/flags/duration.h"
#include "lib/flags/integer.h"
#include "lib/text/quote.h"

namespace yaml_fields {
namespace {

// Plain scalars are resolved by their look; quoted ones are always text.
bool Plain(const YAML::Node& v) { return v.Tag() == "?"; }

// Whatever is neither map nor sequence is called !!str, a plain 12 included; the scalar's resolved
// type is not worked out.
std::string_view KindOf(const YAML::Node& v) {
  if (v.IsMap()) return "!!map";
  if (v.IsSequence()) return "!!seq";
  return "!!str";
}

errors::Error TypeError(const YAML::Node& v, std::string_view into) {
  std::string shown =
      v.IsScalar() ? text::Quote(v.Scalar()) : std::string("a collection");
  // yaml-cpp counts lines from 0, messages from 1.
  return errors::Errorf("line {}: cannot unmarshal {} {} into {}",
                        v.Mark().line + 1, KindOf(v), shown, into);
}

// The YAML integer forms are the flag parser's: sign, 0x/0o/0b, leading-0
// octal.
bool ParseInteger(std::string_view s, std::int64_t& out) {
  const auto parsed = flags::ParseInt64(s);
  if (!parsed) return false;
  out = *parsed;
  return true;
}

bool ParseFloat(std::string_view s, double& out) {
  // from_chars accepts no leading '+', so it is dropped first; the end check below then refuses
  // trailing text, as in "1.5x".
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

// Text without any document gives a null node, not an error, which the Decode functions read as
// zero values; HoldsDocument tells that case apart.
errors::Result<YAML::Node> LoadFirstDocument(const std::string& text) {
  try {
    return YAML::Load(text);
  } catch (const std::exception& e) {
    return std::unexpected(errors::Errorf("yaml: {}", e.what()));
  }
}

// Lets the parser run through the first document with handlers that do nothing; HandleNextDocument
// returns false when there is none, as for empty text.
bool HoldsDocument(const std::string& text) {
  // Counts the document without building it.
  struct Ignore final : YAML::EventHandler {
    void OnDocumentStart(const YAML::Mark&) override {}
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}
  };
  try {
    std::istringstream in(text);
    YAML::Parser parser(in);
    Ignore ignore;
    return parser.HandleNextDocument(ignore);
  } catch (const std::exception&) {
    return true;  // something is there, if not a readable document
  }
}

errors::Status DecodeText(const YAML::Node& value, std::string& out) {
  if (value.IsNull()) {
    out.clear();
    return errors::Ok();
  }
  if (!value.IsScalar()) return std::unexpected(TypeError(value, "string"));
  // Plain and quoted scalars alike are taken as written, so a plain 007 stays "007".
  out = value.Scalar();
  return errors::Ok();
}

errors::Status DecodeInt64(const YAML::Node& value, std::int64_t& out) {
  if (value.IsNull()) {
    out = 0;
    return errors::Ok();
  }
  if (!value.IsScalar() || !Plain(value))
    return std::unexpected(TypeError(value, "int64"));
  const std::string& s = value.Scalar();
  if (ParseInteger(s, out)) return errors::Ok();
  double f = 0;
  // A number in float form is cut toward zero: 1e3 gives 1000 and -2.7 gives -2. The limits are
  // -2^63, which fits an int64, and 2^63, which does not, hence >= on one side and < on the other;
  // casting a value outside them would be undefined. isfinite turns away inf and nan, which
  // from_chars can read.
  if (ParseFloat(s, f) && std::isfinite(f) &&
      std::trunc(f) >= -9.2233720368547758e18 &&
      std::trunc(f) < 9.2233720368547758e18) {
    out = static_cast<std::int64_t>(std::trunc(f));
    return errors::Ok();
  }
  return std::unexpected(TypeError(value, "int64"));
}

errors::Status DecodeDuration(const YAML::Node& value,
                              std::chrono::nanoseconds& out) {
  if (value.IsNull()) {
    out = std::chrono::nanoseconds(0);
    return errors::Ok();
  }
  if (!value.IsScalar())
    return std::unexpected(TypeError(value, "time.Duration"));
  std::int64_t count = 0;
  // A plain integer is a count of nanoseconds, so 1000 is one microsecond. Other scalars, a quoted
  // "1000" among them, go to the duration parser, whose error gets the line put in front.
  if (Plain(value) && ParseInteger(value.Scalar(), count)) {
    out = std::chrono::nanoseconds(count);
    return errors::Ok();
  }
  auto parsed = flags::ParseDuration(value.Scalar());
  if (!parsed) {
    return std::unexpected(
        errors::Errorf("line {}: {}", value.Mark().line + 1, parsed.error()));
  }
  out = *parsed;
  return errors::Ok();
}

errors::Status DecodeBool(const YAML::Node& value, bool& out) {
  if (value.IsNull()) {
    out = false;
    return errors::Ok();
  }
  // A quoted "yes" is text and is refused, as are spellings outside the two lists, such as yEs.
  if (value.IsScalar() && Plain(value)) {
    static constexpr std::string_view kTrue[] = {
        "true", "True", "TRUE", "yes", "Yes", "YES", "on", "On", "ON"};
    static constexpr std::string_view kFalse[] = {
        "false", "False", "FALSE", "no", "No", "NO", "off", "Off", "OFF"};
    const std::string& s = value.Scalar();
    for (const auto t : kTrue) {
      // The comma operator assigns first, then yields the status to return.
      if (s == t) return out = true, errors::Ok();
    }
    for (const auto f : kFalse) {
      if (s == f) return out = false, errors::Ok();
    }
  }
  return std::unexpected(TypeError(value, "bool"));
}

}  // namespace yaml_fields

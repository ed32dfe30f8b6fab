#include "lib/dbus/object_path.h"

namespace dbus {
namespace {

bool IsAsciiAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

void AppendEscapedLabel(std::string& out, std::string_view label) {
  if (label.empty()) {
    out += '_';
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Room for the worst case, written through a pointer and cut to size:
  // a scrape escapes the name of every unit it reads.
  const std::size_t start = out.size();
  out.resize(start + 3 * label.size());
  char* to = out.data() + start;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    if (IsAsciiAlpha(c) || (i > 0 && IsAsciiDigit(c))) {
      *to++ = c;
      continue;
    }
    const auto b = static_cast<unsigned char>(c);
    *to++ = '_';
    *to++ = kHex[b >> 4];
    *to++ = kHex[b & 0xF];
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
}

std::string UnitObjectPath(std::string_view name) {
  std::string path;
  path.reserve(kSystemdUnitPathPrefix.size() + name.size() + 8);
  path += kSystemdUnitPathPrefix;
  AppendEscapedLabel(path, name);
  return path;
}

}  // namespace dbus

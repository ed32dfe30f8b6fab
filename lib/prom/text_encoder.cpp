#include <cstdint>
#include <cstring>
#include <vector>

#include "lib/prom/encode.h"

namespace prom {
namespace {

void AppendEscaped(std::string& out, std::string_view s, bool quotes) {
  for (const char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quotes) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// True when any byte of `w` equals `c`.
constexpr bool HasByte(std::uint64_t w, unsigned char c) {
  const std::uint64_t x = w ^ (kOnes * c);
  return ((x - kOnes) & ~x & (kOnes << 7)) != 0;
}

// Whether a label value holds a backslash, a double quote or a line end;
// eight bytes at a time, since values are scanned once per sample.
bool NeedsEscape(std::string_view s) {
  while (s.size() >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data(), 8);
    if (HasByte(w, '\\') || HasByte(w, '"') || HasByte(w, '\n')) return true;
    s.remove_prefix(8);
  }
  for (const char c : s) {
    if (c == '\\' || c == '"' || c == '\n') return true;
  }
  return false;
}

}  // namespace

// The fixed text before each label value of a descriptor's samples:
// {name=" for the first label, ,name=" for the others, in name order.
struct LabelPieces {
  const MetricDesc* desc = nullptr;
  std::vector<std::string> pieces;
  std::size_t total = 0;

  void For(const MetricDesc* d) {
    if (d == desc) return;
    desc = d;
    pieces.clear();
    total = 0;
    for (std::size_t k = 0; k < d->label_count(); ++k) {
      std::string piece(k == 0 ? "{" : ",");
      piece += d->LabelName(d->SortedIndex(k));
      piece += "=\"";
      total += piece.size() + 1;  // and the closing quote
      pieces.push_back(std::move(piece));
    }
  }
};

void EncodeText(const MetricFamily& family, std::string& out) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += family.type == ValueType::kCounter ? " counter\n" : " gauge\n";
  LabelPieces labels;
  for (const ConstSample& s : family.samples) {
    const std::size_t n = s.desc->label_count();
    labels.For(s.desc.get());
    std::size_t need = family.name.size() + labels.total + 3 + kMaxValueChars;
    bool plain = true;
    for (std::size_t k = 0; k < n; ++k) {
      const std::string_view v = s.SortedLabelValue(k);
      need += v.size();
      plain = plain && !NeedsEscape(v);
    }
    if (!plain) {
      // Rare: values with backslashes, quotes or line ends.
      out += family.name;
      for (std::size_t k = 0; k < n; ++k) {
        out += labels.pieces[k];
        AppendEscaped(out, s.SortedLabelValue(k), true);
        out += '"';
      }
      if (n > 0) out += '}';
      out += ' ';
      AppendValue(out, s.value);
      out += '\n';
      continue;
    }
    // One size check per sample, then plain copies into the room made.
    out.resize_and_overwrite(out.size() + need, [&](char* base, std::size_t) {
      char* p = base + out.size();
      const auto put = [&p](std::string_view t) {
        if (t.empty()) return;  // an empty view may hold no pointer
        std::memcpy(p, t.data(), t.size());
        p += t.size();
      };
      put(family.name);
      for (std::size_t k = 0; k < n; ++k) {
        put(labels.pieces[k]);
        put(s.SortedLabelValue(k));
        *p++ = '"';
      }
      if (n > 0) *p++ = '}';
      *p++ = ' ';
      p = WriteValue(p, s.value);
      *p++ = '\n';
      return static_cast<std::size_t>(p - base);
    });
  }
}

}  // namespace prom

/*
 * Appends one metric family to an output buffer in the requested format. Plain text goes straight
 * to EncodeText; the other formats first copy the family into a protocol-buffer message, which is
 * then written as length-prefixed binary or as protobuf text.
 */
#include <google/protobuf/text_format.h>

#include "lib/prom/encode.h"
#include "lib/prom/metrics.pb.h"

namespace prom {
namespace {

namespace pb = io::prometheus::client;

void ToProto(const MetricFamily& family, pb::MetricFamily& out) {
  out.set_name(family.name);
  out.set_help(family.help);
  out.set_type(family.type == ValueType::kCounter ? pb::COUNTER : pb::GAUGE);
  out.mutable_metric()->Reserve(static_cast<int>(family.samples.size()));
  for (const ConstSample& s : family.samples) {
    pb::Metric* m = out.add_metric();
    for (std::size_t k = 0; k < s.desc->label_count(); ++k) {
      pb::LabelPair* l = m->add_label();
      // LabelName takes a descriptor index, so the rank is converted first, while SortedLabelValue
      // takes the rank itself; both then refer to the same label.
      l->set_name(s.desc->LabelName(s.desc->SortedIndex(k)));
      l->set_value(std::string(s.SortedLabelValue(k)));
    }
    // The family's type decides, in line with set_type above; Gatherer::Add rejects samples of
    // another type.
    if (family.type == ValueType::kCounter) {
      m->mutable_counter()->set_value(s.value);
    } else {
      m->mutable_gauge()->set_value(s.value);
    }
  }
}

// Base-128, lowest seven bits first, with the high bit set on each byte but the last: 300 becomes
// 0xAC 0x02.
void AppendVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

}  // namespace

void Encode(Format format, const MetricFamily& family, std::string& out) {
  if (format == Format::kText) return EncodeText(family, out);
  pb::MetricFamily message;
  ToProto(family, message);
  switch (format) {
    case Format::kProtoDelimited:
      // A serialized message does not mark its own end, so its length must come first for a reader
      // to separate consecutive families.
      AppendVarint(out, message.ByteSizeLong());
      message.AppendToString(&out);
      break;
    case Format::kProtoText:
    case Format::kProtoCompact: {
      google::protobuf::TextFormat::Printer printer;
      printer.SetSingleLineMode(format == Format::kProtoCompact);
      std::string text;
      // PrintToString replaces its target's content, hence the separate string: `out` may already
      // hold earlier output.
      printer.PrintToString(message, &text);
      out += text;
      out += '\n';
      break;
    }
    case Format::kText:
      break;
  }
}

}  // namespace prom

/*
 * Keeps short label values back to back in an inline array, with the running end offset of each,
 * and moves them all to a heap vector once their number or text outgrows it. Whether heap_ is set
 * decides which form is read, so the two are never mixed.
 */
#include "lib/prom/label_values.h"

#include <cstring>

namespace prom {

LabelValues::LabelValues(std::initializer_list<std::string_view> values) {
  std::size_t total = 0;
  for (const std::string_view v : values) total += v.size();
  if (values.size() > kInlineCount || total > kInlineBytes) {
    for (const std::string_view v : values) push_back(v);
    return;
  }
  // A sample's values are made here, nearly always inline: checked once
  // for room rather than once per value.
  char* to = inline_.data();
  // The values "ab", "" and "c" leave the text "abc" and the ends 2, 2, 3: an empty value repeats
  // the end before it.
  for (const std::string_view v : values) {
    if (!v.empty()) std::memcpy(to, v.data(), v.size());
    to += v.size();
    ends_[count_++] = static_cast<std::uint8_t>(to - inline_.data());
  }
  bytes_ = static_cast<std::uint8_t>(total);
}

LabelValues::LabelValues(const std::vector<std::string>& values) {
  for (const std::string& v : values) push_back(v);
}

LabelValues::LabelValues(const LabelValues& other)
    : count_(other.count_),
      bytes_(other.bytes_),
      ends_(other.ends_),
      inline_(other.inline_) {
  if (other.heap_)
    heap_ = std::make_unique<std::vector<std::string>>(*other.heap_);
}

LabelValues& LabelValues::operator=(const LabelValues& other) {
  // Copies first and then moves, so an allocation that throws leaves the target as it was.
  if (this != &other) *this = LabelValues(other);
  return *this;
}

void LabelValues::push_back(std::string_view value) {
  if (!heap_ && count_ < kInlineCount &&
      bytes_ + value.size() <= kInlineBytes) {
    if (!value.empty()) {
      std::memcpy(inline_.data() + bytes_, value.data(), value.size());
    }
    bytes_ = static_cast<std::uint8_t>(bytes_ + value.size());
    ends_[count_++] = bytes_;
    return;
  }
  if (!heap_) {
    // Move what is inline to the heap, then keep everything there.
    auto moved = std::make_unique<std::vector<std::string>>();
    moved->reserve(count_ + 1);
    // operator[] reads the inline form only while heap_ is null, so heap_ is set after this loop
    // and the counts are cleared last.
    for (std::size_t i = 0; i < count_; ++i) moved->emplace_back((*this)[i]);
    heap_ = std::move(moved);
    count_ = 0;
    bytes_ = 0;
  }
  heap_->emplace_back(value);
}

}  // namespace prom

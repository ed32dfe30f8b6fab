#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prom {

// The label values of one sample. Up to 8 values with 78 bytes of text in
// all are stored inside the object (96 bytes, so a sample fills two cache
// lines), so making, copying and moving a typical
// sample allocates nothing and a family's samples lie together in memory;
// larger sets go to the heap.
class LabelValues {
 public:
  LabelValues() = default;
  LabelValues(std::initializer_list<std::string_view> values);
  LabelValues(const std::vector<std::string>& values);  // NOLINT: implicit
  LabelValues(const LabelValues& other);
  LabelValues(LabelValues&& other) noexcept = default;
  LabelValues& operator=(const LabelValues& other);
  LabelValues& operator=(LabelValues&& other) noexcept = default;
  ~LabelValues() = default;

  std::size_t size() const { return heap_ ? heap_->size() : count_; }
  bool empty() const { return size() == 0; }
  std::string_view operator[](std::size_t i) const {
    if (heap_) return (*heap_)[i];
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(inline_.data() + begin, ends_[i] - begin);
  }

  void push_back(std::string_view value);

  // Whether the values are stored inside the object, and then their text
  // back to back.
  bool stored_inline() const { return !heap_; }
  std::string_view inline_text() const {
    return std::string_view(inline_.data(), bytes_);
  }

 private:
  static constexpr std::size_t kInlineCount = 8;
  static constexpr std::size_t kInlineBytes = 78;

  std::unique_ptr<std::vector<std::string>> heap_;
  std::uint8_t count_ = 0;
  std::uint8_t bytes_ = 0;
  std::array<std::uint8_t, kInlineCount> ends_{};
  // Zeroed once made, so that copies and moves take all of it at a fixed
  // size, a few vector moves, rather than a memcpy call sized to the text.
  std::array<char, kInlineBytes> inline_{};
};

}  // namespace prom

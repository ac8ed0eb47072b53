// Text of a record the front end reads in bulk (a week's occurrences: their uids, titles, places
// and colours). A Text read from the core points into the buffer the value came in and shares
// it, so a list of records holds that one buffer rather than an allocation per field, and copying
// a record copies no text. A Text made from a std::string owns a copy of it.
#pragma once

#include <compare>
#include <cstddef>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace vorel::client {

class Text {
 public:
  Text() = default;
  Text(std::string text);  // NOLINT(google-explicit-constructor): records are filled like strings
  Text(const char* text) : Text(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  // Bytes that stay valid while `block` lives. Short ones (a colour, an empty or short place) are
  // copied into the Text instead, so reading, copying and freeing them touches no shared count.
  static Text shared(const std::shared_ptr<const void>& block, std::string_view bytes) {
    Text out;
    if (bytes.size() <= kSmall) {
      std::memcpy(out.small_, bytes.data(), bytes.size());
      out.data_ = out.small_;
    } else {
      out.block_ = block;
      out.data_ = bytes.data();
    }
    out.size_ = bytes.size();
    return out;
  }

  Text(const Text& other) : block_(other.block_), size_(other.size_) { take(other); }
  Text(Text&& other) noexcept : block_(std::move(other.block_)), size_(other.size_) { take(other); }
  Text& operator=(const Text& other) {
    if (this != &other) {
      block_ = other.block_;
      size_ = other.size_;
      take(other);
    }
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      block_ = std::move(other.block_);
      size_ = other.size_;
      take(other);
    }
    return *this;
  }

  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  operator std::string() const { return std::string(view()); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool starts_with(std::string_view prefix) const { return view().starts_with(prefix); }
  void clear() { *this = Text(); }

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
    return a.view() <=> b.view();
  }
  friend std::ostream& operator<<(std::ostream& out, const Text& t) { return out << t.view(); }

 private:
  static constexpr std::size_t kSmall = 16;

  // Points at `other`'s bytes, or at a copy of them here when they are kept inline.
  void take(const Text& other) {
    if (other.data_ == other.small_) {
      std::memcpy(small_, other.small_, kSmall);
      data_ = small_;
    } else {
      data_ = other.data_;
    }
  }

  std::shared_ptr<const void> block_;
  const char* data_ = "";
  std::size_t size_ = 0;
  char small_[kSmall] = {};
};

inline Text::Text(std::string text) {
  if (text.empty()) return;
  if (text.size() <= kSmall) {
    std::memcpy(small_, text.data(), text.size());
    data_ = small_;
    size_ = text.size();
    return;
  }
  auto owned = std::make_shared<const std::string>(std::move(text));
  data_ = owned->data();
  size_ = owned->size();
  block_ = std::move(owned);
}

}  // namespace vorel::client

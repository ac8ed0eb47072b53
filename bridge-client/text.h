// Text of a record the front end reads in bulk (a week's occurrences: their uids, titles, places
// and colours). A Text read from the core points into the buffer the value came in and shares
// it, so a list of records holds that one buffer rather than an allocation per field, and copying
// a record copies no text. A Text made from a std::string owns a copy of it.
#pragma once

#include <compare>
#include <cstddef>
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
  // Bytes that stay valid while `block` lives.
  static Text shared(std::shared_ptr<const void> block, std::string_view bytes) {
    Text out;
    out.block_ = std::move(block);
    out.data_ = bytes.data();
    out.size_ = bytes.size();
    return out;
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
  std::shared_ptr<const void> block_;
  const char* data_ = "";
  std::size_t size_ = 0;
};

inline Text::Text(std::string text) {
  if (text.empty()) return;
  auto owned = std::make_shared<const std::string>(std::move(text));
  data_ = owned->data();
  size_ = owned->size();
  block_ = std::move(owned);
}

}  // namespace vorel::client

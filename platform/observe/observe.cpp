#include "platform/observe/observe.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>
#include <string>

namespace vorel::platform {

bool sameText(std::string_view a, std::string_view b) {
  if (a == b) return true;
  // Texts of plain ASCII are canonically equal only when they are the same bytes.
  const auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(a) && ascii(b)) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return false;
  const icu::UnicodeString left = nfd->normalize(icu::UnicodeString::fromUTF8(a), status);
  const icu::UnicodeString right = nfd->normalize(icu::UnicodeString::fromUTF8(b), status);
  return U_SUCCESS(status) && left == right;
}

size_t textHash(std::string_view text) {
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII is its own decomposed form.
  if (ascii) return std::hash<std::string_view>{}(text);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  if (U_FAILURE(status)) return std::hash<std::string_view>{}(text);
  const icu::UnicodeString decomposed = nfd->normalize(icu::UnicodeString::fromUTF8(text), status);
  if (U_FAILURE(status)) return std::hash<std::string_view>{}(text);
  std::string bytes;
  decomposed.toUTF8String(bytes);
  return std::hash<std::string>{}(bytes);
}

Signal::Connection& Signal::Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    reset();
    entry_ = std::move(other.entry_);
  }
  return *this;
}

void Signal::Connection::reset() {
  if (auto entry = entry_.lock()) {
    entry->live = false;
    entry->slot = nullptr;
  }
  entry_.reset();
}

bool Signal::Connection::connected() const {
  auto entry = entry_.lock();
  return entry && entry->live;
}

Signal::Connection Signal::connect(Slot slot) {
  // Entries of dropped connections are swept here rather than during an emission.
  std::erase_if(entries_, [](const auto& e) { return !e->live; });
  auto entry = std::make_shared<SignalEntry>();
  entry->slot = std::move(slot);
  entries_.push_back(entry);
  return Connection(entry);
}

void Signal::emit() const {
  // A copy, so that slots may connect or disconnect while it runs.
  const auto entries = entries_;
  for (const auto& entry : entries) {
    if (!entry->live) continue;
    auto slot = entry->slot;  // the slot may reset its own connection while it runs
    slot();
  }
}

size_t Signal::size() const {
  return std::count_if(entries_.begin(), entries_.end(), [](const auto& e) { return e->live; });
}

}  // namespace vorel::platform

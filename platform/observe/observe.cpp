#include "platform/observe/observe.h"

#include <algorithm>

namespace vorel::platform {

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

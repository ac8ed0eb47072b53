// Change signals for state the views draw from. A view connects to the signal of each property it
// reads and redraws when it fires; state assigns through Observed, which fires only when the value
// really changed. Everything here runs on the main thread: there are no locks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorel::platform {

// A list of slots called, in the order they connected, each time the signal is emitted.
class Signal {
 public:
  using Slot = std::function<void()>;

  // Keeps one slot connected while it lives; dropping or resetting it disconnects the slot.
  class Connection {
   public:
    Connection() = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { reset(); }

    void reset();
    bool connected() const;

   private:
    friend class Signal;
    explicit Connection(std::weak_ptr<struct SignalEntry> entry) : entry_(std::move(entry)) {}
    std::weak_ptr<SignalEntry> entry_;
  };

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  [[nodiscard]] Connection connect(Slot slot);
  // Calls every slot connected when the emission starts and still connected when its turn
  // comes, so a slot may connect, disconnect or emit again without harm.
  void emit() const;
  size_t size() const;

 private:
  std::vector<std::shared_ptr<SignalEntry>> entries_;
};

struct SignalEntry {
  Signal::Slot slot;
  bool live = true;
};

// Whether two texts are canonically equivalent: the same text in Unicode's eyes, however its
// accents are composed ("é" as one code point or as "e" and a combining accent).
bool sameText(std::string_view a, std::string_view b);
// A hash that agrees with sameText: canonically equivalent texts hash alike.
size_t textHash(std::string_view text);

// How Observed compares: texts by canonical equivalence, everything else by its own ==.
template <class T>
bool sameValue(const T& a, const T& b) {
  return a == b;
}
inline bool sameValue(const std::string& a, const std::string& b) { return sameText(a, b); }
inline bool sameValue(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  return a.has_value() == b.has_value() && (!a || sameText(*a, *b));
}

// One observed property. set() reports only a value that differs from the current one (an equal
// one is still stored); assign() reports without comparing, for properties whose every
// assignment counts.
template <class T>
class Observed {
 public:
  Observed() = default;
  explicit Observed(T value) : value_(std::move(value)) {}
  Observed(const Observed&) = delete;
  Observed& operator=(const Observed&) = delete;

  const T& get() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }

  // Returns whether the value changed (and observers were told).
  bool set(T value) {
    // The very same value is not stored again: a reader may hold a reference into it.
    if (value == value_) return false;
    const bool same = sameValue(value, value_);
    value_ = std::move(value);
    if (same) return false;
    changed_.emit();
    return true;
  }
  // Stores and reports whatever the value.
  void assign(T value) {
    value_ = std::move(value);
    changed_.emit();
  }
  // Changes the value in place and reports it.
  template <class F>
  void mutate(F&& change) {
    std::forward<F>(change)(value_);
    changed_.emit();
  }

  [[nodiscard]] Signal::Connection observe(Signal::Slot slot) const {
    return changed_.connect(std::move(slot));
  }
  Signal& changed() const { return changed_; }

 private:
  T value_{};
  mutable Signal changed_;
};

}  // namespace vorel::platform

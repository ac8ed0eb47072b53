// The most the process's heap grew by while a HeapGrowth lives, counted through the address
// sanitizer's allocator hooks, for tests that bound what a hostile peer can make us hold.
// VOREL_HEAP_HOOKS is defined where the hooks exist (ASan builds); elsewhere such tests skip.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator hooks; GCC ships no header for them, its runtime has them all the same.
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#define VOREL_HEAP_HOOKS 1
#endif

namespace vorel::testing {

#ifdef VOREL_HEAP_HOOKS
// Every allocation in every thread counts, so the figure is an upper bound of what the code under
// test held.
class HeapGrowth {
 public:
  HeapGrowth() {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    EXPECT_TRUE(installed);
    held_ = 0;
    peak_ = 0;
    counting_ = true;
  }
  ~HeapGrowth() { counting_ = false; }
  HeapGrowth(const HeapGrowth&) = delete;
  HeapGrowth& operator=(const HeapGrowth&) = delete;
  int64_t peak() const { return peak_.load(); }

 private:
  static void on_malloc(const volatile void*, size_t size) {
    if (!counting_.load(std::memory_order_relaxed)) return;
    const int64_t now = held_.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  static void on_free(const volatile void* ptr) {
    if (ptr == nullptr || !counting_.load(std::memory_order_relaxed)) return;
    held_.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(ptr)));
  }
  static inline std::atomic<bool> counting_{false};
  static inline std::atomic<int64_t> held_{0};
  static inline std::atomic<int64_t> peak_{0};
};
#endif

}  // namespace vorel::testing

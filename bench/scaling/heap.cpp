// Counting the heap. Under AddressSanitizer its allocator hooks see every block; elsewhere this
// program's own malloc family stands before glibc's, which every library's calls reach too, and
// counts each block by its usable size on the way in and out.
#include "bench/scaling/heap.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include <malloc.h>
#include <unistd.h>

namespace vorel::bench::heap {
namespace {

std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void grew(size_t size) {
  const int64_t now = g_held.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed) +
                      static_cast<int64_t>(size);
  int64_t seen = g_peak.load(std::memory_order_relaxed);
  while (now > seen && !g_peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void shrank(size_t size) {
  g_held.fetch_sub(static_cast<int64_t>(size), std::memory_order_relaxed);
}

}  // namespace

int64_t held() { return g_held.load(std::memory_order_relaxed); }
void restart_peak() { g_peak.store(held(), std::memory_order_relaxed); }
int64_t peak() { return g_peak.load(std::memory_order_relaxed); }

}  // namespace vorel::bench::heap

#if defined(__SANITIZE_ADDRESS__)

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*on_malloc)(const volatile void*, size_t),
                                              void (*on_free)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* p);
}

namespace {

void on_malloc(const volatile void*, size_t size) { vorel::bench::heap::grew(size); }
void on_free(const volatile void* p) {
  if (p != nullptr) vorel::bench::heap::shrank(__sanitizer_get_allocated_size(p));
}
// Installed before main, so that nothing freed later was allocated unseen.
[[maybe_unused]] const bool g_installed =
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free) != 0;

}  // namespace

#else

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

void* counted(void* p) {
  if (p != nullptr) vorel::bench::heap::grew(malloc_usable_size(p));
  return p;
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept { return counted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) noexcept { return counted(__libc_calloc(count, size)); }

void free(void* p) noexcept {
  if (p == nullptr) return;
  vorel::bench::heap::shrank(malloc_usable_size(p));
  __libc_free(p);
}

void* realloc(void* p, size_t size) noexcept {
  if (p == nullptr) return malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  const size_t before = malloc_usable_size(p);
  void* moved = __libc_realloc(p, size);
  if (moved == nullptr) return nullptr;  // p stays as it was
  vorel::bench::heap::shrank(before);
  return counted(moved);
}

void* reallocarray(void* p, size_t count, size_t size) noexcept {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, total);
}

void* memalign(size_t alignment, size_t size) noexcept {
  return counted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return EINVAL;
  void* p = memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) noexcept { return memalign(static_cast<size_t>(getpagesize()), size); }

}  // extern "C"

#endif

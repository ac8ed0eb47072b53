// Defaults for AddressSanitizer when the test program runs outside ./test. Asio 1.22 allocates an
// io_context's posted functions with operator new and may later free the block from its
// per-thread cache with free(); that mix is Asio's, harmless with glibc, and would otherwise stop
// every coroutine-heavy test.
extern "C" const char* __asan_default_options() { return "alloc_dealloc_mismatch=0"; }

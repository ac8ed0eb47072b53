// AddressSanitizer's settings for the web tests. QtWebEngine's Chromium is not built with the
// sanitizers but runs inside this process. It deletes some objects through a base of another size
// (its own allocator's sized delete), and it leaves process-wide singletons and per-thread blocks
// to the end of the process, some allocated from code without frame pointers, so the leak report
// cannot even say where they came from. The leak check is therefore off for this program (its
// ctest entries say so too, over ./test's ASAN_OPTIONS); every other check stays on.
extern "C" const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0:new_delete_type_mismatch=0:detect_leaks=0";
}

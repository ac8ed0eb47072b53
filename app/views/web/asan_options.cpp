// AddressSanitizer's settings for the web tests. QtWebEngine's Chromium is not built with the
// sanitizers but runs inside this process: it deletes some objects through a base of another
// size (by design, with its own allocator's sized delete), and it leaves its process-wide
// singletons, and fontconfig's caches, to the end of the process. Those reports are Chromium's,
// not ours; every other check stays on.
extern "C" const char* __asan_default_options() {
  return "alloc_dealloc_mismatch=0:new_delete_type_mismatch=0";
}

extern "C" const char* __lsan_default_suppressions() {
  return "leak:libQt6WebEngineCore.so\n"
         "leak:libfontconfig.so\n";
}

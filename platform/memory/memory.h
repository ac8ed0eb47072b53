// Giving the heap's freed memory back to the system. glibc's allocator keeps pages it was given
// back by free() for the next allocation, and after a burst (a long conversation read, a list
// rebuilt) those can be megabytes the program no longer uses but the machine still counts as
// ours; malloc_trim hands the whole free pages back, in every arena.
#pragma once

namespace vorel::platform {

// Returns the free pages of every arena to the system. Takes a few milliseconds on a heap of tens
// of megabytes: call it when the program has gone quiet, not on every change. Elsewhere than
// glibc, nothing.
void releaseFreedMemory();

}  // namespace vorel::platform

// The heap a stretch of the program holds at most: every allocation of every thread counts, the
// libraries' through malloc as much as ours through operator new.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorel::bench::heap {

// What the heap holds now, in bytes.
int64_t held();
// Starts a new high-water mark at what the heap holds now.
void restart_peak();
// The most the heap held since restart_peak().
int64_t peak();

}  // namespace vorel::bench::heap

// Settings of the C library's allocator for a long-running process that moves
// bulk data in frames of tens of KiB.
#pragma once
#include <cstddef>

namespace tv {

// How much free memory the top of the heap may keep before the allocator
// gives it back to the kernel.
inline constexpr std::size_t kHeapKeepFree = 8 << 20;

// Call once at start, before any threads. By default glibc returns the top
// of the heap as soon as 128 KiB or more of it is free, and takes it back on
// the next allocations: under a bulk transfer the write queue's frames come
// and go, and every round trip of that memory costs a page fault per 4 KiB
// touched (a fifth of the tunnel's CPU). Here the heap keeps up to
// kHeapKeepFree free at its top (a bounded amount, given back beyond that),
// and buffers up to 1 MiB come from the heap rather than from a mapping of
// their own each time (setting the trim threshold ends glibc's own moving of
// that threshold).
void TuneHeap();

}  // namespace tv

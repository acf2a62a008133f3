/*
 * Sets glibc's trim and mmap thresholds for the whole process.
 */
#include "base/heap.hpp"

#include <malloc.h>

namespace tv {

void TuneHeap() {
  ::mallopt(M_TRIM_THRESHOLD, int(kHeapKeepFree));
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

}  // namespace tv

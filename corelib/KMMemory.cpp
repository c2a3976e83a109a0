// Keeps the memory of image-sized buffers for reuse while a batch job runs.
#include "KMMemory.h"

#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {
int s_depth = 0;
}

KMReuseLargeBuffers::KMReuseLargeBuffers()
{
    if (s_depth++ > 0)
        return;
#if defined(__GLIBC__)
    // Buffers below 32 MB (the most glibc allows here) come from the heap
    // instead of their own mapping, and up to 512 MB of freed heap stay.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 512 * 1024 * 1024);
#endif
}

KMReuseLargeBuffers::~KMReuseLargeBuffers()
{
    if (--s_depth > 0)
        return;
#if defined(__GLIBC__)
    // The library's defaults again; what the job kept goes back now.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
    malloc_trim(0);
#endif
}

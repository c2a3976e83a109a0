// Keeps the memory of image-sized buffers for reuse while a batch job runs.
#include "KMMemory.h"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <magick/MagickCore.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

int s_depth = 0;

// What malloc gave for each block handed to ImageMagick. Never destroyed:
// ImageMagick releases its last buffers when the process ends.
struct AlignedBlocks {
    std::mutex mutex;
    std::unordered_map<void *, void *> raw;
};

AlignedBlocks &alignedBlocks()
{
    static AlignedBlocks *blocks = new AlignedBlocks;
    return *blocks;
}

void *acquireAligned(size_t size, size_t alignment)
{
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || size > SIZE_MAX - alignment)
        return nullptr;
    void *raw = std::malloc(size + alignment);
    if (!raw)
        return nullptr;
    void *aligned = reinterpret_cast<void *>((reinterpret_cast<uintptr_t>(raw) + alignment - 1) & ~(alignment - 1));
    AlignedBlocks &blocks = alignedBlocks();
    try {
        const std::lock_guard<std::mutex> lock(blocks.mutex);
        blocks.raw.emplace(aligned, raw);
    } catch (...) {
        std::free(raw);
        return nullptr;
    }
    return aligned;
}

// A block that ImageMagick took before the switch came from posix_memalign.
void relinquishAligned(void *memory)
{
    void *raw = memory;
    {
        AlignedBlocks &blocks = alignedBlocks();
        const std::lock_guard<std::mutex> lock(blocks.mutex);
        const auto it = blocks.raw.find(memory);
        if (it != blocks.raw.end()) {
            raw = it->second;
            blocks.raw.erase(it);
        }
    }
    std::free(raw);
}

} // namespace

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
    // Once set, glibc no longer raises its thresholds to the buffers freed,
    // so its starting values would stay for good: every image-sized buffer
    // of a later job would get a mapping of its own and pay its page faults
    // again for every file. The thresholds it raises itself to after a
    // freed 32 MB buffer instead: buffers stay on the heap, and at most
    // 64 MB of freed heap is kept. What the job kept goes back now.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
    malloc_trim(0);
#endif
}

void useReusableMagickBuffers()
{
    static std::once_flag once;
    std::call_once(once, [] { SetMagickAlignedMemoryMethods(acquireAligned, relinquishAligned); });
}

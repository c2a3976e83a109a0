// Keeps the memory of image-sized buffers for reuse while a batch job runs.
#pragma once

// While an object of this class lives, freed buffers of up to 32 MB stay
// with the process and serve the next allocation of their size. A job that
// makes two or three image-sized buffers per file otherwise has them mapped
// and unmapped anew for every file, and the page faults of that cost more
// than the work on the pixels. At the end the kept memory is given back,
// and image-sized buffers go on coming from the heap.
class KMReuseLargeBuffers
{
public:
    KMReuseLargeBuffers();
    ~KMReuseLargeBuffers();
    KMReuseLargeBuffers(const KMReuseLargeBuffers &) = delete;
    KMReuseLargeBuffers &operator=(const KMReuseLargeBuffers &) = delete;
};

// ImageMagick's pixel buffers (cache-line aligned) come from malloc from
// now on, aligned here. glibc's aligned allocation asks the heap for the
// size plus the alignment, so the block of a freed page, once small
// allocations sit on both sides of it, never serves the next page of the
// same size: the heap grew by a page for many files and kept growing from
// run to run. Before ImageMagick's first use; calling it again does nothing.
void useReusableMagickBuffers();

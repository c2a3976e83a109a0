#pragma once

// What the program knows of the archive's contents. (Grows with the queries.)
class KMArchiveDatas
{
public:
    // Refresh the archive data after each sent image.
    static inline bool st_bUpdateAfterImageSending = true;
};

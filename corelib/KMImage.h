#pragma once

// The image of the entity tree. (Grows with the DICOM families.)
class KMImage
{
public:
    // With true, loaded images keep their memory until they are unloaded.
    static void disableFreeMemory(bool disable) { s_freeMemoryDisabled = disable; }
    static bool freeMemoryDisabled() { return s_freeMemoryDisabled; }

private:
    static inline bool s_freeMemoryDisabled = false;
};

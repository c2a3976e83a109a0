// Runs a fuzz target without libFuzzer: every file of the seed folders once,
// then a fixed number of deterministic mutations of each seed. Used in the
// normal test run so that every target stays exercised; scripts/fuzz.sh
// builds the same targets with clang's libFuzzer for real fuzzing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);
// Declared weak: when a target does not define it, its address is null, and main calls it only
// when it exists.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) __attribute__((weak));

// Only regular files directly in dir are kept: "." and "..", subfolders and entries that stat
// fails on are skipped. A folder that cannot be opened gives an empty list.
static std::vector<std::string> filesIn(const std::string &dir)
{
    std::vector<std::string> out;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            const std::string p = dir + "/" + e->d_name;
            struct stat st;
            if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                out.push_back(p);
        }
        closedir(d);
    }
    return out;
}

int main(int argc, char **argv)
{
    if (LLVMFuzzerInitialize)
        LLVMFuzzerInitialize(&argc, &argv);
    int mutations = 2000;
    std::vector<std::vector<uint8_t>> seeds;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // The count applies to every seed, including those read before this option, because
        // mutation starts only after all arguments are read. A value that is not a number gives 0,
        // which runs the seeds alone.
        if (a.rfind("-runs=", 0) == 0) {
            mutations = std::atoi(a.c_str() + 6);
            continue;
        }
        for (const std::string &f : filesIn(a)) {
            std::ifstream in(f, std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    // Without any seed file, one empty input still runs, so the target is always called.
    if (seeds.empty())
        seeds.emplace_back();
    // A fixed, nonzero xorshift64 state makes every run the same, so any fault reproduces. The
    // state runs on across seeds, so a seed's mutations also depend on the seeds before it.
    uint64_t state = 0x9e3779b97f4a7c15ull;
    auto next = [&state]() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    size_t runs = 0;
    for (const auto &s : seeds) {
        LLVMFuzzerTestOneInput(s.data(), s.size());
        ++runs;
        for (int m = 0; m < mutations; ++m) {
            std::vector<uint8_t> v = s;
            const int edits = 1 + int(next() % 8);
            for (int e = 0; e < edits; ++e) {
                const uint64_t r = next();
                switch (r % 4) {
                case 0: // flip a byte
                    if (!v.empty())
                        v[next() % v.size()] = uint8_t(next());
                    break;
                case 1: // insert bytes
                    // Inserts 1 to 4 copies of one byte at any position from the start to the end.
                    v.insert(v.begin() + (v.empty() ? 0 : next() % (v.size() + 1)), 1 + next() % 4, uint8_t(next()));
                    break;
                case 2: // cut the tail
                    if (!v.empty())
                        v.resize(next() % v.size());
                    break;
                default: // erase a run
                    if (v.size() > 2) {
                        // at lies in 0..size-2 and the count in 1..size-at-1. With size 5, at ≤ 3
                        // and the erase ends by index 4, so the last byte always survives.
                        const size_t at = next() % (v.size() - 1);
                        v.erase(v.begin() + at, v.begin() + at + 1 + next() % (v.size() - at - 1));
                    }
                }
            }
            LLVMFuzzerTestOneInput(v.data(), v.size());
            ++runs;
        }
    }
    // Reached only when no input trapped, since a trap ends the process.
    std::printf("fuzz target ran %zu inputs without a fault\n", runs);
    return 0;
}

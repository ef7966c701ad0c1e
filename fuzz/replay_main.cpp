/*
 * Replays fuzz inputs without libFuzzer: each argument is a file, or a
 * folder whose files are all replayed.  Any broken invariant aborts.
 */
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

// Gathers the files each argument stands for and hands their whole contents, one by one, to the
// fuzz target in this same process, so an abort there ends the run before the summary is printed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

// False means only that the file could not be opened; the target's own result is ignored.
static bool replay(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // An empty file gives size 0, and data may then be null.
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    return true;
}

int main(int argc, char **argv)
{
    int count = 0, failed = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path arg(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(arg)) {
            for (const auto &e : std::filesystem::recursive_directory_iterator(arg))
                if (e.is_regular_file())
                    files.push_back(e.path());
        } else {
            // A path that does not exist also lands here, and is counted as failed when replay
            // cannot open it.
            files.push_back(arg);
        }
        for (const auto &f : files) {
            ++count;
            if (!replay(f)) {
                std::fprintf(stderr, "cannot read %s\n", f.string().c_str());
                ++failed;
            }
        }
    }
    // Without this, an empty folder would pass as success.
    if (count == 0) {
        std::fprintf(stderr, "no inputs to replay\n");
        return 1;
    }
    std::printf("replayed: %d passed, %d failed\n", count - failed, failed);
    return failed ? 1 : 0;
}

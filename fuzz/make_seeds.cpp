/*
 * Writes the fuzzer's seed corpus into the folder given: small movies of
 * every pixel format and storage code, odd widths and annotation sizes,
 * each followed by a few operations (see hix_fuzzer.cpp).
 */
#include <cstdio>
#include <string>
#include <vector>

#include "movie_writer.h"

namespace mw = movie_writer;

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    struct format {
        uint16_t compression, bit_count;
        uint32_t clr_important;
    } formats[] = {{0, 8, 0},  {0, 16, 1024}, {0, 16, 4096}, {0, 16, 16384}, {0, 16, 2048}, {0, 24, 0},
                   {0, 48, 0}, {2, 8, 0},     {2, 16, 4096}, {2, 48, 0},     {3, 16, 0},    {3, 24, 0}};
    const int32_t widths[] = {1, 3, 5};
    const uint32_t annotations[] = {8, 12, 7};
    const std::vector<uint8_t> ops = {0, 0, 3, 0, 5, 0, 1, 0}; /* read, read, seek 1, read, ... */
    int n = 0;
    for (const format &f : formats)
        for (int32_t w : widths)
            for (uint32_t a : annotations) {
                mw::params p;
                p.compression = f.compression;
                p.bit_count = f.bit_count;
                p.clr_important = f.clr_important;
                p.cfa_code = 3;
                p.width = w;
                p.height = 2;
                p.frame_count = 2;
                p.annotation_size = a;
                std::vector<uint8_t> bytes = mw::build(p).flat();
                bytes.insert(bytes.end(), ops.begin(), ops.end());
                bytes.push_back(static_cast<uint8_t>(ops.size()));
                char name[64];
                std::snprintf(name, sizeof name, "/seed-%03d", n++);
                if (!mw::write_file(argv[1] + std::string(name), bytes)) {
                    std::fprintf(stderr, "cannot write into %s\n", argv[1]);
                    return 1;
                }
            }
    std::printf("%d seeds\n", n);
    return 0;
}

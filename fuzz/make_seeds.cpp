/*
 * Writes the fuzzer's seed corpus into the folder given: small movies of
 * every stored kind in the writer's catalogue, with odd widths and
 * annotation sizes, each followed by a few operations (see hix_fuzzer.cpp).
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
    const int32_t widths[] = {1, 3, 5};
    const uint32_t annotations[] = {8, 12, 7};
    const std::vector<uint8_t> ops = {0, 0, 3, 0, 5, 0, 1, 0}; /* read, read, seek 1, read, ... */
    int n = 0;
    for (size_t k = 0; k < mw::stored_kind_count; ++k)
        for (int32_t w : widths)
            for (uint32_t a : annotations) {
                mw::params p(mw::stored_kinds[k]);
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

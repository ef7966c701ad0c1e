/* `hix sample`, run as a user runs it: the sample movies it writes. */
#include "tool_harness.h"

namespace {

using namespace tool_harness;

/* Every kind in the writer's catalogue, as the library reads it back. */
TEST_F(tool, SampleWritesEachFormatForTheLibrary)
{
    for (size_t k = 0; k < mw::stored_kind_count; ++k) {
        const mw::stored_kind &kind = mw::stored_kinds[k];
        SCOPED_TRACE(kind.name);
        result r = run(std::string("sample s.cine --force --size 33x17 --frames 5 --rate=250 --format ") + kind.name);
        ASSERT_EQ(r.status, 0) << r.err;
        // These parameters are never written to a file: they only give the expected values, so
        // their size must match the --size above.
        mw::params p(kind);
        p.width = 33;
        p.height = 17;
        movie_info info{};
        ASSERT_EQ(get_info(path("s.cine").c_str(), info), 1);
        EXPECT_EQ(info.width, 33);
        EXPECT_EQ(info.height, 17);
        EXPECT_EQ(info.frame_count, 5);
        EXPECT_EQ(info.frame_rate, 250);
        EXPECT_EQ(info.pixel_bits, ref::pixel_bits(p));
        EXPECT_EQ(info.out_pixel_bytes, mw::delivered_pixel_bytes(p.bit_count, p.compression));
        // Kinds with compression 2 are reported by their colour filter code plus one, so code 3
        // reads back as 4; the others keep their own value.
        EXPECT_EQ(info.compression, kind.compression == 2 ? static_cast<int32_t>(kind.cfa_code) + 1 : kind.compression);
        /* The pattern moves, and its bright disc reaches the top of the sample range (TIFF holds stored values). */
        const std::string ext = have_tiff ? ".tif" : ".png";
        ASSERT_EQ(run("export s.cine --force -o 'f%d" + ext + "' --depth " +
                      std::to_string(mw::sample_bytes(p.bit_count) == 2 ? 16 : 8))
                      .status,
                  0);
        // A TIFF frame may be stored as three pages, one a channel, which are joined before
        // comparing; otherwise its single page is the picture.
        auto load = [&](const std::string &name, decoded &img) {
            std::vector<decoded> pages;
            if (!have_tiff)
                return read_png(path(name), img);
            if (!read_tiff(path(name), pages))
                return false;
            img = pages.size() == 3 ? composite(pages, 0) : pages.at(0);
            return true;
        };
        decoded first, last;
        ASSERT_TRUE(load("f0" + ext, first));
        ASSERT_TRUE(load("f4" + ext, last));
        EXPECT_NE(first.samples, last.samples);
        // Samples of 12 bits peak at 4095 in TIFF, which keeps stored values, but at 65535 in a
        // 16-bit PNG, which scales them up.
        const int top = have_tiff || mw::sample_bytes(p.bit_count) == 1 ? (1 << ref::sample_bits(p)) - 1 : 65535;
        EXPECT_EQ(*std::max_element(first.samples.begin(), first.samples.end()), top);
    }
}

/* A movie of 96 MiB written within 64 MiB of address space: memory does not grow with it. */
TEST_F(tool, SampleMemoryDoesNotGrowWithTheMovie)
{
    if (under_asan)
        GTEST_SKIP() << "not run under AddressSanitizer, which needs far more address space of its own";
    // ulimit counts in KiB: 65536 is 64 MiB, less than the 96 frames of 1 MiB each.
    result r = run("sample big.cine --format gray8 --size 1024x1024 --frames 96", "ulimit -v 65536 &&");
    ASSERT_EQ(r.status, 0) << r.err;
    // Beyond 908 bytes, each frame adds an 8-byte table entry, 8 bytes ahead of its samples, and
    // the samples: 100665740 in all.
    EXPECT_EQ(fs::file_size(dir / "big.cine"), 908u + 96 * 8 + 96 * (8u + 1024 * 1024));
    movie_info info{};
    ASSERT_EQ(get_info(path("big.cine").c_str(), info), 1);
    EXPECT_EQ(info.frame_count, 96);
}

TEST_F(tool, SampleShowsTheProgressLineOfExport)
{
    const std::string typescript = path("typescript");
    // script runs the tool on a pseudo-terminal and records what it shows; -e passes on the tool's
    // exit status, and timeout ends a hung run after 120 seconds.
    const std::string command = "cd " + quoted(dir.string()) +
                                " && timeout -k 5 120 script -qec \"'" HIX_TOOL "' sample s.cine --frames 200\" " +
                                quoted(typescript) + " >/dev/null 2>&1 </dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string shown = slurp(typescript);
    // Rate and time vary from run to run, so only their form is matched; the terminal turns the
    // final newline into \r\n.
    EXPECT_TRUE(
        std::regex_search(shown,
                          std::regex("\\[#{30}\\] 200/200 frames, [0-9.]+ frames/s, [0-9]+:[0-5][0-9] left \r\n")))
        << shown;
}

} // namespace

/* hix info counts the frames present from the frame offset table and the file's size, or with --verify from each frame's head. */
#include "tool_harness.h"

namespace {

using namespace tool_harness;

struct presence_case {
    const char *name;
    std::function<void(mw::movie &, std::vector<uint8_t> &)> damage; /* on the movie's pieces, then on its bytes */
    const char *by_table, *by_heads; /* frames_present, first_missing and missing_reason as JSON, each way */
};

/* The JSON fields "frames_present" to "presence_check" of the one object in out. */
std::string presence_of(const std::string &out)
{
    const size_t from = out.find("\"frames_present\""), to = out.find(", \"format\"");
    return from == std::string::npos || to == std::string::npos ? out : out.substr(from, to - from);
}

TEST_F(tool, InfoChecksTheTableAndSizeByDefaultAndEveryHeadWithVerify)
{
    const std::string rows_outside = "\"the frame's rows run past the end of the file\"";
    const presence_case cases[] = {
        {"whole", [](mw::movie &, std::vector<uint8_t> &) {},
         "\"frames_present\": 10, \"first_missing\": null, \"missing_reason\": null",
         "\"frames_present\": 10, \"first_missing\": null, \"missing_reason\": null"},
        /* Cut inside frame 6's rows: both checks see it. */
        {"cut", [](mw::movie &m, std::vector<uint8_t> &b) { b.resize(m.frame_offsets[6] + 20); },
         "\"frames_present\": 6, \"first_missing\": 6, \"missing_reason\": \"the frame's rows run past the end of the file\"",
         "\"frames_present\": 6, \"first_missing\": 6, \"missing_reason\": \"the frame's rows run past the end of the file\""},
        /* Cut inside frame 9's head: its block cannot fit. */
        {"cut in a head", [](mw::movie &m, std::vector<uint8_t> &b) { b.resize(m.frame_offsets[9] + 3); },
         "\"frames_present\": 9, \"first_missing\": 9, ", "\"frames_present\": 9, \"first_missing\": 9, "},
        /* Frame 3's head claims too short an annotation, and frame 5's one that runs its rows out of the file: only a read of the heads tells. */
        {"damaged heads",
         [](mw::movie &m, std::vector<uint8_t> &b) {
             mw::put_u32(b, m.frame_offsets[3], 3);
             mw::put_u32(b, m.frame_offsets[5], 1u << 30);
         },
         "\"frames_present\": 10, \"first_missing\": null, \"missing_reason\": null",
         "\"frames_present\": 8, \"first_missing\": 3, "},
        /* Frame 2's offset points past the end of the file: the table tells. */
        {"offset past the end",
         [](mw::movie &m, std::vector<uint8_t> &b) { mw::put_u64(b, m.table_offset + 2 * 8, b.size() + 5); },
         "\"frames_present\": 9, \"first_missing\": 2, ", "\"frames_present\": 9, \"first_missing\": 2, "},
    };
    for (const presence_case &c : cases) {
        SCOPED_TRACE(c.name);
        mw::params p = sized("gray12", 16, 8, 10);
        mw::movie m = mw::build(p);
        std::vector<uint8_t> bytes = m.flat();
        c.damage(m, bytes);
        ASSERT_TRUE(mw::write_file(path("m.cine"), bytes));
        result r = run("info --json m.cine");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(presence_of(r.out), c.by_table)) << r.out;
        EXPECT_TRUE(contains(r.out, "\"presence_check\": \"offset table and file size\"")) << r.out;
        r = run("info --json --verify m.cine");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(presence_of(r.out), c.by_heads)) << r.out;
        EXPECT_TRUE(contains(r.out, "\"presence_check\": \"frame heads\"")) << r.out;
    }
    /* In text, each way says which check it made. */
    result r = run("info m.cine");
    EXPECT_TRUE(contains(r.out, "  frames_present   9 of 10; frame 2 is the first missing: ")) << r.out;
    EXPECT_TRUE(contains(r.out, "  presence_check   offset table and file size (no frame read; --verify reads each "
                                "frame's head)\n"))
        << r.out;
    r = run("info --verify m.cine");
    EXPECT_TRUE(contains(r.out, "  presence_check   frame heads (each frame's head read)\n")) << r.out;
}

} // namespace

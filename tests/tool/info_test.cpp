/* `hix info`, run as a user runs it: what it says of movies, in text and JSON. */
#include "tool_harness.h"

namespace {

using namespace tool_harness;

/* The writer's catalogue, with the format each kind must be described by. */
TEST_F(tool, InfoShowsPropertiesAndWhatFollowsFromThem)
{
    // Keyed by the kind's name, so the order of the catalogue does not matter.
    const std::map<std::string, std::string> formats = {
        {"gray8", "8-bit gray"},
        {"gray10", "10-bit gray delivered as 8-bit"},
        {"gray12", "12-bit gray delivered as 8-bit"},
        {"gray12-range0", "12-bit gray delivered as 8-bit"},
        {"gray14", "14-bit gray delivered as 8-bit"},
        {"gray16", "16-bit gray delivered as 8-bit"},
        {"rgb24", "8-bit colour (blue, green, red)"},
        {"rgb48", "12-bit colour delivered as 8-bit (blue, green, red)"},
        {"raw8", "raw colour mosaic, 8-bit samples, filter code 2 (compression 3)"},
        {"raw12", "raw colour mosaic, 12-bit samples delivered as 8-bit, filter code 2 (compression 3)"},
        {"raw48", "raw colour mosaic, three 16-bit samples a pixel, filter code 2 (compression 3)"},
        {"code3-gray8", "8-bit gray, storage code 3"},
        {"code3-gray16", "10-bit gray delivered as 8-bit, storage code 3"},
        {"code3-rgb24", "8-bit colour (blue, green, red), storage code 3"},
    };
    for (size_t k = 0; k < mw::stored_kind_count; ++k) {
        const mw::stored_kind &kind = mw::stored_kinds[k];
        SCOPED_TRACE(kind.name);
        // Stops the test with a clear message when a new kind has no entry; formats.at below would
        // throw instead.
        ASSERT_EQ(formats.count(kind.name), 1u) << "no expected format for this kind";
        // 25 frames at 100 a second give the duration of 0.250 s expected below. The saturation is
        // negative to show that the sign survives.
        mw::params p = sized(kind, 10, 6, 25);
        p.frame_rate = 100;
        p.saturation = -2;
        write("m.cine", p);
        result r = run("info m.cine");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "m.cine\n"));
        // The two leading spaces and the newline pin the value to its end: a width of 100 would
        // not pass for 10.
        EXPECT_TRUE(contains(r.out, "  width            10\n")) << r.out;
        // This and the sizes below depend on the kind, so they are worked out from the same
        // parameters by the ref functions instead of being listed.
        EXPECT_TRUE(contains(r.out, "  pixel_bits       " + std::to_string(ref::pixel_bits(p)) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  frame_count      25\n"));
        EXPECT_TRUE(contains(r.out, "  saturation       -2\n"));
        EXPECT_TRUE(contains(r.out, "  sample_bits      " + std::to_string(ref::sample_bits(p)) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  frame_bytes      " + std::to_string(ref::delivered_frame_bytes(p)) + "\n"));
        EXPECT_TRUE(contains(r.out, "  full_frame_bytes " + std::to_string(ref::full_frame_bytes(p)) + "\n"));
        // A complete movie shows the bare count; "of 25" and a reason would follow only if frames
        // were missing.
        EXPECT_TRUE(contains(r.out, "  frames_present   25\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  format           " + formats.at(kind.name) + "\n")) << r.out;
        EXPECT_TRUE(contains(r.out, "  duration         0.250 s\n"));
    }
}

TEST_F(tool, InfoJsonHasTheTwelveNamesAndDerivedValues)
{
    // Samples are stored in 16 bits, but 1024 levels make 10 bits of them significant (2 to the
    // 10th is 1024). Delivered as 8-bit, a frame takes 7 x 3 x 1 = 21 bytes; in full it takes 7 x
    // 3 x 2 = 42.
    mw::params p;
    p.bit_count = 16;
    p.clr_important = 1024;
    p.width = 7;
    p.height = 3;
    p.frame_count = 4;
    // At a rate of 0 there is no duration to compute, so duration_seconds must be null and not a
    // number.
    p.frame_rate = 0;
    p.gamma = -5;
    write("a.cine", p);
    // Quotes in the name check that JSON strings are escaped.
    write("b \"q\".cine", p);
    result one = run("info --json a.cine");
    ASSERT_EQ(one.status, 0) << one.err;
    // One file gives a bare object; two or more give an array, as checked further down.
    ASSERT_EQ(one.out.front(), '{');
    // The first twelve are the movie's properties; the last five, from sample_bits on, are derived
    // from them or from the file.
    const char *keys[][2] = {{"width", "7"},
                             {"height", "3"},
                             {"pixel_bits", "10"},
                             {"display_bits", "8"},
                             {"out_pixel_bytes", "1"},
                             {"compression", "0"},
                             {"frame_count", "4"},
                             {"frame_rate", "0"},
                             {"saturation", "0"},
                             {"gamma", "-5"},
                             {"brightness", "0"},
                             {"contrast", "0"},
                             {"sample_bits", "10"},
                             {"frame_bytes", "21"},
                             {"full_frame_bytes", "42"},
                             {"frames_present", "4"},
                             {"duration_seconds", "null"}};
    for (const auto &k : keys)
        EXPECT_TRUE(contains(one.out, "\"" + std::string(k[0]) + "\": " + k[1])) << k[0] << "\n" << one.out;
    EXPECT_TRUE(contains(one.out, "\"path\": \"a.cine\""));
    EXPECT_TRUE(contains(one.out, "\"format\": \"10-bit gray delivered as 8-bit\""));

    // The single quotes keep the double quotes as part of the file's name.
    result two = run("info --json a.cine 'b \"q\".cine'");
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.out.front(), '[');
    EXPECT_TRUE(contains(two.out, "\"path\": \"b \\\"q\\\".cine\"")) << two.out;
    // Two braces for two files: the objects are flat, with none nested inside them.
    EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '{'), 2);
}

/* A movie of 10 frames cut inside frame 6's rows, one cut after 1,000 bytes, and the whole movie. */
TEST_F(tool, InfoCountsTheFramesTheFileHoldsAndNamesTheFirstMissing)
{
    mw::params p = sized("gray8", 8, 4, 10);
    mw::movie m = mw::build(p);
    std::vector<uint8_t> bytes = m.flat();
    // A frame's rows take 8 x 4 = 32 bytes, so the 20 bytes kept from where frame 6 starts cannot
    // hold them. Frames 0 to 5 stay whole, which makes 6 present and 6 the first missing.
    bytes.resize(m.frame_offsets[6] + 20);
    ASSERT_TRUE(mw::write_file(path("cut.cine"), bytes));
    // Shortens the vector that is already cut; what remains holds no whole frame. The whole movie
    // is therefore written from p and not from these bytes.
    bytes.resize(1000);
    ASSERT_TRUE(mw::write_file(path("short.cine"), bytes));
    write("whole.cine", p);

    result r = run("info cut.cine short.cine");
    // Missing frames are something info reports, not a failure: the status stays 0 and nothing of
    // the header is withheld.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.out, "  frame_count      10\n"));
    EXPECT_TRUE(contains(r.out, "  frames_present   6 of 10; frame 6 is the first missing: the frame's rows run past "
                                "the end of the file\n"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "  frames_present   0 of 10; frame 0 is the first missing")) << r.out;
    r = run("info --json cut.cine short.cine whole.cine");
    // The count from the header stays 10 however much of the file is gone; only frames_present
    // follows the file.
    EXPECT_TRUE(contains(r.out, "\"frame_count\": 10, ")) << r.out;
    EXPECT_TRUE(contains(r.out, "\"frames_present\": 6, \"first_missing\": 6, \"missing_reason\": \"the frame's rows "
                                "run past the end of the file\""))
        << r.out;
    EXPECT_TRUE(contains(r.out, "\"frames_present\": 0, ")) << r.out;
    // With nothing missing both fields are still there, as null, so a reader of the JSON finds the
    // same names for every movie.
    EXPECT_TRUE(contains(r.out, "\"frames_present\": 10, \"first_missing\": null, \"missing_reason\": null")) << r.out;
}

TEST_F(tool, InfoJsonNamesEachFileThatCannotBeRead)
{
    mw::params p;
    write("good.cine", p);
    std::ofstream(path("text.txt")) << "hello";
    fs::create_directory(dir / "folder");
    // One good file, then three that fail in different ways: wrong content, no such file, and a
    // folder.
    result r = run("info --json good.cine text.txt missing.cine folder");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.front(), '[');
    // A file that fails still gets an object of its own, so four names give four objects, and the
    // good one is described in full. Only the status tells that something failed.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '{'), 4) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"path\": \"good.cine\", \"width\": 4")) << r.out;
    EXPECT_TRUE(
        contains(r.out, "{\"path\": \"text.txt\", \"error\": \"not a Cine movie: it does not start with \\\"CI\\\"\"}"))
        << r.out;
    EXPECT_TRUE(contains(r.out, "{\"path\": \"missing.cine\", \"error\": \"No such file or directory\"}")) << r.out;
    EXPECT_TRUE(contains(r.out, "{\"path\": \"folder\", \"error\": \"not a regular file\"}")) << r.out;
    // The error goes to the error stream as well, in the same words as without --json.
    EXPECT_TRUE(contains(r.err, "hix: missing.cine: No such file or directory\n")) << r.err;

    r = run("info --json missing.cine");
    EXPECT_EQ(r.status, 1);
    // A single name gives a bare object even when it fails, and the exact comparison shows that
    // nothing else is printed.
    EXPECT_EQ(r.out, "{\"path\": \"missing.cine\", \"error\": \"No such file or directory\"}\n");
}

/* The header's frame number and trigger time, as the writer gave them. */
TEST_F(tool, InfoGivesFrameNumbersAndTheTriggerTime)
{
    // The fraction counts in units of 2 to the -32 of a second: 1u << 31 is half a second, and
    // 4295 is just over one microsecond. 0xFFFFFFFF rounds to 1,000,000 microseconds, which must
    // carry into the seconds and not print as a seventh digit. Seconds and fraction both 0 mean
    // that no trigger time was recorded.
    const struct {
        int32_t first;
        uint32_t seconds, fraction;
        const char *time; /* "" for none */
    } cases[] = {
        {-100, 1798143327, 1u << 31, "2026-12-24T20:15:27.500000Z"},
        {7, 1798143327, 0xFFFFFFFFu, "2026-12-24T20:15:28.000000Z"}, /* rounded to the next second */
        {0, 1798143327, 4295, "2026-12-24T20:15:27.000001Z"},
        {-5, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.time);
        mw::params p;
        p.frame_count = 12;
        p.first_image_number = c.first;
        p.trigger_seconds = c.seconds;
        p.trigger_fraction = c.fraction;
        write("m.cine", p);
        // 12 frames numbered from first end at first + 11: -100 gives -89, and 7 gives 18.
        const std::string last = std::to_string(c.first + 11);
        result r = run("info --json m.cine");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "\"first_number\": " + std::to_string(c.first) + ", \"last_number\": " + last))
            << r.out;
        // A missing time is null without quotes in JSON, and the word none in the text form below.
        EXPECT_TRUE(
            contains(r.out, std::string("\"trigger_time\": ") + (*c.time ? "\"" + std::string(c.time) + "\"" : "null")))
            << r.out;
        r = run("info m.cine");
        EXPECT_TRUE(contains(r.out, "  frame_numbers    " + std::to_string(c.first) + " to " + last)) << r.out;
        EXPECT_TRUE(contains(r.out, "  trigger_time     " + std::string(*c.time ? c.time : "none"))) << r.out;
    }
}

/*
 * Names in JSON are valid UTF-8 whatever their bytes: each byte that is not
 * part of a valid UTF-8 sequence becomes \udcXX (U+DC80 to U+DCFF), as
 * Python's surrogateescape reads it, so the bytes can be recovered.
 */
TEST_F(tool, InfoJsonEscapesNamesThatAreNotUtf8)
{
    // The bad names cover the ways a sequence can be invalid: a byte that never occurs (ff), a
    // sequence cut short (e2 82), an overlong form (c0 af), a surrogate (ed a0 80), a value past
    // U+10FFFF (f4 90 80 80) and stray continuation bytes around a valid letter. Valid names pass
    // unchanged, and the last row takes the ordinary JSON escapes.
    const struct {
        const char *name, *json;
    } cases[] = {
        {"\xff.cine", "\\udcff.cine"},
        {"caf\xc3\xa9.cine", "caf\xc3\xa9.cine"},
        {"\xf0\x9f\x8e\xa5 \xe2\x82\xac.cine", "\xf0\x9f\x8e\xa5 \xe2\x82\xac.cine"},
        {"\xe2\x82.cine", "\\udce2\\udc82.cine"},
        {"\xc0\xaf.cine", "\\udcc0\\udcaf.cine"},
        {"\xed\xa0\x80.cine", "\\udced\\udca0\\udc80.cine"},
        {"\xf4\x90\x80\x80.cine", "\\udcf4\\udc90\\udc80\\udc80.cine"},
        {"\x80\xc3\xa9\xbf.cine", "\\udc80\xc3\xa9\\udcbf.cine"},
        {"a\tb\"c\\d\x01.cine", "a\\tb\\\"c\\\\d\\u0001.cine"},
    };
    mw::params p;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        write(c.name, p);
        result r = run("info --json " + quoted(c.name));
        EXPECT_EQ(r.status, 0) << r.err;
        // Path is the first field and width the second, so the text before width is the whole
        // escaped name, compared exactly.
        EXPECT_EQ(r.out.substr(0, r.out.find(", \"width\"")), "{\"path\": \"" + std::string(c.json) + "\"");
        // No file has this name, so the same bytes now go through the output for errors, which
        // must escape them alike.
        r = run("info --json " + quoted(std::string("no-") + c.name));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "{\"path\": \"no-" + std::string(c.json) + "\", \"error\": \"No such file or directory\"}\n");
        fs::remove(dir / c.name);
    }
}

} // namespace

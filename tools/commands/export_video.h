/* What hix export shares with its video half (command_export_video.cpp). */
#ifndef HIX_TOOL_EXPORT_VIDEO_H
#define HIX_TOOL_EXPORT_VIDEO_H

#include <string>

#include "options.h"

namespace tool {

/*
 * --frames: N, A-B or all, within the movie's frames, as indices; the
 * values are frame numbers when base, frame 0's number, is given.  False
 * when they lie outside the movie; throws usage_error for a malformed one.
 */
bool frame_range(const std::string &text, int32_t frame_count, long long base, long long &first, long long &last);

/* hix export to out_name, a video by its ending. */
int export_video(const command_line &cl, const std::string &out_name);

} // namespace tool

#endif

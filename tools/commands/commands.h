/* The hix tool's commands, one file each; main dispatches from this table. */
#ifndef HIX_TOOL_COMMANDS_H
#define HIX_TOOL_COMMANDS_H

#include "options.h"

/* Whether this hix has `view`: it needs libmicrohttpd. */
#ifndef HIX_TOOL_VIEW
#define HIX_TOOL_VIEW 0
#endif

namespace tool {

extern const command info_command;
extern const command export_command;
extern const command sheet_command;
extern const command sample_command;
#if HIX_TOOL_VIEW
extern const command view_command;
#endif

} // namespace tool

#endif

/* The hix tool's commands, one file each; main dispatches from this table. */
#ifndef HIX_TOOL_COMMANDS_H
#define HIX_TOOL_COMMANDS_H

#include "options.h"

namespace tool {

extern const command info_command;
extern const command export_command;
extern const command sheet_command;
extern const command sample_command;

} // namespace tool

#endif

// `ostr mount` and `ostr unmount`: an archive as a read-only folder, through FUSE.
#pragma once

#include "cli/command_line.h"

namespace ostrel::cli {

// Runs mount or unmount and returns the exit status. They take the signals themselves
// (FUSE's handlers unmount on SIGINT and SIGTERM), so they run outside the other commands'
// interrupt handling.
int mount_command(const Invocation& invocation);

}  // namespace ostrel::cli

// The executable of a process as /proc tells it: the target of /proc/PID/exe, or, where that
// link cannot be read (another user's process, a kernel thread, a process that has exited but
// not been reaped), the short name in /proc/PID/comm. Depends on the standard library and
// support/text only.
#pragma once

#include <cstdint>
#include <string>

#include "platform/result.hpp"

namespace tovik::platform {

// The full path of the executable (UTF-8, invalid bytes as U+FFFD), or its short name from
// comm, or the error text when neither can be read.
Result<std::string> read_process_image_path(std::uint32_t pid);

}  // namespace tovik::platform

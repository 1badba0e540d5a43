// What the library asks of the process (nuvgen::process): handlers around
// fork(), and writing a report line that cannot end the host. One header per
// platform supplies them.
#pragma once

#if defined(_WIN32)
#include "nuvgen/gen/win32_process.h"
#else
#include "nuvgen/gen/posix_process.h"
#endif

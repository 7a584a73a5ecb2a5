#pragma once

#include <mfxdefs.h>

// Writes "\nReturn on error: error code <status>,\t<file>\t<line>\n\n" to the
// debugger output and then through perror to the standard error stream.
// Callers pass the file and line that name the failing check.
void TraceError(mfxStatus status, const char* file, int line);

/*
 * Formats a failure once, cut to the buffer's size, for two outputs.
 */
#include "error_trace.h"

#include "platform.h"

#include <cstdio>

void TraceError(mfxStatus status, const char* file, int line) {
    char buffer[1024];
    std::snprintf(buffer, sizeof buffer, "\nReturn on error: error code %d,\t%s\t%d\n\n",
                  static_cast<int>(status), file, line);
    OutputDebugStringA(buffer);
    // perror appends errno's text, not the status's.
    std::perror(buffer);
}

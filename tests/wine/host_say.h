// The host programs' one way to report: a line on the standard output,
// flushed at once, so that a transcript cut short by a crash still shows
// the last step that was reached.
#pragma once

#include <cstdarg>
#include <cstdio>

__attribute__((format(printf, 1, 2))) inline void Say(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::fputs("host: ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    va_end(args);
}

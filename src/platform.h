// The platform seam: the real Windows headers on Windows, the simulated
// platform's declarations of the same names everywhere else.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <malloc.h>
#else
#include <winsim/windows.h>
#endif

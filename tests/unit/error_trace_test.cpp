/*
 * Calls TraceError once after resetting the simulator, then checks that the same formatted line
 * reaches the simulated debugger's log and standard error, where more text follows it.
 */
#include "error_trace.h"

#include <winsim/control.h>

#include <gtest/gtest.h>

#include <cerrno>

TEST(ErrorTrace, WritesTheLineToTheDebuggerAndStandardError) {
    winsim::Reset();
    errno = 0;
    testing::internal::CaptureStderr();
    TraceError(MFX_ERR_UNSUPPORTED, "d3d11_allocator", 267);
    const std::string err = testing::internal::GetCapturedStderr();

    const std::string line = "\nReturn on error: error code -3,\td3d11_allocator\t267\n\n";
    ASSERT_EQ(winsim::DebugLog(), std::vector<std::string>{line});
    EXPECT_EQ(err.rfind(line + ": ", 0), 0u) << err;
    EXPECT_EQ(err.back(), '\n');
}

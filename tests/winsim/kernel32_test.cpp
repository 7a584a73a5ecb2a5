/*
 * Drives the simulated kernel32 and aligned-allocation calls and checks them against the control
 * interface: version, armed faults, call counts, live blocks and debug log. These records are
 * global state shared by the tests, so the fixture resets them before and after each one. The
 * fault tests arm a call by its name, make the calls, then compare the results with the counters.
 */
#include <winsim/control.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class Kernel32 : public testing::Test {
protected:
    void SetUp() override { winsim::Reset(); }
    void TearDown() override { winsim::Reset(); }
};

TEST_F(Kernel32, VersionIsConfigurableAndDefaultsToTen) {
    // The low byte holds the major version and the next byte the minor, so 10.0 reads 0x000A and
    // 6.2 reads 0x0206.
    EXPECT_EQ(GetVersion() & 0xFFFF, 0x000Au);
    winsim::SetWindowsVersion(6, 2);
    EXPECT_EQ(GetVersion() & 0xFFFF, 0x0206u);
    winsim::Reset();
    EXPECT_EQ(GetVersion() & 0xFF, 10u);
}

TEST_F(Kernel32, FaultHitsExactlyTheKthCallAndIsCounted) {
    winsim::ArmFault("_aligned_malloc", 2);
    void* first = _aligned_malloc(100, 64);
    void* second = _aligned_malloc(100, 64);
    void* third = _aligned_malloc(100, 64);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // A failed call still counts as a call but leaves no live block: three calls, two blocks.
    EXPECT_EQ(winsim::CallCount("_aligned_malloc"), 3u);
    EXPECT_EQ(winsim::LiveAlignedBlocks(), 2);
    _aligned_free(first);
    _aligned_free(third);
    // Freeing null must not lower the live count, or it would end at -1.
    _aligned_free(nullptr);
    EXPECT_EQ(winsim::LiveAlignedBlocks(), 0);
}

TEST_F(Kernel32, FaultsFiredTellsAReachedFaultFromOneNeverReached) {
    // Calls 2 and 3 are set to fail. Disarming after call 2 reports the one failure that fired and
    // lets call 3 succeed.
    winsim::ArmFault("_aligned_malloc", 2, E_FAIL, 2);
    winsim::ArmFault("Sleep", 1);
    void* first = _aligned_malloc(64, 16);
    EXPECT_EQ(winsim::FaultsFired("_aligned_malloc"), 0u);
    EXPECT_EQ(_aligned_malloc(64, 16), nullptr);
    EXPECT_EQ(winsim::FaultsFired("_aligned_malloc"), 1u);
    EXPECT_EQ(winsim::DisarmFault("_aligned_malloc"), 1u);
    void* second = _aligned_malloc(64, 16);
    EXPECT_NE(second, nullptr) << "the disarmed second failure fired";
    EXPECT_EQ(winsim::FaultsFired("_aligned_malloc"), 0u);
    EXPECT_EQ(winsim::FaultsFired("Sleep"), 0u);
    // Without this, the fault armed for the first Sleep would hit the call below.
    winsim::ClearFaults();
    Sleep(0);
    EXPECT_EQ(winsim::FaultsFired("Sleep"), 0u) << "a cleared fault fired";
    EXPECT_EQ(winsim::CallCount("Sleep"), 1u);
    _aligned_free(first);
    _aligned_free(second);
}

TEST_F(Kernel32, AlignedMallocHonoursTheAlignment) {
    for (std::size_t alignment : {16u, 64u, 4096u}) {
        void* block = _aligned_malloc(3, alignment);
        ASSERT_NE(block, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignment, 0u);
        _aligned_free(block);
    }
    EXPECT_EQ(_aligned_malloc(16, 48), nullptr);  // not a power of two
}

TEST_F(Kernel32, DebugOutputIsLoggedInOrderAndSleepIsCounted) {
    OutputDebugStringA("one");
    OutputDebugStringA("two");
    Sleep(0);
    EXPECT_EQ(winsim::DebugLog(), (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(winsim::CallCount("Sleep"), 1u);
    winsim::ClearDebugLog();
    EXPECT_TRUE(winsim::DebugLog().empty());
}

}  // namespace

// The test process's allocation faults, by the rule the platform's and the
// runtime's faults share: each site fails its k-th next allocation and
// reports whether it did.
#include "allocation_fault.h"
#include "qstest/test_names.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <new>
#include <thread>

#if !defined(QS_TSAN_BUILD)
namespace {

void* volatile g_sink = nullptr;  // keeps the compiler from dropping a new/delete pair

struct Allocation {
    bool nothrow;
    std::size_t size;
};

// A failed nothrow new yields null, for which delete[] does nothing, and a failed throwing new
// lands in the catch, so both forms come down to one bool. The block is freed at once, so nothing
// stays allocated between two steps of a test.
bool Allocate(const Allocation& a) {
    if (a.nothrow) {
        unsigned char* p = new (std::nothrow) unsigned char[a.size];
        g_sink = p;
        delete[] p;
        return p != nullptr;
    }
    try {
        unsigned char* p = new unsigned char[a.size];
        g_sink = p;
        delete[] p;
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

struct Case {
    const char* name;
    qstest::AllocationSite site;
    // Counts from 1 and covers matching allocations only. In the Nothrow row k is 2 and the second
    // entry is a throwing one, so it is passed over and the third entry is the one that fails.
    unsigned k;
    std::array<Allocation, 4> allocations;
    // Expected outcome at the same index as allocations. A row must hold exactly one false,
    // because the test expects one fault to have fired.
    std::array<bool, 4> succeeds;
};
void PrintTo(const Case& c, std::ostream* os) { qstest::PrintName(c, os); }

constexpr Allocation kNothrow16{true, 16};
constexpr Allocation kThrowing16{false, 16};

class AllocationFault : public testing::TestWithParam<Case> {
protected:
    // A fault left armed would hit allocations of whichever test runs next on this thread.
    void TearDown() override { qstest::ClearFaults(); }
};

TEST_P(AllocationFault, FailsTheKthAllocationOfItsSiteOnly) {
    const Case& c = GetParam();
    std::array<bool, 4> succeeded{};
    // Between arming and the end of the loop nothing but Allocate may allocate on this thread, or
    // it would be counted towards k.
    qstest::ArmFault(c.site, c.k);
    for (std::size_t i = 0; i < c.allocations.size(); ++i) succeeded[i] = Allocate(c.allocations[i]);
    EXPECT_EQ(succeeded, c.succeeds);
    EXPECT_EQ(qstest::FaultsFired(c.site), 1u);
    // Disarming returns the number of faults fired and also resets it, hence the 0 on the next
    // line.
    EXPECT_EQ(qstest::DisarmFault(c.site), 1u);
    EXPECT_EQ(qstest::FaultsFired(c.site), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sites, AllocationFault,
    testing::Values(
        Case{"Nothrow", qstest::kNothrowAllocation, 2, {kNothrow16, kThrowing16, kNothrow16, kNothrow16},
             {true, true, false, true}},
        Case{"AnyFormOnThisThread", qstest::kAllocationOnThisThread, 2,
             {kNothrow16, kThrowing16, kNothrow16, kThrowing16}, {true, false, true, true}},
        Case{"OfSizeOnThisThread", qstest::AllocationOfSize(4099), 2,
             {Allocation{false, 4099}, kThrowing16, Allocation{true, 4099}, Allocation{false, 4099}},
             {true, true, false, true}}),
    qstest::ByName);

// The nothrow site counts every thread's allocations; a thread's own sites
// never fail another thread.
TEST(AllocationFaultThreads, ThreadSitesStayOnTheirThreadAndTheNothrowSiteDoesNot) {
    // The thread is started before arming: starting it allocates here.
    std::atomic<int> step{0};
    // A plain bool is enough: it is written before step becomes 2 and read after the join.
    bool otherThrowing = false;
    std::thread other([&] {
        while (step.load() == 0) std::this_thread::yield();
        otherThrowing = Allocate(kThrowing16);
        step = 2;
    });
    // The other thread is still spinning on step here. Its later 16-byte throwing allocation would
    // match both sites if they were not bound to the arming thread.
    qstest::ArmFault(qstest::kAllocationOnThisThread, 1, 100);
    qstest::ArmFault(qstest::AllocationOfSize(16), 1, 100);
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    qstest::ClearFaults();
    other.join();
    EXPECT_TRUE(otherThrowing) << "another thread's allocation failed";
    EXPECT_EQ(qstest::FaultsFired(qstest::kAllocationOnThisThread), 0u);

    qstest::ArmFault(qstest::kNothrowAllocation, 1);
    bool otherNothrow = true;
    std::thread([&] { otherNothrow = Allocate(kNothrow16); }).join();
    EXPECT_FALSE(otherNothrow) << "the nothrow site missed another thread's allocation";
    EXPECT_EQ(qstest::DisarmFault(qstest::kNothrowAllocation), 1u);
}

}  // namespace
#endif

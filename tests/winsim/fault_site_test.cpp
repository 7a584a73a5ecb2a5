// The arming rule that the platform's operations, the emulated runtime's
// entry points and the tests' allocations share (winsim/fault_site.h).
#include <winsim/fault_site.h>

#include <gtest/gtest.h>

#include <vector>
#include "qstest/test_names.h"

namespace {

using Site = winsim::FaultSite<int>;

// One Arm call: the fault covers calls k to k + times - 1, counted from the arming, so {2, 7, 3}
// passes the first call and fails the second to fourth with 7.
struct Arming {
    std::uint64_t k;
    int result;
    std::uint64_t times;
};

struct Case {
    const char* name;
    int callsBefore;               // calls of the site before anything is armed
    std::vector<Arming> armings;   // in the order armed
    std::vector<int> results;      // per call after arming: 0 passes, else its failure
};
// Found by argument-dependent lookup, so it has to stay in the same namespace as Case.
void PrintTo(const Case& c, std::ostream* os) { qstest::PrintName(c, os); }

class FaultSiteRule : public testing::TestWithParam<Case> {};

TEST_P(FaultSiteRule, FailsExactlyTheArmedCallsAndCountsThem) {
    const Case& c = GetParam();
    Site site;
    // These calls count in Calls() but do not shift k: with four of them, k = 1 still fails the
    // next call, the fifth overall.
    for (int i = 0; i < c.callsBefore; ++i) ASSERT_FALSE(site.Enter(nullptr));
    for (const Arming& a : c.armings) ASSERT_TRUE(site.Arm(a.k, a.result, a.times));
    std::uint64_t failures = 0;
    for (std::size_t call = 0; call < c.results.size(); ++call) {
        SCOPED_TRACE("call " + std::to_string(call + 1) + " after arming");
        int result = 0;
        const bool failed = site.Enter(&result);
        EXPECT_EQ(failed, c.results[call] != 0);
        EXPECT_EQ(result, c.results[call]);
        failures += failed ? 1 : 0;
        EXPECT_EQ(site.Fired(), failures);
    }
    // A row's results must run at least to the last armed call, or this check fails.
    EXPECT_FALSE(site.Waiting()) << "a fault still waits after its last call";
    EXPECT_EQ(site.Calls(), c.callsBefore + c.results.size());
}

// Where ranges overlap, the fault armed first wins: {2, 5, 2} holds calls 2 and 3, so {1, 6, 4}
// shows at 1 and 4. In the row on joining, merging the third arming into the first would make call
// 2 return 5 instead of 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultSiteRule,
    testing::Values(Case{"KthCallOnly", 0, {{3, 7, 1}}, {0, 0, 7, 0, 0}},
                    Case{"TimesInARow", 0, {{2, 7, 3}}, {0, 7, 7, 7, 0}},
                    Case{"CountedFromTheArming", 4, {{1, 7, 1}}, {7, 0}},
                    Case{"OneAfterTheOther", 0, {{1, 5, 2}, {3, 6, 3}}, {5, 5, 6, 6, 6, 0}},
                    Case{"FirstArmedDecidesWhereTheyOverlap", 0, {{2, 5, 2}, {1, 6, 4}}, {6, 5, 5, 6, 0}},
                    Case{"SameResultJoins", 0, {{1, 5, 2}, {2, 5, 3}, {6, 5, 1}}, {5, 5, 5, 5, 0, 5, 0}},
                    Case{"JoiningNeverJumpsAnEarlierFault", 0, {{1, 5, 1}, {2, 6, 1}, {1, 5, 3}}, {5, 6, 5, 0}},
                    Case{"ZeroArmsNothing", 0, {{0, 5, 1}, {1, 5, 0}}, {0, 0}}),
    qstest::ByName);

TEST(FaultSite, DisarmReportsWhatFiredAndDropsWhatWaits) {
    Site site;
    ASSERT_TRUE(site.Arm(1, 5, 2));
    // Disarm has to drop this untouched fault as well as the unspent half of the first; the five
    // calls below run past call 4, where it would have struck.
    ASSERT_TRUE(site.Arm(4, 6));
    EXPECT_TRUE(site.Enter(nullptr));
    EXPECT_EQ(site.Disarm(), 1u);
    EXPECT_EQ(site.Fired(), 0u);
    EXPECT_FALSE(site.Waiting());
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(site.Enter(nullptr)) << "call " << i + 2;
    EXPECT_EQ(site.Disarm(), 0u) << "a fault that never fired";
}

TEST(FaultSite, HoldsItsCapacityOfSeparateFaultsAndAnyNumberThatJoin) {
    Site site;
    for (std::size_t i = 0; i < Site::kCapacity; ++i) {
        // Odd calls with differing results leave gaps that keep the faults from joining, so each
        // takes a slot.
        ASSERT_TRUE(site.Arm(2 * i + 1, static_cast<int>(i) + 1));
    }
    EXPECT_FALSE(site.Arm(100, 99)) << "a fault beyond the capacity was taken";
    for (std::size_t i = 0; i < 2 * Site::kCapacity; ++i) {
        int result = 0;
        // Index i is call i + 1: at i = 4, the fifth call fails with the third fault's result, 3.
        EXPECT_EQ(site.Enter(&result), i % 2 == 0);
        EXPECT_EQ(result, i % 2 == 0 ? static_cast<int>(i / 2) + 1 : 0);
    }
    EXPECT_FALSE(site.Waiting()) << "the refused fault was armed after all";

    // A test that arms the same failure before every call of a long run.
    for (int call = 0; call < 200; ++call) {
        // The new range overlaps what is left of the earlier one and has the same result, so it
        // joins instead of using up another slot.
        ASSERT_TRUE(site.Arm(1, 7, 1000)) << "call " << call;
        ASSERT_TRUE(site.Enter(nullptr));
    }
}

}  // namespace

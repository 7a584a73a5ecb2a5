// The one rule by which every injected failure of the test machine is armed
// and reported: the simulated platform's operations (winsim/control.h), the
// emulated runtime's entry points (qsemu/control.h) and the test process's
// allocations (tests/unit/allocation_fault.h) each keep one FaultSite per
// site and answer to the same words:
//
//   ArmFault(site, k, result, times = 1)
//       the k-th next call of the site (k >= 1, counted from now) and the
//       times - 1 calls after it fail with `result`. Several faults may wait
//       on one site; where they overlap, the one armed first decides.
//       k == 0 or times == 0 arms nothing.
//   FaultsFired(site)
//       how many calls of the site an armed fault has failed since the site
//       was last cleared, so a test can tell a fault that fired from one
//       that was never reached.
//   DisarmFault(site)
//       drops what still waits on the site and clears it; returns what
//       FaultsFired returned just before.
//   ClearFaults()
//       DisarmFault on every site.
//
// Header-only and free of allocation, locks and exceptions, so that a
// replaced operator new can use it: the owner of a site guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace winsim {

// The result type of sites whose failure carries no code (a null pointer, a
// thrown std::bad_alloc).
struct NoResult {
    friend constexpr bool operator==(NoResult, NoResult) { return true; }
};

template <typename Result>
class FaultSite {
public:
    // Waiting faults one site holds; a test arms one or two.
    static constexpr std::size_t kCapacity = 8;

    // False when kCapacity faults already wait; nothing is armed then. A
    // fault that meets or touches a waiting one with the same result joins
    // it where no other waiting fault comes in between, so that a test that
    // keeps arming the same failure holds one window.
    constexpr bool Arm(std::uint64_t k, Result result, std::uint64_t times = 1) {
        if (k == 0 || times == 0) return true;
        const Window fresh{calls_ + k, calls_ + k + times - 1, result};
        for (std::size_t i = 0; i < waiting_; ++i) {
            Window& w = armed_[i];
            if (!(w.result == result) || fresh.first > w.last + 1 || w.first > fresh.last + 1) continue;
            const Window joined{fresh.first < w.first ? fresh.first : w.first,
                                fresh.last > w.last ? fresh.last : w.last, result};
            bool crossed = false;
            for (std::size_t j = 0; j < waiting_; ++j) {
                crossed = crossed || (j != i && armed_[j].first <= joined.last && joined.first <= armed_[j].last);
            }
            if (!crossed) {
                w = joined;
                return true;
            }
        }
        if (waiting_ == kCapacity) return false;
        armed_[waiting_++] = fresh;
        return true;
    }

    // Counts one call. True when it is to fail; then *result (if given)
    // holds the armed result.
    constexpr bool Enter(Result* result) {
        const std::uint64_t call = ++calls_;
        bool fails = false;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < waiting_; ++i) {
            const Window& w = armed_[i];
            if (!fails && w.first <= call && call <= w.last) {
                fails = true;
                if (result) *result = w.result;
            }
            if (w.last > call) armed_[kept++] = w;
        }
        waiting_ = kept;
        fired_ += fails ? 1 : 0;
        return fails;
    }

    constexpr std::uint64_t Disarm() {
        const std::uint64_t fired = fired_;
        waiting_ = 0;
        fired_ = 0;
        return fired;
    }

    constexpr std::uint64_t Calls() const { return calls_; }
    constexpr std::uint64_t Fired() const { return fired_; }
    // True while an armed fault has calls left to fail.
    constexpr bool Waiting() const { return waiting_ != 0; }

private:
    struct Window {
        std::uint64_t first = 0;  // call numbers of the site, counted since it was made
        std::uint64_t last = 0;
        Result result{};
    };
    std::array<Window, kCapacity> armed_{};
    std::size_t waiting_ = 0;
    std::uint64_t calls_ = 0;
    std::uint64_t fired_ = 0;
};

}  // namespace winsim

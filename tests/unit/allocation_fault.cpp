#include "nothrow_fault.h"

#include <atomic>
#include <new>

namespace {

std::atomic<unsigned> countdown{0};
std::atomic<bool> failed{false};

bool ShouldFail() {
    unsigned left = countdown.load();
    while (left != 0) {
        if (countdown.compare_exchange_weak(left, left - 1)) {
            if (left == 1) {
                failed = true;
                return true;
            }
            return false;
        }
    }
    return false;
}

}  // namespace

namespace qstest {

void FailNthNothrowAllocation(unsigned k) {
    failed = false;
    countdown = k;
}

bool TakeNothrowFailure() {
    countdown = 0;
    return failed.exchange(false);
}

}  // namespace qstest

// The standard's nothrow forms, as the library defines them, plus the armed
// failure. The memory still comes from the ordinary operator new, so every
// delete stays paired with what the sanitizers expect.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    if (ShouldFail()) {
        return nullptr;
    }
    try {
        return ::operator new(size);
    } catch (...) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    if (ShouldFail()) {
        return nullptr;
    }
    try {
        return ::operator new[](size);
    } catch (...) {
        return nullptr;
    }
}

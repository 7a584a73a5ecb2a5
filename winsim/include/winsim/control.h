// Test and emulator controls of the simulated platform. Nothing in the
// plug-in includes this header: it is how tests configure the machine and
// read back what the plug-in did to it.
//
// Every platform operation is a call site named by its platform name
// ("Sleep", "_aligned_malloc", ...). Each site counts its calls and can be
// told to fail its k-th next call with a given result. All state here is
// safe to use from several threads.
#pragma once

#include <winsim/windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

// Back to the default machine: Windows 10.0, no faults, counters and logs
// cleared. Live-object checks are not affected.
void Reset();

void SetWindowsVersion(unsigned major, unsigned minor);

// Calls made to the named operation since the last Reset.
std::uint64_t CallCount(const std::string& operation);
// Names of every operation called since the last Reset, in first-call order.
std::vector<std::string> CalledOperations();

// Make the k-th next call (k >= 1) of the named operation fail with the
// given result. For operations without a result code (a null object or
// pointer is their failure) the result is ignored. One fault per operation
// is armed at a time; a new one replaces it.
void InjectFault(const std::string& operation, unsigned k, HRESULT result = E_FAIL);
void ClearFaults();

// Lines written with OutputDebugStringA, in order.
std::vector<std::string> DebugLog();
void ClearDebugLog();

// Memory handed out by _aligned_malloc and not yet freed.
std::int64_t LiveAlignedBlocks();

namespace detail {

// One per platform operation; returns true when this call must fail and
// then stores the injected result in *result.
bool EnterCall(const char* operation, HRESULT* result);

}  // namespace detail
}  // namespace winsim

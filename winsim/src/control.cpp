#include <winsim/control.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>

namespace winsim {
namespace detail {
void ResetGraphics();  // the graphics runtimes' settings and records
}
namespace {

// A site outlives Reset, which only clears it: once an operation has been
// called, counting its calls allocates nothing, so that a platform call made
// while memory runs out is not failed by its own call count.
struct Site {
    FaultSite<HRESULT> rule;
    std::uint64_t firstCall = 0;  // order of its first call since Reset; 0: not called
};

struct State {
    std::mutex mutex;
    std::map<std::string, Site, std::less<>> sites;
    std::uint64_t firstCalls = 0;
    std::vector<std::string> debugLog;
    std::uint64_t lostLines = 0;  // debug lines that found no memory to be kept in
};

State& state() {
    static State* s = new State;  // never destroyed: platform calls may come from exit handlers
    return *s;
}

}  // namespace

std::atomic<unsigned> g_windowsMajor{10};
std::atomic<unsigned> g_windowsMinor{0};
std::atomic<std::int64_t> g_liveAlignedBlocks{0};

void Reset() {
    State& s = state();
    {
        std::lock_guard lock(s.mutex);
        for (auto& [name, site] : s.sites) site = Site{};
        s.firstCalls = 0;
        s.debugLog.clear();
        s.lostLines = 0;
    }
    SetWindowsVersion(10, 0);
    detail::ResetGraphics();
}

void SetWindowsVersion(unsigned major, unsigned minor) {
    g_windowsMajor = major;
    g_windowsMinor = minor;
}

std::uint64_t CallCount(const std::string& operation) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.sites.find(operation);
    return it == s.sites.end() ? 0 : it->second.rule.Calls();
}

std::vector<std::string> CalledOperations() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<const std::pair<const std::string, Site>*> called;
    for (const auto& entry : s.sites) {
        if (entry.second.firstCall != 0) called.push_back(&entry);
    }
    std::sort(called.begin(), called.end(),
              [](const auto* a, const auto* b) { return a->second.firstCall < b->second.firstCall; });
    std::vector<std::string> names;
    for (const auto* entry : called) names.push_back(entry->first);
    return names;
}

namespace {
// Allocates only for an operation's first call or arming since the process started.
Site& SiteOf(State& s, std::string_view operation) {
    auto it = s.sites.find(operation);
    if (it == s.sites.end()) it = s.sites.emplace(std::string(operation), Site{}).first;
    return it->second;
}
}  // namespace

void ArmFault(const std::string& operation, unsigned k, HRESULT result, unsigned times) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!SiteOf(s, operation).rule.Arm(k, result, times)) {
        throw std::length_error("winsim::ArmFault: too many faults wait on " + operation);
    }
}

std::uint64_t FaultsFired(const std::string& operation) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.sites.find(operation);
    return it == s.sites.end() ? 0 : it->second.rule.Fired();
}

std::uint64_t DisarmFault(const std::string& operation) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.sites.find(operation);
    return it == s.sites.end() ? 0 : it->second.rule.Disarm();
}

void ClearFaults() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [name, site] : s.sites) site.rule.Disarm();
}

std::vector<std::string> DebugLog() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<std::string> log = s.debugLog;
    log.insert(log.end(), s.lostLines, "(a line lost: no memory to keep it)");
    return log;
}

void ClearDebugLog() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.debugLog.clear();
    s.lostLines = 0;
}

std::int64_t LiveAlignedBlocks() { return g_liveAlignedBlocks.load(); }

namespace detail {

bool EnterCall(const char* operation, HRESULT* result) noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    try {
        Site& site = SiteOf(s, operation);
        if (site.firstCall == 0) site.firstCall = ++s.firstCalls;
        return site.rule.Enter(result);
    } catch (const std::bad_alloc&) {
        // The first call of an operation found no memory for its count: it
        // fails as the platform's calls fail out of memory.
        if (result) *result = E_OUTOFMEMORY;
        return true;
    }
}

void AppendDebugLog(const char* text) noexcept {
    State& s = state();
    std::lock_guard lock(s.mutex);
    try {
        s.debugLog.emplace_back(text ? text : "");
    } catch (const std::bad_alloc&) {
        ++s.lostLines;  // the debugger would have shown it; the log still counts it
    }
}

}  // namespace detail
}  // namespace winsim

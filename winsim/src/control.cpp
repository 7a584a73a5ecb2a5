#include <winsim/control.h>

#include <atomic>
#include <map>
#include <mutex>
#include <stdexcept>

namespace winsim {
namespace detail {
void ResetGraphics();  // the graphics runtimes' settings and records
}
namespace {

struct State {
    std::mutex mutex;
    std::map<std::string, FaultSite<HRESULT>> sites;
    std::vector<std::string> order;
    std::vector<std::string> debugLog;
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
        s.sites.clear();
        s.order.clear();
        s.debugLog.clear();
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
    return it == s.sites.end() ? 0 : it->second.Calls();
}

std::vector<std::string> CalledOperations() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<std::string> called;
    for (const auto& name : s.order) {
        if (s.sites[name].Calls() > 0) called.push_back(name);
    }
    return called;
}

namespace {
FaultSite<HRESULT>& Site(State& s, const std::string& operation) {
    auto [it, inserted] = s.sites.try_emplace(operation);
    if (inserted) s.order.push_back(operation);
    return it->second;
}
}  // namespace

void ArmFault(const std::string& operation, unsigned k, HRESULT result, unsigned times) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    if (!Site(s, operation).Arm(k, result, times)) {
        throw std::length_error("winsim::ArmFault: too many faults wait on " + operation);
    }
}

std::uint64_t FaultsFired(const std::string& operation) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.sites.find(operation);
    return it == s.sites.end() ? 0 : it->second.Fired();
}

std::uint64_t DisarmFault(const std::string& operation) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto it = s.sites.find(operation);
    return it == s.sites.end() ? 0 : it->second.Disarm();
}

void ClearFaults() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [name, site] : s.sites) site.Disarm();
}

std::vector<std::string> DebugLog() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return s.debugLog;
}

void ClearDebugLog() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.debugLog.clear();
}

std::int64_t LiveAlignedBlocks() { return g_liveAlignedBlocks.load(); }

namespace detail {

bool EnterCall(const char* operation, HRESULT* result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    return Site(s, operation).Enter(result);
}

void AppendDebugLog(const char* text) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.debugLog.emplace_back(text ? text : "");
}

}  // namespace detail
}  // namespace winsim

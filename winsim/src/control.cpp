#include <winsim/control.h>

#include <atomic>
#include <map>
#include <mutex>

namespace winsim {
namespace detail {
void ResetGraphics();  // the graphics runtimes' settings and records
}
namespace {

struct Fault {
    std::uint64_t atCall = 0;  // absolute call number that fails; 0 = none
    HRESULT result = E_FAIL;
};

struct CallSite {
    std::uint64_t calls = 0;
    Fault fault;
};

struct State {
    std::mutex mutex;
    std::map<std::string, CallSite> sites;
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
    return it == s.sites.end() ? 0 : it->second.calls;
}

std::vector<std::string> CalledOperations() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    std::vector<std::string> called;
    for (const auto& name : s.order) {
        if (s.sites[name].calls > 0) called.push_back(name);
    }
    return called;
}

void InjectFault(const std::string& operation, unsigned k, HRESULT result) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    auto [it, inserted] = s.sites.try_emplace(operation);
    if (inserted) s.order.push_back(operation);
    it->second.fault = Fault{k == 0 ? 0 : it->second.calls + k, result};
}

void ClearFaults() {
    State& s = state();
    std::lock_guard lock(s.mutex);
    for (auto& [name, site] : s.sites) site.fault = Fault{};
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
    auto [it, inserted] = s.sites.try_emplace(operation);
    if (inserted) s.order.push_back(operation);
    CallSite& site = it->second;
    ++site.calls;
    if (site.fault.atCall != 0 && site.calls == site.fault.atCall) {
        if (result) *result = site.fault.result;
        site.fault = Fault{};
        return true;
    }
    return false;
}

void AppendDebugLog(const char* text) {
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.debugLog.emplace_back(text ? text : "");
}

}  // namespace detail
}  // namespace winsim

#include "state.h"

#include <winsim/d3d_control.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>

namespace qsemu {
namespace {

struct State {
    std::mutex mutex;
    detail::Settings settings;
    bool workerPaused = false;
    std::array<winsim::FaultSite<mfxStatus>, static_cast<size_t>(Entry::Count)> faults;
    std::deque<detail::ConsumeScript> consume;
    unsigned nullOutputs = 0;
    std::vector<CallRecord> calls;
    std::vector<AllocatorCall> allocatorCalls;
};

State& Global() {
    static State state;
    return state;
}

std::atomic<int> liveSessions{0};
std::atomic<int> heldSurfaces{0};
std::atomic<void (*)()> pauseListener{nullptr};

std::optional<long> EnvNumber(const char* name) {
    const char* text = std::getenv(name);
    if (!text || !*text) return std::nullopt;
    char* end = nullptr;
    long value = std::strtol(text, &end, 0);
    if (*end != '\0') return std::nullopt;
    return value;
}

bool EnvFlag(const char* name) {
    auto value = EnvNumber(name);
    return value && *value != 0;
}

detail::Settings SettingsFromEnvironment() {
    detail::Settings s;
    if (auto impl = EnvNumber("QSEMU_IMPL")) s.implementation = static_cast<mfxIMPL>(*impl);
    if (const char* text = std::getenv("QSEMU_API_VERSION")) {
        unsigned major = 0, minor = 0;
        if (std::sscanf(text, "%u.%u", &major, &minor) == 2) {
            s.version.Major = static_cast<mfxU16>(major);
            s.version.Minor = static_cast<mfxU16>(minor);
        }
    }
    if (auto status = EnvNumber("QSEMU_INIT_STATUS")) s.initStatus = static_cast<mfxStatus>(*status);
    if (auto status = EnvNumber("QSEMU_PLUGIN_STATUS"))
        s.pluginLoadStatus = static_cast<mfxStatus>(*status);
    s.hevcNative = EnvFlag("QSEMU_HEVC_NATIVE");
    // value_or: g++ -O2 compares the payload of an empty optional before its
    // flag, which memcheck reports as a jump on an uninitialised value.
    if (const long threads = EnvNumber("QSEMU_THREADS").value_or(0); threads >= 1 && threads <= 64)
        s.decoderThreads = static_cast<int>(threads);
    s.absorbEverything = EnvFlag("QSEMU_ABSORB_ALL");
    s.patternFill = EnvFlag("QSEMU_PATTERN_FILL");
    return s;
}

// The simulated machine for a host that cannot call winsim's controls:
// QSEMU_ADAPTERS lists adapters in DXGI order as hexadecimal vendor ids, each
// optionally followed by ":nod3d9" (Direct3D 9 does not list it), e.g.
// "10de,8086:nod3d9"; QSEMU_HIDE_D3D9=1 hides every Intel adapter from
// Direct3D 9.
void ApplyMachineEnvironment() {
    std::vector<winsim::AdapterConfig> adapters;
    bool changed = false;
    if (const char* list = std::getenv("QSEMU_ADAPTERS"); list && *list) {
        std::string text(list);
        std::size_t pos = 0;
        while (pos <= text.size()) {
            std::size_t comma = text.find(',', pos);
            std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
            if (!item.empty()) {
                winsim::AdapterConfig a;
                a.vendorId = static_cast<unsigned>(std::strtoul(item.c_str(), nullptr, 16));
                a.listedByD3D9 = item.find(":nod3d9") == std::string::npos;
                if (a.vendorId != 0x8086) a.description = "Simulated display adapter";
                adapters.push_back(a);
            }
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
        changed = !adapters.empty();
    }
    if (!changed) adapters = winsim::ConfiguredAdapters();
    if (EnvFlag("QSEMU_HIDE_D3D9")) {
        for (auto& a : adapters)
            if (a.vendorId == 0x8086) a.listedByD3D9 = false;
        changed = true;
    }
    if (changed) winsim::SetAdapters(adapters);
}

// Applies the environment when the library is loaded, so that a host that
// never includes the control header can still be configured.
[[maybe_unused]] const bool environmentApplied = [] {
    Global().settings = SettingsFromEnvironment();
    ApplyMachineEnvironment();
    return true;
}();

}  // namespace

const char* EntryName(Entry entry) {
    static constexpr const char* names[] = {
        "MFXInit", "MFXClose", "MFXQueryIMPL", "MFXQueryVersion",
        "MFXVideoCORE_SetFrameAllocator", "MFXVideoCORE_SetHandle", "MFXVideoCORE_GetHandle",
        "MFXVideoCORE_SyncOperation", "MFXVideoUSER_Load", "MFXVideoUSER_UnLoad",
        "MFXVideoDECODE_DecodeHeader", "MFXVideoDECODE_QueryIOSurf", "MFXVideoDECODE_Init",
        "MFXVideoDECODE_Close", "MFXVideoDECODE_DecodeFrameAsync", "MFXVideoDECODE_GetVideoParam"};
    static_assert(std::size(names) == static_cast<size_t>(Entry::Count));
    auto index = static_cast<size_t>(entry);
    return index < std::size(names) ? names[index] : "?";
}

void Reset() {
    detail::Settings fresh = SettingsFromEnvironment();
    {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        s.settings = fresh;
        s.workerPaused = false;
        s.faults = {};
        s.consume.clear();
        s.nullOutputs = 0;
        // The records' room is kept for the next test or fuzz input, up to a
        // bound: an input that made hundreds of thousands of calls would
        // otherwise leave a job holding their room for good.
        constexpr std::size_t kKeptRecords = 1 << 16;
        if (s.calls.capacity() > kKeptRecords) {
            std::vector<CallRecord>().swap(s.calls);
        } else {
            s.calls.clear();
        }
        s.allocatorCalls.clear();
    }
    if (auto listener = pauseListener.load()) listener();
}

#define QSEMU_SET(field, value)             \
    do {                                    \
        State& s = Global();                \
        std::lock_guard lock(s.mutex);      \
        s.settings.field = (value);         \
    } while (0)

void SetImplementation(mfxIMPL implementation) { QSEMU_SET(implementation, implementation); }
void SetApiVersion(mfxU16 major, mfxU16 minor) {
    mfxVersion v{};
    v.Major = major;
    v.Minor = minor;
    QSEMU_SET(version, v);
}
void SetInitStatus(mfxStatus status) { QSEMU_SET(initStatus, status); }
void SetPluginLoadStatus(mfxStatus status) { QSEMU_SET(pluginLoadStatus, status); }
void SetHevcNative(bool native) { QSEMU_SET(hevcNative, native); }
void SetDecoderThreads(int threads) { QSEMU_SET(decoderThreads, threads < 1 ? 1 : threads); }
void SetAbsorbEverything(bool absorb) { QSEMU_SET(absorbEverything, absorb); }
void SetSuggestedSurfaces(int surfaces) { QSEMU_SET(suggestedSurfaces, surfaces); }
void SetHoldSurfacesLocked(bool hold) { QSEMU_SET(holdSurfacesLocked, hold); }
void SetPatternFill(bool on) { QSEMU_SET(patternFill, on); }
void SetSynchronousWork(bool on) { QSEMU_SET(synchronousWork, on); }
#undef QSEMU_SET

void SetWorkerPaused(bool paused) {
    {
        State& s = Global();
        std::lock_guard lock(s.mutex);
        s.workerPaused = paused;
    }
    if (auto listener = pauseListener.load()) listener();
}

namespace {
// f(site) on the entry point's fault site, under the lock; 0 for an entry
// outside the list.
template <typename F>
std::uint64_t OnFaultSite(Entry entry, F f) {
    auto index = static_cast<size_t>(entry);
    if (index >= static_cast<size_t>(Entry::Count)) return 0;
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return f(s.faults[index]);
}
}  // namespace

void ArmFault(Entry entry, unsigned k, mfxStatus status, unsigned times) {
    OnFaultSite(entry, [&](winsim::FaultSite<mfxStatus>& site) -> std::uint64_t {
        if (!site.Arm(k, status, times)) {
            throw std::length_error(std::string("qsemu::ArmFault: too many faults wait on ") + EntryName(entry));
        }
        return 0;
    });
}

std::uint64_t FaultsFired(Entry entry) {
    return OnFaultSite(entry, [](winsim::FaultSite<mfxStatus>& site) { return site.Fired(); });
}

std::uint64_t DisarmFault(Entry entry) {
    return OnFaultSite(entry, [](winsim::FaultSite<mfxStatus>& site) { return site.Disarm(); });
}

void ClearFaults() {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    for (auto& site : s.faults) site.Disarm();
}

void ScriptConsume(mfxU32 bytes, mfxStatus status) {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    s.consume.push_back({bytes, status});
}

void ScriptNullOutput(unsigned times) {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    s.nullOutputs += times;
}

std::uint64_t CallCount(Entry entry) {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    std::uint64_t n = 0;
    for (const auto& call : s.calls) n += call.entry == entry;
    return n;
}

std::vector<CallRecord> Calls(Entry entry) {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    std::vector<CallRecord> out;
    for (const auto& call : s.calls)
        if (call.entry == entry) out.push_back(call);
    return out;
}

std::vector<AllocatorCall> AllocatorCalls() {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return s.allocatorCalls;
}

int LiveSessions() { return liveSessions.load(); }
int HeldSurfaces() { return heldSurfaces.load(); }

namespace detail {

Settings CurrentSettings() {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return s.settings;
}

bool WorkerPaused() {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    return s.workerPaused;
}

void SetPauseListener(void (*listener)()) { pauseListener.store(listener); }

std::optional<mfxStatus> EnterCall(Entry entry) {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    mfxStatus status = MFX_ERR_NONE;
    if (!s.faults[static_cast<size_t>(entry)].Enter(&status)) return std::nullopt;
    return status;
}

std::optional<ConsumeScript> TakeConsumeScript() {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (s.consume.empty()) return std::nullopt;
    ConsumeScript script = s.consume.front();
    s.consume.pop_front();
    return script;
}

bool TakeNullOutput() {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    if (s.nullOutputs == 0) return false;
    --s.nullOutputs;
    return true;
}

bool ReplacesWork(mfxStatus status) {
    return status < MFX_ERR_NONE || status == MFX_WRN_DEVICE_BUSY || status == MFX_WRN_IN_EXECUTION ||
           status == MFX_WRN_VIDEO_PARAM_CHANGED;
}

void Record(const CallRecord& record) {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    // Pattern-fill mode keeps the per-picture calls allocation-free.
    if (s.settings.patternFill && (record.entry == Entry::DecodeFrameAsync || record.entry == Entry::SyncOperation))
        return;
    s.calls.push_back(record);
}

void RecordAllocatorCall(const AllocatorCall& call) {
    State& s = Global();
    std::lock_guard lock(s.mutex);
    s.allocatorCalls.push_back(call);
}

void SessionOpened() { ++liveSessions; }
void SessionClosed() { --liveSessions; }
void SurfaceLockChanged(int delta) { heldSurfaces += delta; }

}  // namespace detail
}  // namespace qsemu

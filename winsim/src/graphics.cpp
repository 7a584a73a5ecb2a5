// COM object bookkeeping, settings, records and the test controls that are
// not tied to one runtime.
#include "graphics.h"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

namespace winsim {
extern std::atomic<unsigned> g_windowsMajor;
extern std::atomic<unsigned> g_windowsMinor;
}  // namespace winsim

namespace winsim::detail {
namespace {

constexpr std::size_t kKinds = static_cast<std::size_t>(Kind::Count);

// Each object is counted under its kind from the ComObject constructor until exactly one
// decrement: in Bury when it dies, or in the destructor when it was never buried. The mutex guards
// only the husk list; the counts are atomics and are read without it.
struct Registry {
    std::array<std::atomic<std::int64_t>, kKinds> live{};
    std::mutex mutex;
    std::vector<ComObject*> husks;  // never freed: late calls on them must stay detectable
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: objects may die in exit handlers
    return *r;
}

// One mutex covers the settings and every list, so a reset is seen either entirely or not at all
// by anyone reading a single list or setting.
struct Records {
    std::mutex mutex;
    Settings settings;
    std::vector<D3D9DeviceRecord> d3d9Devices;
    std::vector<D3DPRESENT_PARAMETERS> d3d9Resets;
    std::vector<SurfaceRequest> surfaces;
    std::vector<D3D11DeviceRecord> d3d11Devices;
    std::vector<TextureRequest> textures;
    std::vector<MultithreadViolation> violations;
};
// Violations found while no memory was left to record them.
std::atomic<std::uint64_t> g_lostViolations{0};

Records& records() {
    static Records* r = new Records;
    return *r;
}

// push_back may throw bad_alloc, which leaves the list as it was and travels on to the caller.
template <class T>
void Append(std::vector<T> Records::*list, T value) {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    (r.*list).push_back(std::move(value));
}

// The result is copied before the lock is released, so callers can walk it while other threads
// keep appending.
template <class T>
std::vector<T> Snapshot(std::vector<T> Records::*list) {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    return r.*list;
}

template <class T>
void ChangeSetting(T Settings::*field, T value) {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    r.settings.*field = value;
}

std::atomic<std::int64_t> g_openHandles{0};

// Expects dead_ to be set and OnFinalRelease to have run. The live count drops first, so it is
// right even when the husk cannot be listed.
void Bury(ComObject* object) {
    Registry& r = registry();
    --r.live[static_cast<std::size_t>(object->kind())];
    std::lock_guard lock(r.mutex);
    try {
        r.husks.push_back(object);
    } catch (const std::bad_alloc&) {
        // Release never fails: the husk stays behind unlisted, still never freed.
    }
}

}  // namespace

// These strings are also the keys that LiveObjects(kind) compares against, so changing one changes
// what that lookup accepts.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Direct3D9: return "IDirect3D9";
        case Kind::Device9: return "IDirect3DDevice9";
        case Kind::DeviceManager9: return "IDirect3DDeviceManager9";
        case Kind::DecoderService: return "IDirectXVideoDecoderService";
        case Kind::ProcessorService: return "IDirectXVideoProcessorService";
        case Kind::Surface9: return "IDirect3DSurface9";
        case Kind::Factory: return "IDXGIFactory2";
        case Kind::Adapter: return "IDXGIAdapter";
        case Kind::Device11: return "ID3D11Device";
        case Kind::Context11: return "ID3D11DeviceContext";
        case Kind::Texture2D: return "ID3D11Texture2D";
        case Kind::Count: break;
    }
    return "?";
}

void Fatal(const std::string& message) {
    std::fprintf(stderr, "winsim: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

// Counts the object before any derived constructor body runs. If that body throws, dead_ is still
// false and the base destructor takes the count back.
ComObject::ComObject(Kind kind) : kind_(kind) { ++registry().live[static_cast<std::size_t>(kind)]; }

// A husk was already subtracted in Bury, so only an object that never died is subtracted here.
ComObject::~ComObject() {
    if (!dead_.load()) --registry().live[static_cast<std::size_t>(kind_)];
}

// The check comes first so that a count that reached 0 can never climb again.
ULONG ComObject::AddRefImpl() {
    CheckAlive("AddRef");
    return static_cast<ULONG>(++refs_);
}

// dead_ is tested apart from the count because a retired object can be dead with references left.
// The flag is set before OnFinalRelease, so a Release that comes back to this object during its
// teardown aborts instead of tearing it down twice.
ULONG ComObject::ReleaseImpl() {
    if (dead_.load()) Fatal(std::string("Release of a ") + KindName(kind_) + " that was already released to 0");
    const std::int64_t left = --refs_;
    // Reached when two threads both pass the dead_ test while the count is 1: one gets 0 and tears
    // down, the other gets -1 and aborts here.
    if (left < 0) Fatal(std::string("Release of a ") + KindName(kind_) + " below 0");
    if (left == 0) {
        dead_ = true;
        OnFinalRelease();
        Bury(this);
    }
    return static_cast<ULONG>(left);
}

// The exchange lets one caller through, so repeated calls do the teardown once. refs_ is left
// alone: Count() may stay above 0 while Alive() is false.
void ComObject::Retire() {
    if (dead_.exchange(true)) return;
    OnFinalRelease();
    Bury(this);
}

// When EnterCall returns true the call ends with the result left in hr, and the out pointer is
// cleared so that the caller cannot pick up a stale one.
HRESULT ComObject::QueryInterfaceImpl(REFIID riid, void** ppv) {
    CheckAlive("QueryInterface");
    HRESULT hr = S_OK;
    if (EnterCall("QueryInterface", &hr)) {
        if (ppv) *ppv = nullptr;
        return hr;
    }
    return QueryInternal(riid, ppv);
}

// On E_NOINTERFACE *ppv has already been set to null. The reference is taken through the virtual
// AddRefImpl, so a derived class that counts differently is respected.
HRESULT ComObject::QueryInternal(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = FindInterface(riid);
    if (!*ppv) return E_NOINTERFACE;
    AddRefImpl();
    return S_OK;
}

void ComObject::CheckAlive(const char* method) const {
    if (dead_.load()) Fatal(std::string(KindName(kind_)) + "::" + method + " called on a released object");
}

namespace {
std::atomic<std::uint64_t> pixelBytesHeld{0};  // of the adapter's memory, by every live surface and texture

}  // namespace

PixelMemory::~PixelMemory() { Free(); }

namespace {
constexpr std::size_t kPage = 4096;
// From this size on, pixel memory is mapped by itself between two
// inaccessible pages instead of coming from the heap, and only when it is
// first touched: a driver's large allocation costs nothing until it is
// used, and neither may this one, or a stream that claims a large picture
// costs its size in zeroing, or in mapping and unmapping, on every start
// that it fails. 128 KiB is where ASan's allocator, and glibc's by default,
// map a block by themselves too, so only blocks that the heap would have
// taken fresh from the system are mapped. Smaller pictures, those of the
// fuzz streams among them, stay on the heap, where ASan also catches a read
// after free; an unmapped block catches one too.
constexpr std::size_t kMappedFrom = std::size_t{128} << 10;
}  // namespace

// The old block is given up first, even if the new request then fails. Sizes round up to whole
// pages: 5000 becomes 8192. A request of 0 rounds to 0 and is refused, as is one so close to the
// size_t maximum that the addition wraps.
bool PixelMemory::Allocate(std::size_t bytes, Pool pool) {
    Free();
    const std::size_t rounded = (bytes + kPage - 1) / kPage * kPage;
    if (rounded == 0) return false;
    const std::size_t reserved = pool == Pool::Adapter ? rounded : 0;
    const std::uint64_t budget = CurrentSetting(&Settings::videoMemoryBytes);
    // Reserves first and checks afterwards, so two threads cannot both claim the last free bytes.
    // Every failure from here on must return the reservation.
    if (pixelBytesHeld.fetch_add(reserved) + reserved > budget) {
        pixelBytesHeld.fetch_sub(reserved);
        return false;
    }
    // The rounded size decides. A larger block leaves data_ null with size_ set, which is the
    // state that makes data() call Map.
    if (rounded < kMappedFrom) {
        void* block = nullptr;
        if (posix_memalign(&block, kPage, rounded) != 0) {
            pixelBytesHeld.fetch_sub(reserved);
            return false;
        }
        // posix_memalign does not clear memory, while anonymous mappings already start out as
        // zeroes.
        std::memset(block, 0, rounded);
        data_.store(static_cast<std::uint8_t*>(block), std::memory_order_release);
    }
    size_ = rounded;
    reserved_ = reserved;
    return true;
}

// Runs from data() when a block has a size but no address yet. For 131072 bytes it reserves
// 139264, and only the part from offset 4096 on, without the last page, becomes accessible;
// running off either end then faults.
std::uint8_t* PixelMemory::Map() const {
    std::lock_guard lock(mapMutex_);
    // Another thread may have mapped the block while this one waited for the lock; a second
    // mapping would leak and split the contents.
    if (std::uint8_t* p = data_.load(std::memory_order_acquire)) return p;
    // The adapter's memory was reserved when the block was allocated; a host
    // that cannot map it has run out of address space, which no simulated
    // call can report.
    void* map = mmap(nullptr, size_ + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    std::uint8_t* p = map == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(map) + kPage;
    if (!p || mprotect(p, size_, PROT_READ | PROT_WRITE) != 0) {
        std::fprintf(stderr, "winsim: cannot map %zu bytes of pixel memory\n", size_);
        std::abort();
    }
    // Published only once the pages are writable, because data() reads the pointer without the
    // lock.
    data_.store(p, std::memory_order_release);
    return p;
}

// size_ must keep its old value until the end, since it tells heap blocks from mapped ones. A
// large block that was never touched has no address to unmap but still gives back its reservation.
// Calling this again changes nothing, as reserved_ is then 0.
void PixelMemory::Free() {
    std::uint8_t* p = data_.exchange(nullptr, std::memory_order_acq_rel);
    if (p && size_ < kMappedFrom) std::free(p);
    // The mapping begins one guard page before the address handed out.
    if (p && size_ >= kMappedFrom) munmap(p - kPage, size_ + 2 * kPage);
    pixelBytesHeld.fetch_sub(reserved_);
    size_ = 0;
    reserved_ = 0;
}

Settings CurrentSettings() {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    return r.settings;
}

template <class T>
T CurrentSetting(T Settings::*field) {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    return r.settings.*field;
}
// The template body is visible only in this source file, so other files can link only against the
// types instantiated here. A setting of a new type needs its own line.
template bool CurrentSetting(bool Settings::*);
template unsigned CurrentSetting(unsigned Settings::*);
template std::uint64_t CurrentSetting(std::uint64_t Settings::*);
template D3DFORMAT CurrentSetting(D3DFORMAT Settings::*);

// The fixed pitch wins only if a row fits in it: with 2048 fixed, a 1920-byte row gets 2048, but a
// 2560-byte row falls back to the alignment. With alignment 128, 1000 bytes give 1127 / 128 * 128
// = 1024. An alignment of 0 counts as 1. Both settings are read under one lock, so they belong
// together.
unsigned ChoosePitch(unsigned rowBytes) {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    if (r.settings.fixedPitch >= rowBytes) return r.settings.fixedPitch;
    const unsigned a = r.settings.pitchAlignment == 0 ? 1 : r.settings.pitchAlignment;
    return (rowBytes + a - 1) / a * a;
}

void RecordD3D9Device(const D3D9DeviceRecord& record) { Append(&Records::d3d9Devices, record); }
void RecordD3D9Reset(const D3DPRESENT_PARAMETERS& parameters) { Append(&Records::d3d9Resets, parameters); }
void RecordSurfaceRequest(const SurfaceRequest& request) { Append(&Records::surfaces, request); }
void RecordD3D11Device(const D3D11DeviceRecord& record) { Append(&Records::d3d11Devices, record); }
void RecordTextureRequest(const TextureRequest& request) { Append(&Records::textures, request); }
// An exception leaving a noexcept function would end the process, so the loss is only counted
// here; MultithreadViolations adds the placeholders.
void RecordViolation(const char* operation, const char* concurrentWith) noexcept {
    try {
        Append(&Records::violations, MultithreadViolation{operation, concurrentWith});
    } catch (const std::bad_alloc&) {
        ++g_lostViolations;
    }
}

unsigned WindowsVersionMajor() { return g_windowsMajor.load(); }
unsigned WindowsVersionMinor() { return g_windowsMinor.load(); }

void AddOpenHandles(std::int64_t delta) { g_openHandles += delta; }

// Live counts, husks, open handles and held pixel bytes are not touched: they follow objects that
// may still exist.
void ResetGraphics() {
    Records& r = records();
    std::lock_guard lock(r.mutex);
    r.settings = Settings{};
    r.d3d9Devices.clear();
    r.d3d9Resets.clear();
    r.surfaces.clear();
    r.d3d11Devices.clear();
    r.textures.clear();
    r.violations.clear();
    g_lostViolations = 0;
}

// All checks precede the first write, so a refused picture leaves the target unchanged. Rows are
// copied singly because strides and pitch may differ. Chroma has half the rows but full-width
// ones, as U and V bytes alternate: 1920x1080 copies 1080 rows and then 540, each of 1920 bytes.
bool CopyNv12Picture(void* picture, const Nv12Memory& m) {
    const Nv12Picture& p = *static_cast<const Nv12Picture*>(picture);
    if (!p.y || !p.uv || p.width > m.width || p.height > m.height || p.yStride < p.width || p.uvStride < p.width)
        return false;
    for (unsigned r = 0; r < p.height; ++r) std::memcpy(m.y + r * m.pitch, p.y + r * p.yStride, p.width);
    for (unsigned r = 0; r < p.height / 2; ++r) std::memcpy(m.uv + r * m.pitch, p.uv + r * p.uvStride, p.width);
    return true;
}

}  // namespace winsim::detail

namespace winsim {

using detail::records;

void SetAdapters(const std::vector<AdapterConfig>& adapters) {
    std::lock_guard lock(records().mutex);
    records().settings.adapters = adapters;
}

std::vector<AdapterConfig> ConfiguredAdapters() {
    std::lock_guard lock(records().mutex);
    return records().settings.adapters;
}

// DXGI indices count every adapter, D3D9 indices only the listed ones. Three adapters of which the
// second is unlisted get D3D9 indices 0, -1, 1 and DXGI indices 0, 1, 2.
std::vector<AdapterView> Adapters() {
    std::vector<AdapterView> views;
    int d3d9 = 0;
    int dxgi = 0;
    for (const AdapterConfig& a : ConfiguredAdapters()) {
        views.push_back(AdapterView{a.vendorId, a.listedByD3D9 ? d3d9++ : -1, dxgi++});
    }
    return views;
}

void SetDirect3DCreate9Fails(bool fails) { detail::ChangeSetting(&detail::Settings::direct3DCreate9Fails, fails); }

void SetMultithreadInterfaceFails(bool fails) {
    detail::ChangeSetting(&detail::Settings::multithreadInterfaceFails, fails);
}

void SetPitchAlignment(unsigned alignment) { detail::ChangeSetting(&detail::Settings::pitchAlignment, alignment); }

void SetFixedPitch(unsigned fixedPitch) { detail::ChangeSetting(&detail::Settings::fixedPitch, fixedPitch); }

void SetVideoMemoryBytes(std::uint64_t bytes) { detail::ChangeSetting(&detail::Settings::videoMemoryBytes, bytes); }

void SetStillDrawingTries(unsigned tries) { detail::ChangeSetting(&detail::Settings::stillDrawingTries, tries); }

void SetReportedSurfaceFormat(D3DFORMAT format) {
    detail::ChangeSetting(&detail::Settings::reportedSurfaceFormat, format);
}

std::int64_t LiveObjects() {
    std::int64_t total = 0;
    for (const auto& n : detail::registry().live) total += n.load();
    return total;
}

// An unknown name gives 0, just like a kind with no live objects, so a misspelt kind goes
// unnoticed.
std::int64_t LiveObjects(const std::string& kind) {
    for (std::size_t i = 0; i < detail::kKinds; ++i) {
        if (kind == detail::KindName(static_cast<detail::Kind>(i))) return detail::registry().live[i].load();
    }
    return 0;
}

// Afterwards a late call on one of these objects touches freed memory instead of being reported,
// so no pointers to them may remain in use.
void FreeReleasedObjects() {
    std::vector<detail::ComObject*> husks;
    {
        std::lock_guard lock(detail::registry().mutex);
        // Deletion happens outside the lock: a destructor that drops another object's last
        // reference would enter Bury, which takes this same mutex.
        husks.swap(detail::registry().husks);
    }
    for (detail::ComObject* husk : husks) delete husk;
}

std::string DescribeLiveObjects() {
    std::ostringstream out;
    for (std::size_t i = 0; i < detail::kKinds; ++i) {
        const std::int64_t n = detail::registry().live[i].load();
        if (n != 0) out << detail::KindName(static_cast<detail::Kind>(i)) << ": " << n << "\n";
    }
    return out.str();
}

// Reads the count without changing it. Null, or an object not built on ComObject, gives 0; a
// released one aborts.
ULONG RefCount(IUnknown* object) {
    auto* com = dynamic_cast<detail::ComObject*>(object);
    if (!com) return 0;
    com->CheckAlive("RefCount");
    return com->Count();
}

std::vector<D3D9DeviceRecord> D3D9Devices() { return detail::Snapshot(&detail::Records::d3d9Devices); }

std::vector<D3DPRESENT_PARAMETERS> D3D9Resets() { return detail::Snapshot(&detail::Records::d3d9Resets); }

std::vector<SurfaceRequest> SurfaceRequests() { return detail::Snapshot(&detail::Records::surfaces); }

std::int64_t OpenDeviceHandles() { return detail::g_openHandles.load(); }

std::vector<D3D11DeviceRecord> D3D11Devices() { return detail::Snapshot(&detail::Records::d3d11Devices); }

std::vector<TextureRequest> TextureRequests() { return detail::Snapshot(&detail::Records::textures); }

// Placeholders follow all recorded entries, whatever the real order: 3 recorded and 2 lost give 5.
// The lock keeps a reset from falling between the two reads.
std::vector<MultithreadViolation> MultithreadViolations() {
    detail::Records& r = detail::records();
    std::lock_guard lock(r.mutex);
    std::vector<MultithreadViolation> violations = r.violations;
    violations.insert(violations.end(), detail::g_lostViolations.load(),
                      MultithreadViolation{"(unrecorded: no memory)", ""});
    return violations;
}

}  // namespace winsim

// A test dxva2.dll, loaded by Wine in place of its builtin one (the
// override dxva2=n): a device manager, a decoder service and NV12 surfaces
// over system memory, written from the interfaces' public documentation.
// Wine's own DXVA2 makes no NV12 surfaces, so without this the plug-in's
// Direct3D 9 decode path cannot run under Wine.
//
// What it adds for the test: Direct3D 9's lock rules enforced (a surface is
// locked at most once; its pixels are readable only while locked: the pages
// are inaccessible otherwise; one inaccessible page follows each surface),
// counts of live objects and open handles, objects kept after their last
// Release so that a late call is counted instead of crashing, and failures
// injected into the plug-in's calls (dxva2_control.h).
#include "dxva2_control.h"

#include <windows.h>
#include <d3d9.h>
#include <dxva2api.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// A device manager, the decoder services it hands out and the surfaces those create imitate the
// DXVA2 interfaces over ordinary memory and check how they are used.
// DXVA2CreateDirect3DDeviceManager9 makes a Manager; ResetDevice must give it a device before
// OpenDeviceHandle succeeds, GetVideoService needs an open handle, and the DecoderService it
// returns creates Surface objects. The objects share one mutex, the counters in state, the last
// problem text and the per-method call counts and injections, which the QsDxva2 functions at the
// end read or set. Where a failure can be injected, the call is counted first, a dead object or
// bad argument is answered next, and only then does the injected failure take effect.
constexpr D3DFORMAT kNv12 = static_cast<D3DFORMAT>(MAKEFOURCC('N', 'V', '1', '2'));
// Must stay a power of two, because Make rounds sizes up by masking with kPage - 1.
constexpr SIZE_T kPage = 4096;

// Indexed by method number in QsDxva2MethodName, so the order has to follow the QsDxva2Method
// values. A value added without a name here would leave a null entry at the end rather than a
// compile error.
const char* const kMethodNames[kQsMethodCount] = {
    "DXVA2CreateDirect3DDeviceManager9", "ResetDevice", "manager AddRef", "manager Release",
    "OpenDeviceHandle", "CloseDeviceHandle", "LockDevice", "UnlockDevice", "GetVideoService",
    "service Release", "CreateSurface", "GetDesc", "LockRect", "UnlockRect", "surface QueryInterface",
    "surface AddRef", "surface Release"};

// One lock for all state: the plug-in, the runtime and the host's threads
// may all call in.
std::recursive_mutex mutex;
// Totals for the whole process: QsDxva2ResetCalls leaves them alone, so a caller wanting the
// effect of one step compares two snapshots.
QsDxva2State state;
// Holds only calls whose return address lies in the plug-in; calls by the runtime or the host are
// not counted.
long calls[kQsMethodCount];
// One injected failure per method. The call number is 1-based and is compared with calls[]; 0
// means that nothing is injected.
struct Injection {
    long call = 0;
    bool always = false;
} injections[kQsMethodCount];
// Holds the latest problem only; a longer text is cut to 511 characters and its terminator.
char lastProblem[512];
// Must be a power of two for the mask in Make; QsDxva2SetPitch refuses other values.
unsigned pitchAlignment = 128;
unsigned pitchExtra = 0;
// Never lowered, so surface numbers start at 1 and are not reused after a Release.
int surfacesMade = 0;

using Guard = std::lock_guard<std::recursive_mutex>;

// Raises the given counter of state and replaces lastProblem. The callers hold the mutex, which
// protects both. The format attribute makes the compiler check the arguments against the format
// string.
__attribute__((format(printf, 2, 3))) void Problem(long& counter, const char* format, ...) {
    ++counter;
    va_list args;
    va_start(args, format);
    std::vsnprintf(lastProblem, sizeof lastProblem, format, args);
    va_end(args);
}

// Resolves the code address to the module that contains it and compares that module with the
// plug-in's. It separates the plug-in's calls from those the runtime makes on the same objects,
// which would otherwise shift the call numbers that injections rely on.
bool FromPlugin(void* returnAddress) {
    HMODULE module = nullptr;
    // With the from-address flag the second argument is an address inside a module, not a name.
    // The unchanged-refcount flag means no reference is taken, so there is none to free.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(returnAddress), &module))
        return false;
    // GetModuleHandleA gives null while no module of that name is loaded; module is not null here,
    // so the answer is then false.
    return module && module == GetModuleHandleA("Orvane_QuickSync.dll");
}

// Counts a call of the plug-in's and answers whether it is to fail.
bool Injected(QsDxva2Method method, void* returnAddress) {
    if (!FromPlugin(returnAddress)) return false;
    // Raised before the decision, so the first call is number 1 and a call that is made to fail
    // counts too.
    const long number = ++calls[method];
    const Injection& injection = injections[method];
    // With call = 2, calls 1 and 3 pass and 2 fails; with always set as well, 2, 3 and all later
    // ones fail.
    return injection.call > 0 && (number == injection.call || (injection.always && number > injection.call));
}

// A macro, so that the builtin is evaluated in the interface method itself. Inside a helper
// function it would give the address in the method that called the helper, which is in this DLL,
// and no call would be taken for the plug-in's.
#define QS_CALLER __builtin_return_address(0)

class Manager;

// Pages are inaccessible from Make until LockRect, accessible until UnlockRect, and decommitted by
// the last Release. locked_ and state.lockedSurfaces change together, so the counter equals the
// number of surfaces now locked. The object itself is never deleted, which is what lets dead_ be
// read in a late call.
class Surface final : public IDirect3DSurface9 {
public:
    Surface(UINT width, UINT height, UINT pitch, BYTE* base, SIZE_T dataBytes)
        : width_(width), height_(height), pitch_(pitch), base_(base), dataBytes_(dataBytes), id_(++surfacesMade) {
        ++state.surfaces;
    }

    // Returns a surface with one reference, owned by the caller, or null when the memory cannot be
    // had. CreateSurface, not this method, enters it in All.
    static Surface* Make(UINT width, UINT height) {
        // Rounds up to the alignment, then adds the extra bytes: width 176 with alignment 128
        // gives 303 & ~127 = 256, plus 0.
        const UINT pitch = ((width + pitchAlignment - 1) & ~(pitchAlignment - 1)) + pitchExtra;
        // NV12 has a full-size luma plane and a half-height plane of interleaved chroma, hence
        // 3/2. Pitch 256 and height 144 give 55296 bytes.
        const SIZE_T bytes = SIZE_T{pitch} * height * 3 / 2;
        // Rounded up to whole pages, since protection works by page: 55296 bytes become 14 pages,
        // 57344 bytes. The guard page starts there, so an overrun of up to 2048 bytes in this
        // example lands in the padding and does not fault.
        const SIZE_T dataBytes = (bytes + kPage - 1) & ~(kPage - 1);
        // Reserved with its guard page, and kept reserved after the last
        // Release, so that a late read faults instead of finding new data.
        void* base = VirtualAlloc(nullptr, dataBytes + kPage, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
        if (!base) return nullptr;
        return new Surface(width, height, pitch, static_cast<BYTE*>(base), dataBytes);
    }

    // Kept for Describe: every surface made in the process.
    static std::vector<Surface*>& All() {
        // Entries are never removed; the pointers stay valid because surfaces are not deleted.
        static std::vector<Surface*> all;
        return all;
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        Guard guard(mutex);
        // The answer is not used: this call is counted but cannot be made to fail. AddRef and
        // Release do the same, as they have no way to report a failure.
        Injected(kQsSurfaceQueryInterface, QS_CALLER);
        if (Late("QueryInterface")) return E_FAIL;
        if (!object) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirect3DResource9) || riid == __uuidof(IDirect3DSurface9)) {
            // The returned pointer carries its own reference, which the caller must release.
            ++refs_;
            *object = static_cast<IDirect3DSurface9*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        Guard guard(mutex);
        Injected(kQsSurfaceAddRef, QS_CALLER);
        if (Late("AddRef")) return 0;
        return ++refs_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        Guard guard(mutex);
        Injected(kQsSurfaceRelease, QS_CALLER);
        if (Late("Release")) return 0;
        // Only the call that brings the count to 0 ends the surface; later calls stop at Late, so
        // the count cannot wrap below zero.
        if (--refs_ == 0) {
            dead_ = true;
            --state.surfaces;
            // Ending a locked surface is a rule broken by the caller, but the lock still has to
            // leave the count, or lockedSurfaces would stay too high for the rest of the process.
            if (locked_) {
                Problem(state.ruleViolations, "the last Release of surface #%d while it is locked", id_);
                locked_ = false;
                --state.lockedSurfaces;
            }
            // The memory goes; the address range stays reserved.
            VirtualFree(base_, dataBytes_, MEM_DECOMMIT);
        }
        return refs_;
    }

    // The methods that go to Unexpected are ones the plug-in is not expected to need: a call is
    // counted as unexpected and refused, and output arguments are left unwritten.
    HRESULT STDMETHODCALLTYPE GetDevice(IDirect3DDevice9**) override { return Unexpected("GetDevice"); }
    HRESULT STDMETHODCALLTYPE SetPrivateData(REFGUID, const void*, DWORD, DWORD) override {
        return Unexpected("SetPrivateData");
    }
    HRESULT STDMETHODCALLTYPE GetPrivateData(REFGUID, void*, DWORD*) override { return Unexpected("GetPrivateData"); }
    HRESULT STDMETHODCALLTYPE FreePrivateData(REFGUID) override { return Unexpected("FreePrivateData"); }
    // The comma operator drops the HRESULT, so the priority returned is 0 and not an error code
    // read as a number.
    DWORD STDMETHODCALLTYPE SetPriority(DWORD) override { return Unexpected("SetPriority"), 0; }
    DWORD STDMETHODCALLTYPE GetPriority() override { return Unexpected("GetPriority"), 0; }
    void STDMETHODCALLTYPE PreLoad() override { Unexpected("PreLoad"); }
    D3DRESOURCETYPE STDMETHODCALLTYPE GetType() override { return D3DRTYPE_SURFACE; }
    HRESULT STDMETHODCALLTYPE GetContainer(REFIID, void**) override { return Unexpected("GetContainer"); }
    HRESULT STDMETHODCALLTYPE GetDC(HDC*) override { return Unexpected("GetDC"); }
    HRESULT STDMETHODCALLTYPE ReleaseDC(HDC) override { return Unexpected("ReleaseDC"); }

    HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* desc) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsGetDesc, QS_CALLER);
        if (Late("GetDesc")) return D3DERR_INVALIDCALL;
        if (!desc) return D3DERR_INVALIDCALL;
        if (fail) return D3DERR_INVALIDCALL;
        // Clears the fields that are not set below, so the caller does not read leftovers of its
        // own memory.
        std::memset(desc, 0, sizeof *desc);
        desc->Format = kNv12;
        desc->Type = D3DRTYPE_SURFACE;
        desc->Usage = 0;
        desc->Pool = D3DPOOL_DEFAULT;
        desc->MultiSampleType = D3DMULTISAMPLE_NONE;
        desc->Width = width_;
        desc->Height = height_;
        return S_OK;
    }

    // Opens the pages of the whole surface to the caller. The rule checks come before the injected
    // failure, so a second lock is recorded even in a call that was set to fail. Each failing path
    // leaves the surface's state as it was.
    HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* locked, const RECT* rect, DWORD flags) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsLockRect, QS_CALLER);
        if (Late("LockRect")) return D3DERR_INVALIDCALL;
        if (!locked) return D3DERR_INVALIDCALL;
        if (locked_) {
            Problem(state.ruleViolations, "LockRect on surface #%d, which is locked already", id_);
            return D3DERR_INVALIDCALL;
        }
        // Only whole-surface locks are supported; a rectangle counts as a broken rule.
        if (rect) {
            Problem(state.ruleViolations, "LockRect on surface #%d with a rectangle", id_);
            return D3DERR_INVALIDCALL;
        }
        if (fail) return D3DERR_INVALIDCALL;
        DWORD old;
        // A read-only lock gives read-only pages, so a write through it faults at once.
        const DWORD access = (flags & D3DLOCK_READONLY) ? PAGE_READONLY : PAGE_READWRITE;
        // Covers dataBytes_ only, which keeps the guard page inaccessible during the lock. The
        // surface is marked locked only after this succeeds.
        if (!VirtualProtect(base_, dataBytes_, access, &old)) return D3DERR_INVALIDCALL;
        locked_ = true;
        ++state.lockedSurfaces;
        locked->Pitch = static_cast<INT>(pitch_);
        locked->pBits = base_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnlockRect() override {
        Guard guard(mutex);
        const bool fail = Injected(kQsUnlockRect, QS_CALLER);
        if (Late("UnlockRect")) return D3DERR_INVALIDCALL;
        if (!locked_) {
            Problem(state.ruleViolations, "UnlockRect on surface #%d, which is not locked", id_);
            return D3DERR_INVALIDCALL;
        }
        // An injected failure is reported, but the lock ends: the caller
        // cannot do anything else about a failed unlock.
        DWORD old;
        // From here on, a pointer kept from LockRect faults when it is used.
        VirtualProtect(base_, dataBytes_, PAGE_NOACCESS, &old);
        locked_ = false;
        --state.lockedSurfaces;
        return fail ? D3DERR_INVALIDCALL : S_OK;
    }

    // "" when the address is not this surface's.
    bool Describe(const BYTE* address, char* text, std::size_t size) const {
        // The range includes the guard page, so that an overrun is attributed to its surface. For
        // another address text is left untouched.
        if (address < base_ || address >= base_ + dataBytes_ + kPage) return false;
        const SIZE_T offset = static_cast<SIZE_T>(address - base_);
        // The bytes that hold picture rows, which can be fewer than dataBytes_: an offset between
        // the two lies in the padding of the last page.
        const SIZE_T pixels = SIZE_T{pitch_} * height_ * 3 / 2;
        std::snprintf(text, size, "surface #%d (%ux%u, pitch %u, %s, %s) at byte %u of %u%s", id_, width_, height_,
                      pitch_, dead_ ? "released" : "alive", locked_ ? "locked" : "not locked",
                      static_cast<unsigned>(offset), static_cast<unsigned>(pixels),
                      offset >= dataBytes_ ? ", in the guard page" : "");
        return true;
    }

private:
    // Tells a method to stop when the surface has ended, before it touches the decommitted memory
    // or the counts. The methods call it after Injected, so a late call by the plug-in still has
    // its number.
    bool Late(const char* method) {
        if (!dead_) return false;
        Problem(state.lateCalls, "%s on surface #%d after its last Release", method, id_);
        return true;
    }
    // Takes the mutex itself because the one-line methods above do not.
    HRESULT Unexpected(const char* method) {
        Guard guard(mutex);
        Problem(state.unexpectedCalls, "unexpected surface %s", method);
        return D3DERR_INVALIDCALL;
    }

    // Starts at 1 for the reference that goes to whoever asked for the surface.
    ULONG refs_ = 1;
    bool dead_ = false;
    bool locked_ = false;
    const UINT width_, height_, pitch_;
    // Stays set after the last Release, so Describe can still name the surface that a late access
    // hit.
    BYTE* const base_;
    const SIZE_T dataBytes_;
    const int id_;
};

// Each successful GetVideoService makes a new one. It holds no reference to its manager, and its
// surfaces hold none to it, so the three can be released in any order. Like a surface, it outlives
// its last Release.
class DecoderService final : public IDirectXVideoDecoderService {
public:
    DecoderService() { ++state.services; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        Guard guard(mutex);
        if (Late("QueryInterface")) return E_FAIL;
        if (!object) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirectXVideoAccelerationService) ||
            riid == __uuidof(IDirectXVideoDecoderService)) {
            ++refs_;
            *object = static_cast<IDirectXVideoDecoderService*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        Guard guard(mutex);
        if (Late("AddRef")) return 0;
        return ++refs_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        Guard guard(mutex);
        Injected(kQsServiceRelease, QS_CALLER);
        if (Late("Release")) return 0;
        if (--refs_ == 0) {
            dead_ = true;
            --state.services;
        }
        return refs_;
    }

    // Creates backBuffers + 1 surfaces, as the interface defines it: 5 back buffers give 6
    // surfaces, so the array must have room for 6. Each comes with one reference for the caller.
    HRESULT STDMETHODCALLTYPE CreateSurface(UINT width, UINT height, UINT backBuffers, D3DFORMAT format, D3DPOOL pool,
                                            DWORD usage, DWORD dxvaType, IDirect3DSurface9** surfaces,
                                            HANDLE* sharedHandle) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsCreateSurface, QS_CALLER);
        if (Late("CreateSurface")) return E_FAIL;
        if (!surfaces) return E_POINTER;
        // Width and height must be even because NV12 has one chroma pair for each 2x2 block of
        // pixels. The back buffer limit of 63 allows 64 surfaces in a call.
        if (format != kNv12 || pool != D3DPOOL_DEFAULT || dxvaType != DXVA2_VideoDecoderRenderTarget || sharedHandle ||
            usage != 0 || width == 0 || height == 0 || (width & 1) || (height & 1) || backBuffers > 63) {
            Problem(state.ruleViolations,
                    "CreateSurface %ux%u, %u back buffers, format 0x%08lx, pool %d, usage 0x%lx, kind %lu, shared %s",
                    width, height, backBuffers, static_cast<unsigned long>(format), static_cast<int>(pool),
                    static_cast<unsigned long>(usage), static_cast<unsigned long>(dxvaType),
                    sharedHandle ? "given" : "none");
            return E_INVALIDARG;
        }
        if (fail) return E_OUTOFMEMORY;
        // Collected here first, so that the caller's array is written only once all surfaces
        // exist.
        std::vector<Surface*> made;
        for (UINT i = 0; i <= backBuffers; ++i) {
            Surface* surface = Surface::Make(width, height);
            if (!surface) {
                // Gives back those already made, which brings state.surfaces back to its earlier
                // value. They stay in All as released surfaces.
                for (Surface* m : made) m->Release();
                return E_OUTOFMEMORY;
            }
            Surface::All().push_back(surface);
            made.push_back(surface);
        }
        for (UINT i = 0; i <= backBuffers; ++i) surfaces[i] = made[i];
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDecoderDeviceGuids(UINT*, GUID**) override {
        return Unexpected("GetDecoderDeviceGuids");
    }
    HRESULT STDMETHODCALLTYPE GetDecoderRenderTargets(REFGUID, UINT*, D3DFORMAT**) override {
        return Unexpected("GetDecoderRenderTargets");
    }
    HRESULT STDMETHODCALLTYPE GetDecoderConfigurations(REFGUID, const DXVA2_VideoDesc*, IUnknown*, UINT*,
                                                       DXVA2_ConfigPictureDecode**) override {
        return Unexpected("GetDecoderConfigurations");
    }
    HRESULT STDMETHODCALLTYPE CreateVideoDecoder(REFGUID, const DXVA2_VideoDesc*, DXVA2_ConfigPictureDecode*,
                                                 IDirect3DSurface9**, UINT, IDirectXVideoDecoder**) override {
        return Unexpected("CreateVideoDecoder");
    }

private:
    // As for a surface: true means that the call came too late and has been recorded.
    bool Late(const char* method) {
        if (!dead_) return false;
        Problem(state.lateCalls, "service %s after its last Release", method);
        return true;
    }
    HRESULT Unexpected(const char* method) {
        Guard guard(mutex);
        Problem(state.unexpectedCalls, "unexpected service %s", method);
        return E_NOTIMPL;
    }

    ULONG refs_ = 1;
    bool dead_ = false;
};

// Owns one reference to the device set by ResetDevice and a list of open handles. Handles are
// plain numbers, and state.openHandles rises and falls with the list.
class Manager final : public IDirect3DDeviceManager9 {
public:
    explicit Manager(UINT token) : token_(token) { ++state.managers; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        Guard guard(mutex);
        if (Late("QueryInterface")) return E_FAIL;
        if (!object) return E_POINTER;
        if (riid == __uuidof(IUnknown) || riid == __uuidof(IDirect3DDeviceManager9)) {
            ++refs_;
            *object = static_cast<IDirect3DDeviceManager9*>(this);
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override {
        Guard guard(mutex);
        Injected(kQsManagerAddRef, QS_CALLER);
        if (Late("AddRef")) return 0;
        return ++refs_;
    }
    ULONG STDMETHODCALLTYPE Release() override {
        Guard guard(mutex);
        Injected(kQsManagerRelease, QS_CALLER);
        if (Late("Release")) return 0;
        if (--refs_ == 0) {
            dead_ = true;
            --state.managers;
            // Its handles end with it, but their users should have closed them.
            if (!handles_.empty())
                Problem(state.ruleViolations, "the last Release of a manager with %u handles open",
                        static_cast<unsigned>(handles_.size()));
            // Takes the remaining handles out of the total, so that a leak is reported once above
            // and does not distort the count for later managers.
            state.openHandles -= static_cast<long>(handles_.size());
            handles_.clear();
            if (device_) device_->Release();
            device_ = nullptr;
        }
        return refs_;
    }

    HRESULT STDMETHODCALLTYPE ResetDevice(IDirect3DDevice9* device, UINT token) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsResetDevice, QS_CALLER);
        if (Late("ResetDevice")) return E_FAIL;
        if (!device) return E_POINTER;
        // The token given out at creation ties ResetDevice to its manager; another manager's token
        // is refused.
        if (token != token_) {
            Problem(state.ruleViolations, "ResetDevice with token %u, not the manager's %u", token, token_);
            return E_INVALIDARG;
        }
        if (fail) return E_FAIL;
        // The new reference is taken before the old one is dropped: when the same device is set
        // again, it cannot reach zero in between.
        device->AddRef();
        if (device_) device_->Release();
        device_ = device;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* handle) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsOpenDeviceHandle, QS_CALLER);
        if (Late("OpenDeviceHandle")) return E_FAIL;
        if (!handle) return E_POINTER;
        // No handle can be opened before the first successful ResetDevice.
        if (!device_) return DXVA2_E_NOT_INITIALIZED;
        if (fail) return E_FAIL;
        // The first handle is 0x41. Numbers are not reused within a manager, so a closed handle is
        // never mistaken for a newer one.
        handles_.push_back(++lastHandle_);
        ++state.openHandles;
        *handle = reinterpret_cast<HANDLE>(lastHandle_);
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE handle) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsCloseDeviceHandle, QS_CALLER);
        if (Late("CloseDeviceHandle")) return E_FAIL;
        if (!Forget(handle)) {
            Problem(state.ruleViolations, "CloseDeviceHandle of a handle that is not open");
            return E_HANDLE;
        }
        // As with an unlock, an injected failure is reported after the
        // handle has gone.
        return fail ? E_FAIL : S_OK;
    }

    // Neither counted nor open to injection; it only looks the handle up.
    HRESULT STDMETHODCALLTYPE TestDevice(HANDLE handle) override {
        Guard guard(mutex);
        if (Late("TestDevice")) return E_FAIL;
        return IsOpen(handle) ? S_OK : E_HANDLE;
    }

    // Hands out the device with a new reference, which the caller must release besides calling
    // UnlockDevice. No exclusive ownership is taken, so a call does not wait and the blocking flag
    // has no effect.
    HRESULT STDMETHODCALLTYPE LockDevice(HANDLE handle, IDirect3DDevice9** device, WINBOOL) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsLockDevice, QS_CALLER);
        if (Late("LockDevice")) return E_FAIL;
        if (!device) return E_POINTER;
        if (!IsOpen(handle)) return E_HANDLE;
        if (fail) return E_FAIL;
        if (device_) device_->AddRef();
        *device = device_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE handle, WINBOOL) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsUnlockDevice, QS_CALLER);
        if (Late("UnlockDevice")) return E_FAIL;
        // A closed or unknown handle is refused here and in LockDevice without being counted as a
        // broken rule, unlike in CloseDeviceHandle and GetVideoService.
        if (!IsOpen(handle)) return E_HANDLE;
        return fail ? E_FAIL : S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE handle, REFIID riid, void** service) override {
        Guard guard(mutex);
        const bool fail = Injected(kQsGetVideoService, QS_CALLER);
        if (Late("GetVideoService")) return E_FAIL;
        if (!service) return E_POINTER;
        *service = nullptr;
        if (!IsOpen(handle)) {
            Problem(state.ruleViolations, "GetVideoService on a handle that is not open");
            return E_HANDLE;
        }
        // Both identifiers get the same object, as the decoder service interface derives from the
        // acceleration service interface.
        if (riid != __uuidof(IDirectXVideoDecoderService) && riid != __uuidof(IDirectXVideoAccelerationService)) {
            Problem(state.unexpectedCalls, "GetVideoService for a service other than the decoder's");
            return E_NOINTERFACE;
        }
        if (fail) return E_FAIL;
        *service = static_cast<IDirectXVideoDecoderService*>(new DecoderService());
        return S_OK;
    }

private:
    bool IsOpen(HANDLE handle) const {
        for (UINT_PTR h : handles_)
            if (h == reinterpret_cast<UINT_PTR>(handle)) return true;
        return false;
    }
    // Removes the handle and lowers the total, or returns false when it is not open, which is how
    // a second close is noticed. It returns right after erase, because the iterator is no longer
    // valid.
    bool Forget(HANDLE handle) {
        for (auto it = handles_.begin(); it != handles_.end(); ++it) {
            if (*it != reinterpret_cast<UINT_PTR>(handle)) continue;
            handles_.erase(it);
            --state.openHandles;
            return true;
        }
        return false;
    }
    bool Late(const char* method) {
        if (!dead_) return false;
        Problem(state.lateCalls, "manager %s after its last Release", method);
        return true;
    }

    ULONG refs_ = 1;
    bool dead_ = false;
    const UINT token_;
    // Null until ResetDevice succeeds, and again after the last Release.
    IDirect3DDevice9* device_ = nullptr;
    std::vector<UINT_PTR> handles_;
    UINT_PTR lastHandle_ = 0x40;
};

// Raised before use, so the first manager gets 0x5A01 and each later one a different token.
UINT nextToken = 0x5A00;

}  // namespace

extern "C" {

HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* token, IDirect3DDeviceManager9** manager) {
    Guard guard(mutex);
    const bool fail = Injected(kQsCreateManager, QS_CALLER);
    if (!token || !manager) return E_POINTER;
    *manager = nullptr;
    // An injected failure leaves the manager pointer null and the token unwritten.
    if (fail) return E_FAIL;
    *token = ++nextToken;
    *manager = new Manager(*token);
    return S_OK;
}

// Copies the whole structure under the mutex, so the counters belong to one moment.
void QsDxva2GetState(QsDxva2State* out) {
    Guard guard(mutex);
    *out = state;
}

// Returns -1 for a number that is no method, which cannot be confused with a count of 0.
long QsDxva2Calls(int method) {
    Guard guard(mutex);
    return method >= 0 && method < kQsMethodCount ? calls[method] : -1;
}

// The call number counts from the last QsDxva2ResetCalls, not from this call: after 4 counted
// calls, 5 hits the next one and 3 alone no longer hits any. A call number of 0 turns the
// injection off.
void QsDxva2Inject(int method, long call, int always) {
    Guard guard(mutex);
    if (method < 0 || method >= kQsMethodCount) return;
    injections[method].call = call;
    injections[method].always = always != 0;
}

// Clears the counts and the injections together, since an injection's number has meaning only
// against its count.
void QsDxva2ResetCalls() {
    Guard guard(mutex);
    std::memset(calls, 0, sizeof calls);
    for (Injection& injection : injections) injection = Injection();
}

// Affects only surfaces made afterwards, as each keeps its own pitch. With alignment 64 and 32
// extra bytes, width 176 gives 192 + 32 = 224. An alignment that is zero or no power of two leaves
// both settings unchanged.
void QsDxva2SetPitch(unsigned alignment, unsigned extra) {
    Guard guard(mutex);
    if (alignment == 0 || (alignment & (alignment - 1))) return;
    pitchAlignment = alignment;
    pitchExtra = extra;
}

// Points at the shared buffer, so the text changes with the next problem; copy it to keep it.
const char* QsDxva2LastProblem() {
    return lastProblem;
}

// The text is in a static buffer that the next call overwrites.
const char* QsDxva2Describe(const void* address) {
    static char text[256];
    Guard guard(mutex);
    text[0] = 0;
    // The first match is the only one: address ranges stay reserved after a Release, so no two
    // surfaces share an address.
    for (const Surface* surface : Surface::All())
        if (surface->Describe(static_cast<const BYTE*>(address), text, sizeof text)) break;
    return text;
}

const char* QsDxva2MethodName(int method) {
    return method >= 0 && method < kQsMethodCount ? kMethodNames[method] : "?";
}

}  // extern "C"

// Direct3D 9 and DXVA2: the Direct3D object, devices, the device manager with
// its handles, the video services and their surfaces in process memory.
#include "graphics.h"

#include <winsim/dxva2api.h>
#include <winsim/formats.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>

namespace winsim::detail {
namespace {

// Pairs an adapter's settings with its position in the full settings list, which need not equal
// its Direct3D 9 ordinal. With three configured adapters of which the second is not listed by
// D3D9, ordinals 0 and 1 carry dxgiIndex 0 and 2.
struct D3D9Adapter {
    AdapterConfig config;
    int dxgiIndex;
};

// Bytes per pixel of the first plane of the formats that surfaces take; 0 = unsupported.
unsigned BytesPerPixel(D3DFORMAT format) {
    const PixelFormat* known = FindD3d9Format(format);
    return known ? PixelBytes(*known) : 0;
}

class Direct3D9 final : public IDirect3D9, public ComObject {
public:
    // The list is taken over here and no method changes it afterwards, so the methods read it
    // without a lock.
    explicit Direct3D9(std::vector<D3D9Adapter> adapters) : ComObject(Kind::Direct3D9), adapters_(std::move(adapters)) {}
    WINSIM_IUNKNOWN_METHODS

    UINT STDMETHODCALLTYPE GetAdapterCount() override {
        CheckAlive("GetAdapterCount");
        // This method has no HRESULT to hand back, so EnterCall gets a null result pointer and its
        // return value is dropped.
        EnterCall("GetAdapterCount", nullptr);
        return static_cast<UINT>(adapters_.size());
    }

    HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT Adapter, DWORD, D3DADAPTER_IDENTIFIER9* pIdentifier) override {
        CheckAlive("GetAdapterIdentifier");
        HRESULT hr = S_OK;
        // The entry pattern used by the HRESULT methods: a true return from EnterCall ends the
        // call at once with whatever hr then holds, before the arguments are looked at.
        if (EnterCall("GetAdapterIdentifier", &hr)) return hr;
        // Checked before the adapter is read, so a bad index gives D3DERR_INVALIDCALL and cannot
        // reach the identifierFails setting.
        if (!pIdentifier || Adapter >= adapters_.size()) return D3DERR_INVALIDCALL;
        const AdapterConfig& a = adapters_[Adapter].config;
        if (a.identifierFails) return D3DERR_NOTAVAILABLE;
        // Clears the whole structure first, so the fields that are not filled below read as zero
        // instead of the caller's old bytes.
        std::memset(pIdentifier, 0, sizeof(*pIdentifier));
        std::snprintf(pIdentifier->Driver, sizeof(pIdentifier->Driver), "winsim.dll");
        // snprintf cuts a description that is too long for the fixed array and still ends it with
        // a null character.
        std::snprintf(pIdentifier->Description, sizeof(pIdentifier->Description), "%s", a.description.c_str());
        // Display names count from one: adapter 0 becomes \\.\DISPLAY1.
        std::snprintf(pIdentifier->DeviceName, sizeof(pIdentifier->DeviceName), "\\\\.\\DISPLAY%u", Adapter + 1);
        pIdentifier->VendorId = a.vendorId;
        pIdentifier->DeviceId = a.deviceId;
        // Adding the ordinal gives each adapter of this object a different identifier, since the
        // rest of the GUID stays zero.
        pIdentifier->DeviceIdentifier.Data1 = 0x5157534e + Adapter;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE CreateDevice(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow, DWORD BehaviorFlags,
                                           D3DPRESENT_PARAMETERS* pPresentationParameters,
                                           IDirect3DDevice9** ppReturnedDeviceInterface) override;

    // Does no range check. CreateDevice rejects an ordinal outside the list before it builds the
    // Device9 that calls this.
    const D3D9Adapter& adapter(UINT index) const { return adapters_[index]; }

private:
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_IDirect3D9) return static_cast<IDirect3D9*>(this);
        return nullptr;
    }

    std::vector<D3D9Adapter> adapters_;
};

// A device keeps its own copy of the adapter entry and holds one reference on its Direct3D9, taken
// in the constructor and given back in OnFinalRelease. The parent therefore outlives every device
// made from it.
class Device9 final : public IDirect3DDevice9, public ComObject {
public:
    Device9(Direct3D9* d3d, UINT adapter, const D3DDEVICE_CREATION_PARAMETERS& creation,
            const D3DPRESENT_PARAMETERS& present)
        : ComObject(Kind::Device9), d3d_(d3d), adapter_(d3d->adapter(adapter)), creation_(creation), present_(present) {
        d3d_->AddRef();
    }
    WINSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE GetDirect3D(IDirect3D9** ppD3D9) override {
        CheckAlive("GetDirect3D");
        HRESULT hr = S_OK;
        if (EnterCall("GetDirect3D", &hr)) {
            // COM callers may look at the output pointer after a failure, so it is nulled on this
            // path too.
            if (ppD3D9) *ppD3D9 = nullptr;
            return hr;
        }
        if (!ppD3D9) return D3DERR_INVALIDCALL;
        // The returned pointer carries its own reference, which the caller has to release.
        d3d_->AddRef();
        *ppD3D9 = d3d_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetDisplayMode(UINT iSwapChain, D3DDISPLAYMODE* pMode) override {
        CheckAlive("GetDisplayMode");
        HRESULT hr = S_OK;
        if (EnterCall("GetDisplayMode", &hr)) return hr;
        // Swap chain 0 is the one accepted here; any other index is an invalid call.
        if (!pMode || iSwapChain != 0) return D3DERR_INVALIDCALL;
        // The mode comes from the adapter's settings with a fixed refresh rate and format. The
        // presentation parameters have no influence on it.
        pMode->Width = adapter_.config.displayWidth;
        pMode->Height = adapter_.config.displayHeight;
        pMode->RefreshRate = 60;
        pMode->Format = D3DFMT_X8R8G8B8;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetCreationParameters(D3DDEVICE_CREATION_PARAMETERS* pParameters) override {
        CheckAlive("GetCreationParameters");
        HRESULT hr = S_OK;
        if (EnterCall("GetCreationParameters", &hr)) return hr;
        if (!pParameters) return D3DERR_INVALIDCALL;
        *pParameters = creation_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE Reset(D3DPRESENT_PARAMETERS* pPresentationParameters) override {
        CheckAlive("Reset");
        HRESULT hr = S_OK;
        if (EnterCall("Reset", &hr)) return hr;
        if (!pPresentationParameters) return D3DERR_INVALIDCALL;
        return OutOfMemoryAsResult([&] {
            // Recording comes before the lock and the assignment, so mutex_ is not held during it,
            // and an exception from it leaves present_ as it was.
            RecordD3D9Reset(*pPresentationParameters);
            std::lock_guard lock(mutex_);
            present_ = *pPresentationParameters;
            return S_OK;
        });
    }

    int dxgiIndex() const { return adapter_.dxgiIndex; }
    // The ordinal in the Direct3D 9 list, as passed to CreateDevice. It differs from dxgiIndex()
    // once an unlisted adapter comes earlier in the settings.
    UINT adapterOrdinal() const { return creation_.AdapterOrdinal; }

private:
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_IDirect3DDevice9) return static_cast<IDirect3DDevice9*>(this);
        return nullptr;
    }
    void OnFinalRelease() override { d3d_->Release(); }

    Direct3D9* d3d_;
    D3D9Adapter adapter_;
    D3DDEVICE_CREATION_PARAMETERS creation_;
    std::mutex mutex_;
    D3DPRESENT_PARAMETERS present_;
};

// Defined after Device9 because it needs the complete type. Argument errors are collected in hr
// instead of being returned on the spot, so that rejected requests are recorded along with
// successful ones.
HRESULT Direct3D9::CreateDevice(UINT Adapter, D3DDEVTYPE DeviceType, HWND hFocusWindow, DWORD BehaviorFlags,
                                D3DPRESENT_PARAMETERS* pPresentationParameters,
                                IDirect3DDevice9** ppReturnedDeviceInterface) {
    CheckAlive("CreateDevice");
    // Nulled before anything can fail, so each failing path leaves the caller with a null device.
    if (ppReturnedDeviceInterface) *ppReturnedDeviceInterface = nullptr;
    HRESULT hr = S_OK;
    if (EnterCall("CreateDevice", &hr)) return hr;
    D3D9DeviceRecord record{Adapter, DeviceType, hFocusWindow, BehaviorFlags, {}, S_OK};
    // A null pointer leaves the record's parameters value-initialised; the call itself is rejected
    // just below.
    if (pPresentationParameters) record.presentParameters = *pPresentationParameters;
    // Keeps just the three mode bits so they can be compared as a whole. No mode gives 0, and
    // software combined with hardware gives a value equal to none of the three constants, so both
    // cases end in D3DERR_INVALIDCALL.
    const DWORD vertexProcessing = BehaviorFlags & (D3DCREATE_SOFTWARE_VERTEXPROCESSING |
                                                    D3DCREATE_HARDWARE_VERTEXPROCESSING |
                                                    D3DCREATE_MIXED_VERTEXPROCESSING);
    if (!ppReturnedDeviceInterface || !pPresentationParameters || Adapter >= adapters_.size()) {
        hr = D3DERR_INVALIDCALL;
    } else if (DeviceType != D3DDEVTYPE_HAL) {
        hr = D3DERR_NOTAVAILABLE;  // only hardware devices are modelled
    } else if (vertexProcessing != D3DCREATE_SOFTWARE_VERTEXPROCESSING &&
               vertexProcessing != D3DCREATE_HARDWARE_VERTEXPROCESSING &&
               vertexProcessing != D3DCREATE_MIXED_VERTEXPROCESSING) {
        hr = D3DERR_INVALIDCALL;  // exactly one vertex processing mode is required
    }
    return OutOfMemoryAsResult([&] {
        // Owns the new device until Detach passes its reference to the caller. If recording
        // throws, the caller's pointer is still null.
        Ref<Device9> device;
        if (SUCCEEDED(hr)) {
            const D3DDEVICE_CREATION_PARAMETERS creation{Adapter, DeviceType, hFocusWindow, BehaviorFlags};
            device.Reset(new Device9(this, Adapter, creation, *pPresentationParameters));
        }
        record.result = hr;
        RecordD3D9Device(record);
        if (device.get()) *ppReturnedDeviceInterface = device.Detach();
        return hr;
    });
}

// Size, format and pitch are fixed at construction, but the pixel memory is not there until
// Allocate succeeds, so a surface must not be handed out before that. Each surface holds a
// reference on its device.
class Surface9 final : public IDirect3DSurface9, public ComObject {
public:
    Surface9(Device9* device, UINT width, UINT height, D3DFORMAT format, D3DPOOL pool, DWORD usage, unsigned pitch)
        : ComObject(Kind::Surface9),
          device_(device),
          width_(width),
          height_(height),
          format_(format),
          pool_(pool),
          usage_(usage),
          pitch_(pitch) {
        device_->AddRef();
    }
    WINSIM_IUNKNOWN_METHODS

    // Bytes of pixel memory for this format, pitch and height (made only for formats it takes).
    std::size_t Bytes() const { return FrameBytes(*FindD3d9Format(format_), pitch_, height_); }
    // Kept apart from the constructor so that a failed allocation comes back as false, which
    // MakeSurfaces turns into E_OUTOFMEMORY.
    bool Allocate() { return memory_.Allocate(Bytes()); }

    HRESULT STDMETHODCALLTYPE GetDesc(D3DSURFACE_DESC* pDesc) override {
        CheckAlive("GetDesc");
        HRESULT hr = S_OK;
        if (EnterCall("GetDesc", &hr)) return hr;
        if (!pDesc) return D3DERR_INVALIDCALL;
        // The reported format is chosen in three steps: this surface's override, then the global
        // setting, then the real format. D3DFMT_UNKNOWN means "not set" in the first two. Only the
        // description is affected; locking and NV12 writes go on using format_.
        D3DFORMAT reported = reportedFormat_.load();
        if (reported == D3DFMT_UNKNOWN) reported = CurrentSetting(&Settings::reportedSurfaceFormat);
        pDesc->Format = reported != D3DFMT_UNKNOWN ? reported : format_;
        pDesc->Type = D3DRTYPE_SURFACE;
        pDesc->Usage = usage_;
        pDesc->Pool = pool_;
        pDesc->MultiSampleType = D3DMULTISAMPLE_NONE;
        pDesc->MultiSampleQuality = 0;
        pDesc->Width = width_;
        pDesc->Height = height_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE LockRect(D3DLOCKED_RECT* pLockedRect, const RECT* pRect, DWORD Flags) override {
        CheckAlive("LockRect");
        HRESULT hr = S_OK;
        if (EnterCall("LockRect", &hr)) return hr;
        if (!pLockedRect) return D3DERR_INVALIDCALL;
        std::size_t offset = 0;
        if (pRect) {
            // Empty and inverted rectangles are refused as well as those outside the surface. The
            // signs are tested first: with left >= 0 and right > left, right is positive, so the
            // casts to UINT below cannot wrap.
            if (pRect->left < 0 || pRect->top < 0 || pRect->left >= pRect->right || pRect->top >= pRect->bottom ||
                static_cast<UINT>(pRect->right) > width_ || static_cast<UINT>(pRect->bottom) > height_) {
                return D3DERR_INVALIDCALL;
            }
            // Rows are stepped by pitch, not by width. With a pitch of 256 and 4 bytes per pixel,
            // left 4 and top 2 give 2 * 256 + 4 * 4 = 528. The offset addresses the first plane.
            offset = std::size_t(pRect->top) * pitch_ + std::size_t(pRect->left) * BytesPerPixel(format_);
        }
        std::lock_guard lock(mutex_);
        if (locked_) return D3DERR_INVALIDCALL;  // one lock at a time
        // The mutex is released on return, while this flag stays set until UnlockRect. Rectangle
        // errors return earlier and so leave the surface unlocked.
        locked_ = true;
        // The flags are stored for LastLockFlags and do not change how the lock behaves.
        lastLockFlags_ = Flags;
        pLockedRect->Pitch = static_cast<INT>(pitch_);
        pLockedRect->pBits = memory_.data() + offset;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnlockRect() override {
        CheckAlive("UnlockRect");
        HRESULT hr = S_OK;
        if (EnterCall("UnlockRect", &hr)) return hr;
        std::lock_guard lock(mutex_);
        // An unlock without a matching lock is an error, so calls have to come in pairs.
        if (!locked_) return D3DERR_INVALIDCALL;
        locked_ = false;
        return S_OK;
    }

    // Hands the writer direct pointers to both planes and returns the writer's own result. The
    // test uses the real format, so an override set through SetReportedFormat neither enables nor
    // prevents the write.
    bool WriteNV12(Nv12Writer write, void* context) {
        if (!Alive() || format_ != kD3dFmtNV12) return false;
        std::uint8_t* y = memory_.data();
        // The interleaved chroma plane lies in the same allocation, at the offset computed for
        // plane 1 from the pitch and the height.
        const std::size_t uv = PlaneOffset(*FindD3d9Format(kD3dFmtNV12), 1, pitch_, height_);
        return write(context, Nv12Memory{y, y + uv, pitch_, width_, height_});
    }

    // Passing D3DFMT_UNKNOWN removes the override and lets the global setting apply again. The
    // field is atomic, so GetDesc can read it without mutex_.
    void SetReportedFormat(D3DFORMAT format) { reportedFormat_ = format; }
    DWORD lastLockFlags() {
        std::lock_guard lock(mutex_);
        return lastLockFlags_;
    }
    bool locked() {
        std::lock_guard lock(mutex_);
        return locked_;
    }

private:
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_IDirect3DResource9 || riid == IID_IDirect3DSurface9) {
            return static_cast<IDirect3DSurface9*>(this);
        }
        return nullptr;
    }
    void OnFinalRelease() override {
        memory_.Free();
        // Gives back the constructor's reference, which may be the last one and destroy the
        // device, so device_ must not be used after this.
        device_->Release();
    }

    Device9* device_;
    const UINT width_;
    const UINT height_;
    const D3DFORMAT format_;
    const D3DPOOL pool_;
    const DWORD usage_;
    const unsigned pitch_;
    PixelMemory memory_;
    std::atomic<D3DFORMAT> reportedFormat_{D3DFMT_UNKNOWN};
    std::mutex mutex_;
    bool locked_ = false;
    DWORD lastLockFlags_ = 0;
};

// One class plays both the decoder and the processor service. processor_ is fixed at construction
// and decides which of the two interfaces the object admits to.
class VideoService final : public IDirectXVideoDecoderService, public IDirectXVideoProcessorService, public ComObject {
public:
    VideoService(Device9* device, bool processor)
        : ComObject(processor ? Kind::ProcessorService : Kind::DecoderService), device_(device), processor_(processor) {
        device_->AddRef();
    }
    WINSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE CreateSurface(UINT Width, UINT Height, UINT BackBuffers, D3DFORMAT Format, D3DPOOL Pool,
                                            DWORD Usage, DWORD DxvaType, IDirect3DSurface9** ppSurface,
                                            HANDLE* pSharedHandle) override {
        CheckAlive("CreateSurface");
        HRESULT hr = S_OK;
        if (EnterCall("CreateSurface", &hr)) return hr;
        return OutOfMemoryAsResult([&] {
            // The result field starts as S_OK and is replaced by the real outcome in MakeSurfaces
            // before the request is recorded.
            return MakeSurfaces(SurfaceRequest{Width, Height, BackBuffers, Format, Pool, Usage, DxvaType, processor_, S_OK},
                                ppSurface, pSharedHandle);
        });
    }

private:
    // All of the request's surfaces, recorded, or none.
    HRESULT MakeSurfaces(SurfaceRequest request, IDirect3DSurface9** ppSurface, HANDLE* pSharedHandle) {
        HRESULT hr = S_OK;
        const unsigned bpp = BytesPerPixel(request.format);
        // The checks run in order and the first match decides the error. The size limits come
        // before the pitch is computed, and the limit on backBuffers keeps the surface count at
        // 1024 or less, so backBuffers + 1 cannot wrap.
        if (!ppSurface) {
            hr = E_POINTER;
        } else if (pSharedHandle || request.width == 0 || request.height == 0 || request.width > kMaxDimension ||
                   request.height > kMaxDimension || request.backBuffers >= 1024 ||
                   request.dxvaType > DXVA2_VideoSoftwareRenderTarget) {
            hr = E_INVALIDARG;  // shared surfaces are not modelled
        } else if (bpp == 0) {
            hr = D3DERR_INVALIDCALL;
        }
        std::vector<Ref<Surface9>> made;
        if (SUCCEEDED(hr)) {
            // All surfaces of a request share one pitch, based on the bytes in a row: width 100 at
            // 4 bytes per pixel passes 400 to ChoosePitch.
            const unsigned pitch = ChoosePitch(request.width * bpp);
            // The count is one more than backBuffers, so 3 back buffers make 4 surfaces and
            // ppSurface must have room for 4. Reserving up front also means emplace_back does not
            // have to reallocate while a newly created surface is still a bare pointer.
            made.reserve(request.backBuffers + 1);
            for (UINT i = 0; i <= request.backBuffers && SUCCEEDED(hr); ++i) {
                made.emplace_back(new Surface9(device_, request.width, request.height, request.format, request.pool,
                                               request.usage, pitch));
                if (!made.back()->Allocate()) hr = E_OUTOFMEMORY;
            }
            // One failed allocation drops the surfaces already made, which keeps the result all or
            // nothing.
            if (FAILED(hr)) made.clear();
        }
        request.result = hr;
        // Recorded while made still owns the surfaces, so an exception here leaves the caller's
        // array untouched.
        RecordSurfaceRequest(request);
        // After a failure made is empty and the loop does nothing, which also covers a null
        // ppSurface.
        for (std::size_t i = 0; i < made.size(); ++i) ppSurface[i] = made[i].Detach();
        return hr;
    }

private:
    void* FindInterface(REFIID riid) override {
        // Both service interfaces derive from this base, so a direct cast would be ambiguous.
        // Going through the active role returns the same address for IUnknown each time, as COM
        // identity requires. The inner cast has to come before void*, because the two base
        // subobjects have different addresses.
        if (riid == IID_IUnknown || riid == IID_IDirectXVideoAccelerationService) {
            return processor_ ? static_cast<void*>(static_cast<IDirectXVideoProcessorService*>(this))
                              : static_cast<void*>(static_cast<IDirectXVideoDecoderService*>(this));
        }
        // Asking a processor service for the decoder interface, or the reverse, falls through to
        // null.
        if (!processor_ && riid == IID_IDirectXVideoDecoderService) {
            return static_cast<IDirectXVideoDecoderService*>(this);
        }
        if (processor_ && riid == IID_IDirectXVideoProcessorService) {
            return static_cast<IDirectXVideoProcessorService*>(this);
        }
        return nullptr;
    }
    void OnFinalRelease() override { device_->Release(); }

    Device9* device_;
    const bool processor_;
};

// Shared by all managers, so a handle of one is not found in another's map. Values go 0x100, 0x104
// and so on, starting above null, which lockOwner_ uses for "nobody".
std::atomic<std::uintptr_t> g_nextHandle{0x100};
// Successive managers get different tokens, 0x2f41 and then 0x3042, so the token of one is refused
// by the other.
std::atomic<UINT> g_nextResetToken{0x2f41};

// Shares one device among callers that identify themselves by handle. ResetDevice must supply a
// device before handles can be opened; a handle then gives access to LockDevice and
// GetVideoService. The device, generation, handle map and lock state change together under mutex_.
class DeviceManager9 final : public IDirect3DDeviceManager9, public ComObject {
public:
    explicit DeviceManager9(UINT token) : ComObject(Kind::DeviceManager9), token_(token) {}
    WINSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE ResetDevice(IDirect3DDevice9* pDevice, UINT resetToken) override {
        CheckAlive("ResetDevice");
        HRESULT hr = S_OK;
        if (EnterCall("ResetDevice", &hr)) return hr;
        // The cast yields null both for a null pointer and for a device that is not a Device9, so
        // both give E_POINTER.
        auto* device = dynamic_cast<Device9*>(pDevice);
        if (!device) return E_POINTER;
        if (resetToken != token_) return E_INVALIDARG;
        Device9* old = nullptr;
        {
            std::lock_guard lock(mutex_);
            // The new reference is taken before the old one is dropped, so resetting with the
            // device already in use cannot destroy it.
            device->AddRef();
            old = device_;
            device_ = device;
            ++generation_;  // every open handle now answers DXVA2_E_NEW_VIDEO_DEVICE
            // The device lock is dropped even if someone holds it. The former owner's handle is
            // still in the map, so its later UnlockDevice returns E_INVALIDARG.
            lockOwner_ = nullptr;
            lockDepth_ = 0;
        }
        // Wakes threads blocked in LockDevice. Their handles are from an earlier generation, so
        // they return DXVA2_E_NEW_VIDEO_DEVICE instead of sleeping on.
        unlocked_.notify_all();
        // Done outside mutex_, because a last release runs the device's own teardown.
        if (old) old->Release();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* phDevice) override {
        CheckAlive("OpenDeviceHandle");
        HRESULT hr = S_OK;
        if (EnterCall("OpenDeviceHandle", &hr)) return hr;
        if (!phDevice) return E_POINTER;
        std::lock_guard lock(mutex_);
        if (!device_) return DXVA2_E_NOT_INITIALIZED;
        return OutOfMemoryAsResult([&] {
            HANDLE handle = reinterpret_cast<HANDLE>(g_nextHandle.fetch_add(4));
            // Stores the current generation with the handle. The insertion can throw, so it comes
            // before the open-handle count is raised and the handle is handed out.
            handles_[handle] = generation_;
            AddOpenHandles(1);
            *phDevice = handle;
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE hDevice) override {
        CheckAlive("CloseDeviceHandle");
        HRESULT hr = S_OK;
        if (EnterCall("CloseDeviceHandle", &hr)) return hr;
        {
            std::lock_guard lock(mutex_);
            // The generation is not checked, so a handle made stale by ResetDevice can and should
            // still be closed.
            if (handles_.erase(hDevice) == 0) return E_HANDLE;
            AddOpenHandles(-1);
            // Closing the handle that owns the device lock ends the lock at once, however deeply
            // it was nested.
            if (lockOwner_ == hDevice) {
                lockOwner_ = nullptr;
                lockDepth_ = 0;
            }
        }
        unlocked_.notify_all();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE LockDevice(HANDLE hDevice, IDirect3DDevice9** ppDevice, BOOL fBlock) override {
        CheckAlive("LockDevice");
        HRESULT hr = S_OK;
        if (ppDevice) *ppDevice = nullptr;
        if (EnterCall("LockDevice", &hr)) return hr;
        if (!ppDevice) return E_POINTER;
        std::unique_lock lock(mutex_);
        // The handle is checked again after each wake-up, since another thread may have closed it
        // or reset the device while mutex_ was released in wait. The loop also absorbs spurious
        // wake-ups.
        for (;;) {
            hr = CheckHandle(hDevice);
            if (FAILED(hr)) return hr;
            // Ownership belongs to the handle, not to a thread: the same handle may lock again
            // without waiting.
            if (!lockOwner_ || lockOwner_ == hDevice) break;
            if (!fBlock) return DXVA2_E_VIDEO_DEVICE_LOCKED;
            unlocked_.wait(lock);
        }
        lockOwner_ = hDevice;
        // Counts nested locks, so two successful LockDevice calls need two UnlockDevice calls
        // before another handle gets in.
        ++lockDepth_;
        // device_ cannot be null here: a handle passes CheckHandle only if it was opened after a
        // ResetDevice. The caller must release the reference as well as unlock.
        device_->AddRef();
        *ppDevice = device_;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE hDevice, BOOL) override {
        CheckAlive("UnlockDevice");
        HRESULT hr = S_OK;
        if (EnterCall("UnlockDevice", &hr)) return hr;
        {
            std::lock_guard lock(mutex_);
            if (handles_.find(hDevice) == handles_.end()) return E_HANDLE;
            // Reached by a known handle that does not hold the lock, including one whose lock was
            // cleared by ResetDevice.
            if (lockOwner_ != hDevice) return E_INVALIDARG;
            if (--lockDepth_ == 0) lockOwner_ = nullptr;
        }
        unlocked_.notify_all();
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE hDevice, REFIID riid, void** ppService) override {
        CheckAlive("GetVideoService");
        HRESULT hr = S_OK;
        if (ppService) *ppService = nullptr;
        if (EnterCall("GetVideoService", &hr)) return hr;
        if (!ppService) return E_POINTER;
        std::lock_guard lock(mutex_);
        // A current handle is enough; the device lock is not needed to get a service.
        hr = CheckHandle(hDevice);
        if (FAILED(hr)) return hr;
        const bool processor = riid == IID_IDirectXVideoProcessorService;
        // Just the two concrete service interfaces are accepted, so even IUnknown gives
        // E_NOINTERFACE.
        if (!processor && riid != IID_IDirectXVideoDecoderService) return E_NOINTERFACE;
        return OutOfMemoryAsResult([&] {
            // The service takes its own reference on the device and so keeps working with it after
            // the manager is reset or released.
            auto* service = new VideoService(device_, processor);
            *ppService = processor ? static_cast<void*>(static_cast<IDirectXVideoProcessorService*>(service))
                                   : static_cast<void*>(static_cast<IDirectXVideoDecoderService*>(service));
            return S_OK;
        });
    }

    UINT token() const { return token_; }
    // Stale handles count too, until they are closed.
    std::int64_t openHandles() {
        std::lock_guard lock(mutex_);
        return static_cast<std::int64_t>(handles_.size());
    }
    int d3d9Adapter() {
        std::lock_guard lock(mutex_);
        return device_ ? static_cast<int>(device_->adapterOrdinal()) : -1;
    }

private:
    // The caller must hold mutex_. Separates an unknown handle (E_HANDLE) from one that outlived
    // its device: a handle opened in generation 1 fails with DXVA2_E_NEW_VIDEO_DEVICE once
    // ResetDevice has moved the manager to 2.
    HRESULT CheckHandle(HANDLE hDevice) const {
        auto it = handles_.find(hDevice);
        if (it == handles_.end()) return E_HANDLE;
        if (it->second != generation_) return DXVA2_E_NEW_VIDEO_DEVICE;
        return S_OK;
    }
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_IDirect3DDeviceManager9) {
            return static_cast<IDirect3DDeviceManager9*>(this);
        }
        return nullptr;
    }
    void OnFinalRelease() override {
        Device9* device = nullptr;
        {
            std::lock_guard lock(mutex_);
            // Takes handles that were left open back out of the shared count, which would
            // otherwise keep them after the manager is gone.
            AddOpenHandles(-static_cast<std::int64_t>(handles_.size()));
            handles_.clear();
            device = device_;
            device_ = nullptr;
        }
        if (device) device->Release();
    }

    const UINT token_;
    std::mutex mutex_;
    std::condition_variable unlocked_;
    Device9* device_ = nullptr;
    std::uint64_t generation_ = 0;
    std::map<HANDLE, std::uint64_t> handles_;  // handle -> generation it was opened in
    // Null while the device is unlocked; lockDepth_ is above zero exactly while an owner is set.
    HANDLE lockOwner_ = nullptr;
    unsigned lockDepth_ = 0;
};

}  // namespace
}  // namespace winsim::detail

using namespace winsim::detail;

IDirect3D9* WINAPI Direct3DCreate9(UINT SDKVersion) {
    if (EnterCall("Direct3DCreate9", nullptr)) return nullptr;
    try {
        // Works on one copy of the settings, so the whole adapter list comes from the same state.
        const winsim::detail::Settings settings = CurrentSettings();
        if (settings.direct3DCreate9Fails || SDKVersion != D3D_SDK_VERSION) return nullptr;
        std::vector<D3D9Adapter> adapters;
        int dxgi = 0;
        for (const winsim::AdapterConfig& a : settings.adapters) {
            if (a.listedByD3D9) adapters.push_back(D3D9Adapter{a, dxgi});
            // Advances for unlisted adapters as well, which keeps dxgiIndex a position in the full
            // list.
            ++dxgi;
        }
        return new Direct3D9(std::move(adapters));
    } catch (const std::bad_alloc&) {
        return nullptr;  // its only failure
    }
}

HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* pResetToken, IDirect3DDeviceManager9** ppDeviceManager) {
    HRESULT hr = S_OK;
    if (ppDeviceManager) *ppDeviceManager = nullptr;
    if (EnterCall("DXVA2CreateDirect3DDeviceManager9", &hr)) return hr;
    if (!pResetToken || !ppDeviceManager) return E_POINTER;
    return OutOfMemoryAsResult([&] {
        // Drawn before the manager is allocated, so a failed allocation uses up a token. The
        // caller's token is written after the manager exists and stays untouched on failure.
        const UINT token = g_nextResetToken.fetch_add(0x101);
        *ppDeviceManager = new DeviceManager9(token);
        *pResetToken = token;
        return S_OK;
    });
}

namespace winsim {

bool WriteSurfaceNV12(IDirect3DSurface9* surface, Nv12Writer write, void* context) {
    // The cast gives null for a null pointer and for surfaces of another implementation, so both
    // report false.
    auto* s = dynamic_cast<Surface9*>(surface);
    return s && s->WriteNV12(write, context);
}

bool WriteSurfaceNV12(IDirect3DSurface9* surface, const Nv12Picture& picture) {
    // The context parameter is a plain void*, so const has to be cast away to pass the picture
    // through it.
    return WriteSurfaceNV12(surface, &detail::CopyNv12Picture, const_cast<Nv12Picture*>(&picture));
}

void SetSurfaceReportedFormat(IDirect3DSurface9* surface, D3DFORMAT format) {
    if (auto* s = dynamic_cast<Surface9*>(surface)) s->SetReportedFormat(format);
}

DWORD LastLockFlags(IDirect3DSurface9* surface) {
    auto* s = dynamic_cast<Surface9*>(surface);
    // A result of 0 can also mean that the surface was never locked or was locked without flags.
    return s ? s->lastLockFlags() : 0;
}

bool IsSurfaceLocked(IDirect3DSurface9* surface) {
    auto* s = dynamic_cast<Surface9*>(surface);
    return s && s->locked();
}

std::int64_t OpenDeviceHandles(IDirect3DDeviceManager9* manager) {
    auto* m = dynamic_cast<DeviceManager9*>(manager);
    return m ? m->openHandles() : 0;
}

int AdapterOfDeviceManager(IDirect3DDeviceManager9* manager) {
    auto* m = dynamic_cast<DeviceManager9*>(manager);
    // Gives the Direct3D 9 ordinal, not the position in the settings. The result is -1 for a null
    // or foreign manager, one that is no longer alive, or one that has no device yet.
    return m && m->Alive() ? m->d3d9Adapter() : -1;
}

}  // namespace winsim

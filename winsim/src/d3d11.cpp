// Direct3D 11 and DXGI: factory and adapters, devices with their immediate
// context (which is also the video context and carries the multithread
// protection), textures in process memory, copies and maps.
#include "graphics.h"

#include <winsim/formats.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <thread>

namespace winsim::detail {
namespace {

// `format` points into the constant table kDxgiFormats, so copies of this struct stay valid for
// the whole run.
struct FormatInfo {
    const PixelFormat* format;
    unsigned bytesPerPixel;  // of the first plane
    bool planar;             // chroma planes follow, subsampled in both directions
    bool video;              // may be bound as a decoder target
};

// Textures take the platform's DXGI formats; YUV ones can be decoder targets.
bool LookUpFormat(DXGI_FORMAT format, FormatInfo* info) {
    // On failure *info is left as it was. On success NV12 gives 1 byte per pixel, P010 gives 2,
    // and YUY2 gives 2 because its 4-byte element covers two pixels; of these three, YUY2 alone is
    // not planar.
    const PixelFormat* known = FindDxgiFormat(format);
    if (!known) return false;
    *info = {known, PixelBytes(*known), known->planeCount > 1, known->video};
    return true;
}

// Rows of all planes of a slice together: every plane of a DXGI format has
// the first plane's pitch.
unsigned TextureRows(const PixelFormat& format, unsigned height) {
    // For NV12 at height 1080 this adds 1080 luma rows and 540 chroma rows, 1620 in all.
    // Multiplied by the pitch, that is the size of one slice.
    std::uint64_t rows = 0;
    for (unsigned p = 0; p < format.planeCount; ++p) rows += PlaneRows(format, p, height);
    return static_cast<unsigned>(rows);
}

class Factory final : public IDXGIFactory2, public ComObject {
public:
    // The factory keeps its own list of adapters, so a later change of the settings does not alter
    // what it enumerates.
    explicit Factory(std::vector<AdapterConfig> adapters) : ComObject(Kind::Factory), adapters_(std::move(adapters)) {}
    WINSIM_IUNKNOWN_METHODS
    HRESULT STDMETHODCALLTYPE EnumAdapters(UINT Adapter, IDXGIAdapter** ppAdapter) override;

private:
    void* FindInterface(REFIID riid) override {
        // The cast to the interface has to come before the conversion to void*, because ComObject
        // is a second base and the address of the interface part is what the caller will use.
        // IUnknown gets the same pointer as the other identifiers.
        if (riid == IID_IUnknown || riid == IID_IDXGIObject || riid == IID_IDXGIFactory || riid == IID_IDXGIFactory1 ||
            riid == IID_IDXGIFactory2) {
            return static_cast<IDXGIFactory2*>(this);
        }
        return nullptr;
    }
    std::vector<AdapterConfig> adapters_;
};

class Adapter final : public IDXGIAdapter, public ComObject {
public:
    Adapter(Factory* factory, const AdapterConfig& config, int index)
        : ComObject(Kind::Adapter), factory_(factory), config_(config), index_(index) {
        // Each adapter holds its factory, so the factory outlives the caller's own reference to
        // it. OnFinalRelease gives this reference back.
        factory_->AddRef();
    }
    WINSIM_IUNKNOWN_METHODS
    const AdapterConfig& config() const { return config_; }
    int index() const { return index_; }

private:
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_IDXGIObject || riid == IID_IDXGIAdapter) {
            return static_cast<IDXGIAdapter*>(this);
        }
        return nullptr;
    }
    void OnFinalRelease() override { factory_->Release(); }

    Factory* factory_;
    const AdapterConfig config_;
    const int index_;
};

HRESULT Factory::EnumAdapters(UINT index, IDXGIAdapter** ppAdapter) {
    CheckAlive("EnumAdapters");
    HRESULT hr = S_OK;
    // The output is cleared before anything can fail, so a caller never reads a stale pointer
    // after an error, an injected one included.
    if (ppAdapter) *ppAdapter = nullptr;
    if (EnterCall("EnumAdapters", &hr)) return hr;
    if (!ppAdapter) return DXGI_ERROR_INVALID_CALL;
    // This result ends an enumeration: with two adapters configured, indexes 0 and 1 succeed and
    // index 2 lands here.
    if (index >= adapters_.size()) return DXGI_ERROR_NOT_FOUND;
    return OutOfMemoryAsResult([&] {
        *ppAdapter = new Adapter(this, adapters_[index], static_cast<int>(index));
        return S_OK;
    });
}

// Context keeps a pointer to its device and Device11 creates the context. AddRefImpl and
// ReleaseImpl of Context call into the device, so their bodies follow the full definition of
// Device11.
class Device11;

// The immediate context. Its count holds the device: while anybody holds the
// context, the device lives; the context itself ends with its device.
class Context final : public ID3D11DeviceContext, public ID3D11VideoContext, public ID3D10Multithread,
                      public ComObject {
public:
    // The count starts at 0 because the device owns the context without counting a reference. The
    // first outside AddRef then moves it from 0 to 1 and takes a reference on the device.
    Context(Device11* device, bool video) : ComObject(Kind::Context11), device_(device), video_(video) { refs_ = 0; }

    WINSIM_IUNKNOWN_METHODS
    ULONG AddRefImpl() override;
    ULONG ReleaseImpl() override;

    HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags,
                                  D3D11_MAPPED_SUBRESOURCE* pMappedResource) override;
    void STDMETHODCALLTYPE Unmap(ID3D11Resource* pResource, UINT Subresource) override;
    void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* pDstResource, UINT DstSubresource, UINT DstX,
                                                 UINT DstY, UINT DstZ, ID3D11Resource* pSrcResource,
                                                 UINT SrcSubresource, const D3D11_BOX* pSrcBox) override;

    void STDMETHODCALLTYPE Enter() override {
        CheckAlive("Enter");
        // Enter has no result to return, so an armed fault cannot make it fail; the call is still
        // counted.
        EnterCall("Enter", nullptr);
        // The lock is taken whether protection is on or not. It comes before BeginUse, so that a
        // thread waiting here is not yet listed as being inside.
        lock_.lock();
        BeginUse("Enter");
    }
    void STDMETHODCALLTYPE Leave() override {
        CheckAlive("Leave");
        EnterCall("Leave", nullptr);
        // The entry is given up while the lock is still held. The other way round, the next thread
        // could get through Enter, find this entry in use and record a violation that did not
        // happen.
        EndUse();
        lock_.unlock();
    }
    BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) override {
        CheckAlive("SetMultithreadProtected");
        EnterCall("SetMultithreadProtected", nullptr);
        // Returns the previous state, as the interface promises. The comparison turns any nonzero
        // BOOL into true.
        return protected_.exchange(bMTProtect != FALSE) ? TRUE : FALSE;
    }
    BOOL STDMETHODCALLTYPE GetMultithreadProtected() override {
        CheckAlive("GetMultithreadProtected");
        EnterCall("GetMultithreadProtected", nullptr);
        return protected_.load() ? TRUE : FALSE;
    }

    // One user of the context for a scope: takes the lock while protection is
    // on; while it is off, finding another thread inside is a violation.
    class Use {
    public:
        // The lock is recursive, so a thread that has called Enter can still run Map or a copy
        // with protection on. waiters_ is raised only around the lock call, which lets
        // ContextLockWaiters show that a thread is blocked here.
        Use(Context& context, const char* operation) : context_(context) {
            if (context_.protected_.load()) {
                ++context_.waiters_;
                context_.lock_.lock();
                --context_.waiters_;
                // Remembers what this scope did, since protection may be switched while it is
                // open; the destructor must unlock exactly when the constructor locked.
                locked_ = true;
            }
            context_.BeginUse(operation);
        }
        ~Use() {
            // Same order as in Leave: first out of the table, then unlock.
            context_.EndUse();
            if (locked_) context_.lock_.unlock();
        }
        // A copy would end the use and unlock a second time.
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;

    private:
        Context& context_;
        bool locked_ = false;
    };

    bool isProtected() const { return protected_.load(); }
    unsigned waiters() const { return waiters_.load(); }
    void End() { Retire(); }
    Device11* device() const { return device_; }

private:
    // Allocates nothing: Enter, Leave and the copies have no result to fail with.
    void BeginUse(const char* operation) noexcept {
        // The table needs its own mutex, because with protection off the threads arrive here
        // without holding lock_.
        std::lock_guard lock(usersMutex_);
        const auto me = std::this_thread::get_id();
        User* mine = nullptr;
        User* unused = nullptr;
        // The whole table is searched even after an entry of this thread is found, so each other
        // thread inside is reported. If one thread is in Map and a second starts
        // CopySubresourceRegion, the second records the pair CopySubresourceRegion and Map, then
        // takes an entry of its own.
        for (User& user : users_) {
            if (user.depth == 0) {
                if (!unused) unused = &user;
            } else if (user.thread == me) {
                mine = &user;
            } else {
                RecordViolation(operation, user.operation);
            }
        }
        // Only the outermost call takes an entry and names it. Enter followed by Map on one thread
        // gives depth 2 with the operation still "Enter".
        if (!mine) {
            if (!unused) Fatal("more threads inside one ID3D11DeviceContext at once than are modelled");
            mine = unused;
            mine->thread = me;
            mine->operation = operation;
        }
        ++mine->depth;
    }
    void EndUse() noexcept {
        std::lock_guard lock(usersMutex_);
        const auto me = std::this_thread::get_id();
        for (User& user : users_) {
            // At depth 0 the entry is free again. Its old thread id and operation stay behind, so
            // the depth has to be tested before the id.
            if (user.depth != 0 && user.thread == me) {
                --user.depth;
                return;
            }
        }
    }
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11DeviceContext) {
            return static_cast<ID3D11DeviceContext*>(this);
        }
        // Without video support on the adapter the context denies this interface, in step with
        // Device11, which denies ID3D11VideoDevice under the same condition.
        if (video_ && riid == IID_ID3D11VideoContext) return static_cast<ID3D11VideoContext*>(this);
        // The setting is read at each query, so a test can switch it while the context already
        // exists.
        if (riid == IID_ID3D10Multithread && !CurrentSetting(&Settings::multithreadInterfaceFails)) {
            return static_cast<ID3D10Multithread*>(this);
        }
        return nullptr;
    }

    struct User {
        std::thread::id thread;
        unsigned depth = 0;  // 0: a free entry
        const char* operation = "";
    };

    Device11* device_;
    const bool video_;
    // Atomic because Use reads it before it holds any lock.
    std::atomic<bool> protected_{false};
    std::recursive_mutex lock_;
    std::atomic<unsigned> waiters_{0};
    std::mutex usersMutex_;
    std::array<User, 64> users_{};  // threads inside a call on it now
};

class Texture;

class Device11 final : public ID3D11Device, public ID3D11VideoDevice, public ComObject {
public:
    // The members are initialised in the order they are declared, so video_ must stay declared
    // before context_, whose construction reads it. The device holds its adapter, which in turn
    // holds the factory.
    explicit Device11(Adapter* adapter)
        : ComObject(Kind::Device11),
          adapter_(adapter),
          video_(adapter->config().videoInterfaces),
          context_(new Context(this, video_)) {
        adapter_->AddRef();
    }
    WINSIM_IUNKNOWN_METHODS

    HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc,
                                              const D3D11_SUBRESOURCE_DATA* pInitialData,
                                              ID3D11Texture2D** ppTexture2D) override;

    void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) override {
        CheckAlive("GetImmediateContext");
        if (!ppImmediateContext) return;
        *ppImmediateContext = nullptr;
        // The method returns void, so an injected fault shows only as the null pointer stored
        // above.
        if (EnterCall("GetImmediateContext", nullptr)) return;
        context_->AddRef();
        *ppImmediateContext = context_;
    }

    // Gives out the pointer without a reference; callers that pass it on must call AddRef
    // themselves.
    Context* context() const { return context_; }
    int adapterIndex() const { return adapter_->index(); }

private:
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_ID3D11Device) return static_cast<ID3D11Device*>(this);
        if (video_ && riid == IID_ID3D11VideoDevice) return static_cast<ID3D11VideoDevice*>(this);
        return nullptr;
    }
    void OnFinalRelease() override {
        // Ending the context here lets a Release that comes after the device's end be caught by
        // the Alive test in Context::ReleaseImpl.
        context_->End();
        adapter_->Release();
    }

    Adapter* adapter_;
    const bool video_;
    Context* context_;
};

ULONG Context::AddRefImpl() {
    CheckAlive("AddRef");
    const std::int64_t n = ++refs_;
    // Only the step from 0 to 1 takes a device reference. Three holders of the context therefore
    // cost the device one reference, which ReleaseImpl returns when the last of them lets go.
    if (n == 1) device_->AddRef();
    return static_cast<ULONG>(n);
}

ULONG Context::ReleaseImpl() {
    if (!Alive()) Fatal("Release of an ID3D11DeviceContext whose device was released to 0");
    // The new count is kept in a local, because the device and this context may have ended by the
    // time the function returns it.
    const std::int64_t n = --refs_;
    if (n < 0) Fatal("Release of an ID3D11DeviceContext below 0");
    if (n == 0) device_->Release();  // may end the device, and this context with it
    return static_cast<ULONG>(n);
}

class Texture final : public ID3D11Texture2D, public ComObject {
public:
    // There is one slice per array element. ValidateTexture allows a single mip level, so a
    // subresource number is simply the index of the slice.
    Texture(Device11* device, const D3D11_TEXTURE2D_DESC& desc, const FormatInfo& info, unsigned pitch)
        : ComObject(Kind::Texture2D),
          device_(device),
          desc_(desc),
          info_(info),
          pitch_(pitch),
          rows_(TextureRows(*info.format, desc.Height)),
          slices_(desc.ArraySize) {
        // The texture keeps its device alive until OnFinalRelease, so a caller may release the
        // device first and go on using the texture.
        device_->AddRef();
    }
    WINSIM_IUNKNOWN_METHODS

    // A staging texture lives in system memory, where the CPU can read it, as
    // on an adapter that shares system memory: it takes nothing of the
    // adapter's.
    PixelMemory::Pool Where() const {
        return desc_.Usage == D3D11_USAGE_STAGING ? PixelMemory::Pool::System : PixelMemory::Pool::Adapter;
    }
    bool Allocate() {
        // Stops at the first slice without memory. The slices already allocated stay with the
        // texture, and OnFinalRelease frees them when CreateTexture2D drops it. The pitch is
        // widened first so that the product is computed in size_t.
        for (Slice& s : slices_) {
            if (!s.memory.Allocate(std::size_t{pitch_} * rows_, Where())) return false;
        }
        return true;
    }

    // Copies initial data given per subresource with its own pitch.
    void Fill(const D3D11_SUBRESOURCE_DATA* data) {
        // The caller's array must have one entry per slice. An entry with a null pSysMem leaves
        // its slice unfilled.
        for (std::size_t i = 0; i < slices_.size(); ++i) {
            if (!data[i].pSysMem) continue;
            const auto* src = static_cast<const std::uint8_t*>(data[i].pSysMem);
            // The same byte count serves the chroma rows: an NV12 row 1920 pixels wide has 1920
            // luma bytes, or 960 U,V pairs, which are 1920 bytes too.
            const unsigned rowBytes = desc_.Width * info_.bytesPerPixel;
            // rows_ counts all planes, so the source must hold its chroma rows directly after the
            // luma rows, at the same SysMemPitch.
            for (unsigned r = 0; r < rows_; ++r) {
                std::memcpy(slices_[i].memory.data() + std::size_t{r} * pitch_, src + std::size_t{r} * data[i].SysMemPitch,
                            rowBytes);
            }
        }
    }

    void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* pDesc) override {
        CheckAlive("GetDesc");
        EnterCall("GetDesc", nullptr);
        if (!pDesc) return;
        *pDesc = desc_;
        // Only the caller's copy is changed. Map, the copies and WriteTextureNV12 go by the real
        // format in desc_.
        const DXGI_FORMAT reported = reportedFormat_.load();
        if (reported != DXGI_FORMAT_UNKNOWN) pDesc->Format = reported;
    }

    // The state of one subresource, guarded by the texture's mutex in Map, Unmap and the copies.
    // stillDrawing is the number of DO_NOT_WAIT maps that will still be refused.
    struct Slice {
        PixelMemory memory;
        bool mapped = false;
        unsigned stillDrawing = 0;
    };

    const D3D11_TEXTURE2D_DESC& desc() const { return desc_; }
    const FormatInfo& info() const { return info_; }
    unsigned pitch() const { return pitch_; }
    unsigned rows() const { return rows_; }
    Device11* device() const { return device_; }
    std::mutex& mutex() { return mutex_; }
    // Null for a number past the last slice; callers test for it.
    Slice* slice(UINT subresource) { return subresource < slices_.size() ? &slices_[subresource] : nullptr; }
    void SetReportedFormat(DXGI_FORMAT format) { reportedFormat_ = format; }

private:
    void* FindInterface(REFIID riid) override {
        if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11Resource ||
            riid == IID_ID3D11Texture2D) {
            return static_cast<ID3D11Texture2D*>(this);
        }
        return nullptr;
    }
    void OnFinalRelease() override {
        for (Slice& s : slices_) s.memory.Free();
        device_->Release();
    }

    Device11* device_;
    const D3D11_TEXTURE2D_DESC desc_;
    const FormatInfo info_;
    const unsigned pitch_;
    const unsigned rows_;  // rows of all planes together
    std::mutex mutex_;
    std::vector<Slice> slices_;
    std::atomic<DXGI_FORMAT> reportedFormat_{DXGI_FORMAT_UNKNOWN};
};

// Fills *info first, since the checks on planar and video formats below need it. Only a result of
// S_OK means that the whole description was accepted.
HRESULT ValidateTexture(const D3D11_TEXTURE2D_DESC& d, FormatInfo* info) {
    if (!LookUpFormat(d.Format, info)) return E_INVALIDARG;
    if (d.Width == 0 || d.Height == 0 || d.Width > kMaxDimension || d.Height > kMaxDimension) return E_INVALIDARG;
    if (d.MipLevels != 1) return E_INVALIDARG;  // mip chains are not modelled
    if (d.ArraySize == 0 || d.ArraySize > 2048) return E_INVALIDARG;
    if (d.SampleDesc.Count != 1 || d.SampleDesc.Quality != 0) return E_INVALIDARG;
    // Chroma is halved in both directions, so a 1919 pixel wide NV12 texture would end in half a
    // pair.
    if (info->planar && (d.Width % 2 != 0 || d.Height % 2 != 0)) return E_INVALIDARG;
    if ((d.BindFlags & D3D11_BIND_DECODER) && !info->video) return E_INVALIDARG;
    switch (d.Usage) {
        case D3D11_USAGE_DEFAULT:
            if (d.CPUAccessFlags != 0) return E_INVALIDARG;
            break;
        case D3D11_USAGE_STAGING:
            // A staging texture cannot be bound to the pipeline, and it must ask for CPU reading,
            // writing or both; any other access bit is refused.
            if (d.BindFlags != 0 || d.CPUAccessFlags == 0 ||
                (d.CPUAccessFlags & ~UINT(D3D11_CPU_ACCESS_READ | D3D11_CPU_ACCESS_WRITE)) != 0) {
                return E_INVALIDARG;
            }
            break;
        default:
            return E_INVALIDARG;  // immutable and dynamic textures are not modelled
    }
    return S_OK;
}

HRESULT Device11::CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc, const D3D11_SUBRESOURCE_DATA* pInitialData,
                                  ID3D11Texture2D** ppTexture2D) {
    CheckAlive("CreateTexture2D");
    HRESULT hr = S_OK;
    if (ppTexture2D) *ppTexture2D = nullptr;
    if (EnterCall("CreateTexture2D", &hr)) return hr;
    if (!pDesc) return E_INVALIDARG;
    return OutOfMemoryAsResult([&] {
        FormatInfo info{};
        HRESULT result = ValidateTexture(*pDesc, &info);
        // Owns the texture until Detach, so leaving early gives it up again.
        Ref<Texture> texture;
        if (SUCCEEDED(result) && !ppTexture2D) {
            // S_FALSE counts as success for SUCCEEDED, though no texture is made: the caller only
            // asked whether the description is valid.
            result = S_FALSE;  // a valid description without an output pointer
        } else if (SUCCEEDED(result)) {
            // The pitch is chosen from the bytes a row needs: 1920 pixels give 1920 bytes in NV12
            // and 3840 in P010 or YUY2.
            texture.Reset(new Texture(this, *pDesc, info, ChoosePitch(pDesc->Width * info.bytesPerPixel)));
            if (!texture->Allocate()) {
                texture.Reset(nullptr);
                result = E_OUTOFMEMORY;
            } else if (pInitialData) {
                texture->Fill(pInitialData);
            }
        }
        // Refused descriptions and failed allocations are recorded too, with their result. Calls
        // stopped by an injected fault or a null description have returned before this point.
        RecordTextureRequest(TextureRequest{*pDesc, pInitialData != nullptr, result});
        if (texture.get()) *ppTexture2D = texture.Detach();
        return result;
    });
}

Texture* AsTexture(ID3D11Resource* resource) {
    // Gives null for a null pointer and for a resource of another type, which the callers treat as
    // an invalid argument.
    auto* t = dynamic_cast<Texture*>(resource);
    if (t) t->CheckAlive("(used as a resource)");
    return t;
}

HRESULT Context::Map(ID3D11Resource* pResource, UINT Subresource, D3D11_MAP MapType, UINT MapFlags,
                     D3D11_MAPPED_SUBRESOURCE* pMappedResource) {
    CheckAlive("Map");
    HRESULT hr = S_OK;
    if (EnterCall("Map", &hr)) return hr;
    // Declared before the texture's lock, so it is released after it: the context comes first and
    // the texture second, as in the copy and in WriteTextureNV12.
    Use use(*this, "Map");
    Texture* t = AsTexture(pResource);
    if (!t || !pMappedResource || (MapFlags & ~UINT(D3D11_MAP_FLAG_DO_NOT_WAIT)) != 0) return E_INVALIDARG;
    const D3D11_TEXTURE2D_DESC& d = t->desc();
    if (d.Usage != D3D11_USAGE_STAGING) return E_INVALIDARG;  // only staging textures are CPU-readable here
    const bool reads = MapType == D3D11_MAP_READ || MapType == D3D11_MAP_READ_WRITE;
    // Every type but READ counts as writing here, the discarding ones included; the range test
    // below then refuses all types beyond READ_WRITE.
    const bool writes = MapType != D3D11_MAP_READ;
    if ((reads && !(d.CPUAccessFlags & D3D11_CPU_ACCESS_READ)) ||
        (writes && !(d.CPUAccessFlags & D3D11_CPU_ACCESS_WRITE)) || MapType < D3D11_MAP_READ ||
        MapType > D3D11_MAP_READ_WRITE) {
        return E_INVALIDARG;
    }
    std::lock_guard lock(t->mutex());
    Texture::Slice* s = t->slice(Subresource);
    // A slice can be mapped once at a time; a second Map fails until Unmap clears the flag.
    if (!s || s->mapped) return E_INVALIDARG;
    // With stillDrawing at 2, two DO_NOT_WAIT calls are refused and the third succeeds. Each
    // refusal counts down, so a polling caller gets through after a known number of tries.
    if (s->stillDrawing > 0) {
        if (MapFlags & D3D11_MAP_FLAG_DO_NOT_WAIT) {
            --s->stillDrawing;
            return DXGI_ERROR_WAS_STILL_DRAWING;
        }
        s->stillDrawing = 0;  // a blocking map waits for the copy
    }
    s->mapped = true;
    pMappedResource->pData = s->memory.data();
    pMappedResource->RowPitch = t->pitch();
    // The size of the whole slice with its chroma: an NV12 height of 1080 at a pitch of 2048 gives
    // 2048 * 1620 = 3317760 bytes.
    pMappedResource->DepthPitch = t->pitch() * t->rows();
    return S_OK;
}

void Context::Unmap(ID3D11Resource* pResource, UINT Subresource) {
    CheckAlive("Unmap");
    EnterCall("Unmap", nullptr);
    Use use(*this, "Unmap");
    Texture* t = AsTexture(pResource);
    if (!t) return;
    std::lock_guard lock(t->mutex());
    // A number out of range or a slice that is not mapped changes nothing; there is no result to
    // report it with.
    if (Texture::Slice* s = t->slice(Subresource)) s->mapped = false;
}

void Context::CopySubresourceRegion(ID3D11Resource* pDstResource, UINT DstSubresource, UINT DstX, UINT DstY,
                                    UINT DstZ, ID3D11Resource* pSrcResource, UINT SrcSubresource,
                                    const D3D11_BOX* pSrcBox) {
    CheckAlive("CopySubresourceRegion");
    EnterCall("CopySubresourceRegion", nullptr);
    Use use(*this, "CopySubresourceRegion");
    Texture* dst = AsTexture(pDstResource);
    Texture* src = AsTexture(pSrcResource);
    // Invalid copies are dropped, as the runtime does (it reports them only in its debug layer).
    if (!dst || !src || dst == src || DstZ != 0 || dst->desc().Format != src->desc().Format) return;
    // Without a box the whole source picture is copied.
    D3D11_BOX box{0, 0, 0, src->desc().Width, src->desc().Height, 1};
    if (pSrcBox) box = *pSrcBox;
    // An empty or reversed box is dropped before the subtractions below, whose unsigned results
    // would otherwise wrap to huge sizes.
    if (box.left >= box.right || box.top >= box.bottom || box.right > src->desc().Width ||
        box.bottom > src->desc().Height || box.front != 0 || box.back != 1) {
        return;
    }
    const UINT w = box.right - box.left;
    const UINT h = box.bottom - box.top;
    if (DstX + w > dst->desc().Width || DstY + h > dst->desc().Height) return;
    const FormatInfo& info = src->info();
    // The lowest bit of the combined value is set as soon as one coordinate is odd. Left 2, top 4
    // and DstX 3 drop the copy, since chroma has no sample position for an odd pixel.
    if (info.planar && ((box.left | box.top | box.right | box.bottom | DstX | DstY) & 1) != 0) return;
    const unsigned stillDrawing = CurrentSetting(&Settings::stillDrawingTries);

    // scoped_lock takes both mutexes without deadlock when another thread copies in the opposite
    // direction. It must not get the same mutex twice, which the test for dst == src above rules
    // out.
    std::scoped_lock lock(dst->mutex(), src->mutex());
    Texture::Slice* d = dst->slice(DstSubresource);
    Texture::Slice* s = src->slice(SrcSubresource);
    if (!d || !s) return;
    const std::size_t bpp = info.bytesPerPixel;
    // Copies row by row, because the two textures may differ in pitch. `top` and `dy` are counted
    // in rows of the plane, the horizontal offsets in bytes.
    auto copyPlane = [&](std::size_t dstPlane, std::size_t srcPlane, UINT top, UINT rows, UINT dy) {
        for (UINT r = 0; r < rows; ++r) {
            std::memcpy(d->memory.data() + dstPlane + std::size_t{dy + r} * dst->pitch() + DstX * bpp,
                        s->memory.data() + srcPlane + std::size_t{top + r} * src->pitch() + box.left * bpp, w * bpp);
        }
    };
    copyPlane(0, 0, box.top, h, DstY);
    // Chroma planes: as many bytes a row as luma (pairs of half-width samples), rows subsampled.
    for (unsigned p = 1; p < info.format->planeCount; ++p) {
        // With a shift of 1, a box with top 16 and height 480 copies 240 chroma rows from row 8
        // on.
        const unsigned shift = info.format->planes[p].rowShift;
        // The offset is computed for each texture by itself, as it depends on pitch and height: at
        // pitch 2048 and height 1080 the chroma starts at byte 2211840.
        copyPlane(PlaneOffset(*info.format, p, dst->pitch(), dst->desc().Height),
                  PlaneOffset(*info.format, p, src->pitch(), src->desc().Height), box.top >> shift, h >> shift,
                  DstY >> shift);
    }
    // Each copy sets the count afresh instead of adding to it. Only the destination is still being
    // drawn.
    d->stillDrawing = stillDrawing;
}

}  // namespace
}  // namespace winsim::detail

using namespace winsim::detail;

HRESULT WINAPI CreateDXGIFactory(REFIID riid, void** ppFactory) {
    HRESULT hr = S_OK;
    if (ppFactory) *ppFactory = nullptr;
    if (EnterCall("CreateDXGIFactory", &hr)) return hr;
    if (!ppFactory) return DXGI_ERROR_INVALID_CALL;
    return OutOfMemoryAsResult([&] {
        // The local Ref holds the new factory during the query and lets go at the end of the
        // lambda, so a riid that FindInterface does not know leaves no factory behind.
        Ref<Factory> factory(new Factory(CurrentSettings().adapters));
        return factory->QueryInternal(riid, ppFactory);
    });
}

namespace {

// Whether the runtime takes the request at all, before a level is chosen.
HRESULT CheckDeviceRequest(IDXGIAdapter* pAdapter, Adapter* adapter, D3D_DRIVER_TYPE driverType, HMODULE software,
                           const D3D_FEATURE_LEVEL* levels, UINT levelCount, UINT sdkVersion, bool noAdapters) {
    // A pAdapter without `adapter` means that the caller's pointer was not one of this file's
    // Adapter objects.
    if (sdkVersion != D3D11_SDK_VERSION || (pAdapter && !adapter) || levelCount == 0 || levelCount > 64) {
        return E_INVALIDARG;
    }
    if (adapter && driverType != D3D_DRIVER_TYPE_UNKNOWN) return E_INVALIDARG;  // an explicit adapter needs it
    // Without an adapter only the hardware driver type is modelled. UNKNOWN is a contradiction in
    // the arguments, while the other types are valid requests that this machine cannot serve.
    if (!adapter && driverType != D3D_DRIVER_TYPE_HARDWARE) {
        return driverType == D3D_DRIVER_TYPE_UNKNOWN ? E_INVALIDARG : DXGI_ERROR_UNSUPPORTED;
    }
    if (software != nullptr) return E_INVALIDARG;
    if (!adapter && noAdapters) return DXGI_ERROR_UNSUPPORTED;
    const unsigned major = WindowsVersionMajor();
    // Windows 8 is version 6.2, so 6.1 refuses a list naming 11_1 and 6.2 takes it.
    if (major < 6 || (major == 6 && WindowsVersionMinor() < 2)) {
        // Before Windows 8 the runtime does not know level 11_1 and refuses lists that name it.
        for (UINT i = 0; i < levelCount; ++i) {
            if (levels[i] == D3D_FEATURE_LEVEL_11_1) return E_INVALIDARG;
        }
    }
    return S_OK;
}

HRESULT ChooseLevel(const winsim::AdapterConfig& config, const D3D_FEATURE_LEVEL* levels, UINT levelCount,
                    D3D_FEATURE_LEVEL* chosen) {
    // The caller's order decides, not the highest level. On an adapter limited to 11_0, the list
    // 11_1, 11_0, 10_1 gives 11_0, but 10_1, 11_0 gives 10_1.
    for (UINT i = 0; i < levelCount; ++i) {
        if (static_cast<unsigned>(levels[i]) <= config.maxFeatureLevel) {
            *chosen = levels[i];
            return S_OK;
        }
    }
    return DXGI_ERROR_UNSUPPORTED;
}

}  // namespace

HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software, UINT Flags,
                                 const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels, UINT SDKVersion,
                                 ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                                 ID3D11DeviceContext** ppImmediateContext) {
    HRESULT hr = S_OK;
    if (ppDevice) *ppDevice = nullptr;
    if (ppImmediateContext) *ppImmediateContext = nullptr;
    if (EnterCall("D3D11CreateDevice", &hr)) return hr;

    auto* adapter = dynamic_cast<Adapter*>(pAdapter);
    if (adapter) adapter->CheckAlive("(passed to D3D11CreateDevice)");
    // Used when the caller passes no list. Level 11_1 is absent, so the version test in
    // CheckDeviceRequest never refuses the default.
    static const D3D_FEATURE_LEVEL kDefaultLevels[] = {D3D_FEATURE_LEVEL_11_0, D3D_FEATURE_LEVEL_10_1,
                                                       D3D_FEATURE_LEVEL_10_0, D3D_FEATURE_LEVEL_9_3,
                                                       D3D_FEATURE_LEVEL_9_2,  D3D_FEATURE_LEVEL_9_1};
    const D3D_FEATURE_LEVEL* levels = pFeatureLevels ? pFeatureLevels : kDefaultLevels;
    const UINT levelCount = pFeatureLevels ? FeatureLevels : UINT(std::size(kDefaultLevels));
    return OutOfMemoryAsResult([&] {
        winsim::D3D11DeviceRecord record{adapter ? adapter->index() : -1, DriverType, Software != nullptr, Flags, {},
                                         SDKVersion, S_OK};
        // The list is recorded before the request is checked, so the copy is limited to 64
        // entries, the most that CheckDeviceRequest accepts.
        if (pFeatureLevels) record.featureLevels.assign(pFeatureLevels, pFeatureLevels + std::min(FeatureLevels, 64u));
        // One copy of the settings serves both the test for an empty list and configured[0] below,
        // so the two cannot disagree.
        const std::vector<winsim::AdapterConfig> configured = CurrentSettings().adapters;
        HRESULT result = CheckDeviceRequest(pAdapter, adapter, DriverType, Software, levels, levelCount, SDKVersion,
                                            configured.empty());
        Ref<Adapter> owned;  // the first adapter, when none is given
        if (SUCCEEDED(result) && !adapter) {
            // The adapter takes its own reference on the factory, which therefore survives the end
            // of this block.
            Ref<Factory> factory(new Factory(configured));
            owned.Reset(new Adapter(factory.get(), configured[0], 0));
        }
        // Null when the request was refused without an adapter; the lines below use it only after
        // a success.
        Adapter* on = adapter ? adapter : owned.get();
        D3D_FEATURE_LEVEL chosen{};
        if (SUCCEEDED(result)) result = ChooseLevel(on->config(), levels, levelCount, &chosen);
        // With no output for a device or a context the call only probes for a level, and reports
        // success through S_FALSE.
        if (SUCCEEDED(result) && !ppDevice && !ppImmediateContext) result = S_FALSE;
        Ref<Device11> device;
        // Compared with S_OK rather than tested with SUCCEEDED, because S_FALSE must not create a
        // device.
        if (result == S_OK) device.Reset(new Device11(on));
        record.result = result;
        RecordD3D11Device(record);
        if (!device.get()) return result;
        if (ppImmediateContext) {
            // This reference also holds the device. A caller that asks only for the context still
            // gets a living device after the local Ref lets go.
            device->context()->AddRef();
            *ppImmediateContext = device->context();
        }
        if (pFeatureLevel) *pFeatureLevel = chosen;
        if (ppDevice) *ppDevice = device.Detach();
        return result;
    });
}

namespace winsim {
namespace {
Device11* AsDevice(ID3D11Device* device) {
    auto* d = dynamic_cast<Device11*>(device);
    if (d) d->CheckAlive("(inspected)");
    return d;
}
}  // namespace

bool WriteTextureNV12(ID3D11Texture2D* texture, UINT subresource, Nv12Writer write, void* context) {
    auto* t = dynamic_cast<Texture*>(texture);
    // A released texture gives false here, where AsTexture would call CheckAlive on it.
    if (!t || !t->Alive() || t->desc().Format != DXGI_FORMAT_NV12) return false;
    // The writer counts as a user of the context, like a decoder would: it waits while protection
    // is on, and with protection off an overlap with another thread is recorded.
    Context::Use use(*t->device()->context(), "WriteTextureNV12");
    std::lock_guard lock(t->mutex());
    Texture::Slice* s = t->slice(subresource);
    if (!s) return false;
    std::uint8_t* y = s->memory.data();
    const std::size_t pitch = t->pitch();
    const std::size_t uv = PlaneOffset(*t->info().format, 1, pitch, t->desc().Height);
    // The callback runs with the texture's mutex held, and that mutex is not recursive, so it must
    // not map or copy this texture. For NV12 the chroma pointer lies pitch * Height bytes after
    // the luma.
    return write(context, Nv12Memory{y, y + uv, pitch, t->desc().Width, t->desc().Height});
}

bool WriteTextureNV12(ID3D11Texture2D* texture, UINT subresource, const Nv12Picture& picture) {
    // The cast is needed only because the callback's context parameter is a plain void*.
    return WriteTextureNV12(texture, subresource, &detail::CopyNv12Picture, const_cast<Nv12Picture*>(&picture));
}

void SetTextureReportedFormat(ID3D11Texture2D* texture, DXGI_FORMAT format) {
    if (auto* t = dynamic_cast<Texture*>(texture)) t->SetReportedFormat(format);
}

bool IsTextureMapped(ID3D11Texture2D* texture, UINT subresource) {
    auto* t = dynamic_cast<Texture*>(texture);
    if (!t) return false;
    std::lock_guard lock(t->mutex());
    Texture::Slice* s = t->slice(subresource);
    return s && s->mapped;
}

bool MultithreadProtected(ID3D11Device* device) {
    Device11* d = AsDevice(device);
    return d && d->context()->isProtected();
}

unsigned ContextLockWaiters(ID3D11Device* device) {
    Device11* d = AsDevice(device);
    // The number is a snapshot and may have changed when the caller reads it. A device that is
    // null or of another type gives 0.
    return d ? d->context()->waiters() : 0;
}

int AdapterOfDevice(ID3D11Device* device) {
    auto* d = dynamic_cast<Device11*>(device);
    // Unlike the functions that use AsDevice, this one answers -1 for a device that has already
    // ended.
    return d && d->Alive() ? d->adapterIndex() : -1;
}

// Context is local to this source file, so the header can only name Impl and hold it by pointer.
struct ScopedContextUse::Impl {
    explicit Impl(Context& context) : use(context, "ScopedContextUse") {}
    Context::Use use;
};

ScopedContextUse::ScopedContextUse(ID3D11Device* device) {
    Device11* d = AsDevice(device);
    if (!d) detail::Fatal("ScopedContextUse needs a live winsim Direct3D 11 device");
    // Blocks while another thread holds the protected context. The scope takes no reference, so
    // the device must outlive it, and it must end on the thread that began it, since both the lock
    // and the user entry belong to that thread.
    impl_ = std::make_unique<Impl>(*d->context());
}

// Defined here, where Impl is complete, because destroying the unique_ptr needs its full type.
ScopedContextUse::~ScopedContextUse() = default;

}  // namespace winsim

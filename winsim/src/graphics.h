// Internals shared by the simulated graphics runtimes: COM object bookkeeping,
// the machine configuration and the call records.
#pragma once

#include <winsim/d3d_control.h>
#include <winsim/dxgi1_2.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace winsim::detail {

enum class Kind {
    Direct3D9,
    Device9,
    DeviceManager9,
    DecoderService,
    ProcessorService,
    Surface9,
    Factory,
    Adapter,
    Device11,
    Context11,
    Texture2D,
    Count
};
const char* KindName(Kind kind);

[[noreturn]] void Fatal(const std::string& message);

// The Nv12Writer behind the Nv12Picture overloads (context: the picture):
// false when the picture is missing a plane or does not fit the target.
bool CopyNv12Picture(void* picture, const Nv12Memory& memory);

// Base of every simulated COM object. Objects whose count reaches 0 drop what
// they hold and stay behind as husks, so that a late Release or call is
// caught and reported instead of touching freed memory.
class ComObject {
public:
    explicit ComObject(Kind kind);
    // Only husks are deleted, and an object whose construction threw, which
    // was never buried and still counts as live.
    virtual ~ComObject();
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    virtual ULONG AddRefImpl();
    virtual ULONG ReleaseImpl();
    HRESULT QueryInterfaceImpl(REFIID riid, void** ppv);
    // The same for the runtime's own use: not counted, never a fault site.
    HRESULT QueryInternal(REFIID riid, void** ppv);
    // Aborts when the object is no longer live.
    void CheckAlive(const char* method) const;
    bool Alive() const { return !dead_.load(); }
    ULONG Count() const { return static_cast<ULONG>(refs_.load()); }
    Kind kind() const { return kind_; }

protected:
    // The interface pointer for riid, or null.
    virtual void* FindInterface(REFIID riid) = 0;
    // Runs once when the count reaches 0: release references, free memory.
    virtual void OnFinalRelease() {}
    // Ends the object's life without a count reaching 0 (objects owned by another).
    void Retire();

    std::atomic<std::int64_t> refs_{1};

private:
    Kind kind_;
    std::atomic<bool> dead_{false};
};

// One reference held for a scope: released at its end unless handed out. A
// platform call holds what it makes in these and hands it out last, so that a
// failed allocation on the way leaves nothing behind.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* object) : object_(object) {}
    ~Ref() {
        if (object_) object_->Release();
    }
    Ref(Ref&& other) noexcept : object_(other.Detach()) {}
    Ref& operator=(Ref&& other) noexcept {
        Reset(other.Detach());
        return *this;
    }
    void Reset(T* object) {
        if (object_) object_->Release();
        object_ = object;
    }
    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T* Detach() {
        T* object = object_;
        object_ = nullptr;
        return object;
    }

private:
    T* object_ = nullptr;
};

// A platform call never throws into its caller: when the simulated runtime
// finds no memory for its own bookkeeping (an object, a record), the call
// answers E_OUTOFMEMORY as the platform's calls do out of memory.
template <class Body>
HRESULT OutOfMemoryAsResult(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

#define WINSIM_IUNKNOWN_METHODS                                                        \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {       \
        return QueryInterfaceImpl(riid, ppv);                                          \
    }                                                                                  \
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }                 \
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }

// Page-aligned pixel memory, zero-filled, of the adapter or of the system. A
// large block is mapped when it is first touched (data()), as a driver
// commits pages; a block of the adapter is reserved against the adapter's
// memory when it is allocated.
class PixelMemory {
public:
    enum class Pool { Adapter, System };
    PixelMemory() = default;
    ~PixelMemory();
    PixelMemory(const PixelMemory&) = delete;
    PixelMemory& operator=(const PixelMemory&) = delete;
    bool Allocate(std::size_t bytes, Pool pool = Pool::Adapter);
    void Free();
    std::uint8_t* data() const {
        std::uint8_t* p = data_.load(std::memory_order_acquire);
        return p || size_ == 0 ? p : Map();
    }
    std::size_t size() const { return size_; }

private:
    std::uint8_t* Map() const;
    mutable std::atomic<std::uint8_t*> data_{nullptr};
    mutable std::mutex mapMutex_;
    std::size_t size_ = 0;
    std::size_t reserved_ = 0;  // of the adapter's memory
};

// The configuration that Reset restores, read under its lock.
struct Settings {
    std::vector<AdapterConfig> adapters{AdapterConfig{}};
    bool direct3DCreate9Fails = false;
    bool multithreadInterfaceFails = false;
    unsigned pitchAlignment = 128;
    unsigned fixedPitch = 0;
    unsigned stillDrawingTries = 0;
    std::uint64_t videoMemoryBytes = std::uint64_t{4} << 30;
    D3DFORMAT reportedSurfaceFormat = D3DFMT_UNKNOWN;
};
Settings CurrentSettings();
// One field of it, for calls made per picture: no copy of the adapter list.
template <class T>
T CurrentSetting(T Settings::*field);

// Row pitch for a row of `rowBytes` bytes under the current settings.
unsigned ChoosePitch(unsigned rowBytes);

// Records.
void RecordD3D9Device(const D3D9DeviceRecord& record);
void RecordD3D9Reset(const D3DPRESENT_PARAMETERS& parameters);
void RecordSurfaceRequest(const SurfaceRequest& request);
void RecordD3D11Device(const D3D11DeviceRecord& record);
void RecordTextureRequest(const TextureRequest& request);
// Never fails: a violation that finds no memory is still reported, by a placeholder.
void RecordViolation(const char* operation, const char* concurrentWith) noexcept;

void AddOpenHandles(std::int64_t delta);

// Restores the graphics settings and clears the records (called by winsim::Reset).
void ResetGraphics();

// The Windows version, without counting a GetVersion call.
unsigned WindowsVersionMajor();
unsigned WindowsVersionMinor();

// Largest surface or texture side accepted; bigger requests fail cleanly.
inline constexpr unsigned kMaxDimension = 16384;

}  // namespace winsim::detail

// Test and emulator controls of the simulated platform. Nothing in the
// plug-in includes this header: it is how tests configure the machine and
// read back what the plug-in did to it.
//
// Every platform operation is a fault site named by its platform name
// ("Sleep", "_aligned_malloc", "CreateSurface", ...). Each site counts its
// calls and fails the calls armed with ArmFault, by the rule of
// winsim/fault_site.h that the emulated runtime and the tests' allocation
// faults share. All state here is safe to use from several threads.
#pragma once

#include <winsim/fault_site.h>
#include <winsim/windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace winsim {

// Back to the default machine: Windows 10.0, no faults, counters and logs
// cleared, and the graphics settings and records of winsim/d3d_control.h
// back to their defaults. Live objects are not affected.
void Reset();

void SetWindowsVersion(unsigned major, unsigned minor);

// Calls made to the named operation since the last Reset.
std::uint64_t CallCount(const std::string& operation);
// Names of every operation called since the last Reset, in first-call order.
std::vector<std::string> CalledOperations();

// The k-th next call (k >= 1) of the named operation and the times - 1
// after it fail with the given result (winsim/fault_site.h). For operations
// without a result code (a null object or pointer is their failure) the
// result is ignored.
void ArmFault(const std::string& operation, unsigned k, HRESULT result = E_FAIL, unsigned times = 1);
// Calls of the operation that an armed fault failed since it was cleared.
std::uint64_t FaultsFired(const std::string& operation);
// Drops the operation's waiting faults and clears it; what FaultsFired said.
std::uint64_t DisarmFault(const std::string& operation);
// DisarmFault on every operation. Reset() does it too.
void ClearFaults();

// Lines written with OutputDebugStringA, in order; a line that found no memory
// to be kept in is counted by a placeholder at the end.
std::vector<std::string> DebugLog();
void ClearDebugLog();

// Memory handed out by _aligned_malloc and not yet freed.
std::int64_t LiveAlignedBlocks();

namespace detail {

// One per platform operation; returns true when this call must fail and
// then stores the armed result in *result (E_OUTOFMEMORY when the first call
// of an operation finds no memory for its count).
bool EnterCall(const char* operation, HRESULT* result) noexcept;

}  // namespace detail
}  // namespace winsim

// ---------------------------------------------------------------------------
// The GPU's side, for the emulated runtime. Not counted as platform calls,
// never fault sites, and they take no references.
struct IDirect3DSurface9;
struct ID3D11Texture2D;

namespace winsim {

struct AdapterView {
    unsigned vendorId;
    int d3d9Index;  // index in the Direct3D 9 list, -1 when Direct3D 9 does not list it
    int dxgiIndex;  // index in the DXGI list (DXGI lists every adapter)
};
// The configured adapters, in DXGI order.
std::vector<AdapterView> Adapters();

struct Nv12Picture {
    const std::uint8_t* y;
    std::size_t yStride;
    const std::uint8_t* uv;
    std::size_t uvStride;
    unsigned width;   // bytes per luma row to write
    unsigned height;  // luma rows to write; chroma rows are height / 2
};
// Write a decoded picture into a Direct3D 9 NV12 surface (UV at pitch x
// Height after Y) or into one NV12 slice of a Direct3D 11 texture, as the
// hardware would. False when the target is not an NV12 surface or texture
// or the picture does not fit.
bool WriteSurfaceNV12(IDirect3DSurface9* surface, const Nv12Picture& picture);
bool WriteTextureNV12(ID3D11Texture2D* texture, UINT subresource, const Nv12Picture& picture);

// The memory of an NV12 surface or texture slice as the GPU writes it: the
// chroma plane starts `pitch` x `height` bytes after the luma plane; `width`
// and `height` are the surface's. A writer returns whether it wrote.
struct Nv12Memory {
    std::uint8_t* y;
    std::uint8_t* uv;
    std::size_t pitch;
    unsigned width;
    unsigned height;
};
using Nv12Writer = bool (*)(void* context, const Nv12Memory& memory);
// Calls write(context, memory) with the target's memory, holding what a copy
// into it holds (for a texture, its device's context and the texture's lock),
// so that a picture goes into the surface in one pass. The writer's result,
// or false when the target is not an NV12 surface or texture slice.
bool WriteSurfaceNV12(IDirect3DSurface9* surface, Nv12Writer write, void* context);
bool WriteTextureNV12(ID3D11Texture2D* texture, UINT subresource, Nv12Writer write, void* context);

}  // namespace winsim

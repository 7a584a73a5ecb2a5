// Direct3D 11, as far as the plug-in calls it: device creation, textures,
// the immediate context's copy and map, and the video interfaces. Real names
// and signatures; only the methods the plug-in calls, in their real relative
// order. Behaviour and test controls: winsim/d3d_control.h.
#pragma once

#include <winsim/d3d10.h>
#include <winsim/dxgi.h>

// Passed as SDKVersion to D3D11CreateDevice; D3D11DeviceRecord keeps the value the caller gave.
#define D3D11_SDK_VERSION (7)

// D3D11CreateDevice ties this to its pAdapter argument: an explicit adapter goes with
// D3D_DRIVER_TYPE_UNKNOWN, while HARDWARE with a non-null adapter is an invalid argument.
typedef enum D3D_DRIVER_TYPE {
    D3D_DRIVER_TYPE_UNKNOWN = 0,
    D3D_DRIVER_TYPE_HARDWARE = 1,
    D3D_DRIVER_TYPE_REFERENCE = 2,
    D3D_DRIVER_TYPE_NULL = 3,
    D3D_DRIVER_TYPE_SOFTWARE = 4,
    D3D_DRIVER_TYPE_WARP = 5
} D3D_DRIVER_TYPE;

// The top hex digit is the major version and the next one the minor, so 0xb100 is 11.1. A higher
// level is therefore a larger number, and levels can be compared directly.
typedef enum D3D_FEATURE_LEVEL {
    D3D_FEATURE_LEVEL_9_1 = 0x9100,
    D3D_FEATURE_LEVEL_9_2 = 0x9200,
    D3D_FEATURE_LEVEL_9_3 = 0x9300,
    D3D_FEATURE_LEVEL_10_0 = 0xa000,
    D3D_FEATURE_LEVEL_10_1 = 0xa100,
    D3D_FEATURE_LEVEL_11_0 = 0xb000,
    D3D_FEATURE_LEVEL_11_1 = 0xb100
} D3D_FEATURE_LEVEL;

// Bits to be combined with OR. SINGLETHREADED promises that the device is not used from several
// threads at once, so it does not go with a device shared between threads.
typedef enum D3D11_CREATE_DEVICE_FLAG {
    D3D11_CREATE_DEVICE_SINGLETHREADED = 0x1,
    D3D11_CREATE_DEVICE_DEBUG = 0x2,
    D3D11_CREATE_DEVICE_BGRA_SUPPORT = 0x20,
    D3D11_CREATE_DEVICE_VIDEO_SUPPORT = 0x800
} D3D11_CREATE_DEVICE_FLAG;

// The usage decides who can reach the memory. The CPU reads a DEFAULT texture by way of a STAGING
// one: CopySubresourceRegion into it, then Map it.
typedef enum D3D11_USAGE {
    D3D11_USAGE_DEFAULT = 0,
    D3D11_USAGE_IMMUTABLE = 1,
    D3D11_USAGE_DYNAMIC = 2,
    D3D11_USAGE_STAGING = 3
} D3D11_USAGE;

typedef enum D3D11_BIND_FLAG {
    D3D11_BIND_VERTEX_BUFFER = 0x1,
    D3D11_BIND_INDEX_BUFFER = 0x2,
    D3D11_BIND_CONSTANT_BUFFER = 0x4,
    D3D11_BIND_SHADER_RESOURCE = 0x8,
    D3D11_BIND_STREAM_OUTPUT = 0x10,
    D3D11_BIND_RENDER_TARGET = 0x20,
    D3D11_BIND_DEPTH_STENCIL = 0x40,
    D3D11_BIND_UNORDERED_ACCESS = 0x80,
    D3D11_BIND_DECODER = 0x200,
    D3D11_BIND_VIDEO_ENCODER = 0x400
} D3D11_BIND_FLAG;

// Must agree with the usage: a STAGING texture may ask for both bits (0x30000), a DYNAMIC one only
// for WRITE.
typedef enum D3D11_CPU_ACCESS_FLAG {
    D3D11_CPU_ACCESS_WRITE = 0x10000,
    D3D11_CPU_ACCESS_READ = 0x20000
} D3D11_CPU_ACCESS_FLAG;

// SHARED and SHARED_KEYEDMUTEX exclude each other, although the bits could be combined.
typedef enum D3D11_RESOURCE_MISC_FLAG {
    D3D11_RESOURCE_MISC_GENERATE_MIPS = 0x1,
    D3D11_RESOURCE_MISC_SHARED = 0x2,
    D3D11_RESOURCE_MISC_TEXTURECUBE = 0x4,
    D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100,
    D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800
} D3D11_RESOURCE_MISC_FLAG;

// Values, not flags: READ | WRITE happens to equal READ_WRITE (3), but 5 is not READ with
// WRITE_DISCARD.
typedef enum D3D11_MAP {
    D3D11_MAP_READ = 1,
    D3D11_MAP_WRITE = 2,
    D3D11_MAP_READ_WRITE = 3,
    D3D11_MAP_WRITE_DISCARD = 4,
    D3D11_MAP_WRITE_NO_OVERWRITE = 5
} D3D11_MAP;

// Makes Map return DXGI_ERROR_WAS_STILL_DRAWING instead of blocking while the GPU still uses the
// resource. That result means "try again", not that the resource is broken.
typedef enum D3D11_MAP_FLAG {
    D3D11_MAP_FLAG_DO_NOT_WAIT = 0x100000
} D3D11_MAP_FLAG;

// A subresource index is mip + slice * MipLevels. With MipLevels 1 the index is simply the array
// slice, so slice 5 of a decoder array is subresource 5. MipLevels 0 asks for the full chain, not
// for none.
typedef struct D3D11_TEXTURE2D_DESC {
    UINT Width;
    UINT Height;
    UINT MipLevels;
    UINT ArraySize;
    DXGI_FORMAT Format;
    DXGI_SAMPLE_DESC SampleDesc;
    D3D11_USAGE Usage;
    UINT BindFlags;
    UINT CPUAccessFlags;
    UINT MiscFlags;
} D3D11_TEXTURE2D_DESC;

typedef struct D3D11_SUBRESOURCE_DATA {
    const void* pSysMem;
    UINT SysMemPitch;
    UINT SysMemSlicePitch;
} D3D11_SUBRESOURCE_DATA;

// Valid only between Map and the matching Unmap. Step rows by RowPitch, not by the width: a
// 1000-wide NV12 texture has a pitch of 1024 at the default alignment of 128.
typedef struct D3D11_MAPPED_SUBRESOURCE {
    void* pData;
    UINT RowPitch;
    UINT DepthPitch;
} D3D11_MAPPED_SUBRESOURCE;

// Right, bottom and back are exclusive. A whole 1920x1080 picture is 0, 0, 0, 1920, 1080, 1;
// leaving back at 0 makes the box empty, and an empty box copies nothing.
typedef struct D3D11_BOX {
    UINT left;
    UINT top;
    UINT front;
    UINT right;
    UINT bottom;
    UINT back;
} D3D11_BOX;

struct ID3D11Device;

struct ID3D11DeviceChild : public IUnknown {};

struct ID3D11Resource : public ID3D11DeviceChild {};

struct ID3D11Texture2D : public ID3D11Resource {
    virtual void STDMETHODCALLTYPE GetDesc(D3D11_TEXTURE2D_DESC* pDesc) = 0;
};

struct ID3D11DeviceContext : public ID3D11DeviceChild {
    virtual HRESULT STDMETHODCALLTYPE Map(ID3D11Resource* pResource, UINT Subresource, D3D11_MAP MapType,
                                          UINT MapFlags, D3D11_MAPPED_SUBRESOURCE* pMappedResource) = 0;
    virtual void STDMETHODCALLTYPE Unmap(ID3D11Resource* pResource, UINT Subresource) = 0;
    // Has no result to check. A null pSrcBox copies the whole source subresource. The copy is only
    // queued here, so a later Map of the destination may have to wait for it.
    virtual void STDMETHODCALLTYPE CopySubresourceRegion(ID3D11Resource* pDstResource, UINT DstSubresource,
                                                         UINT DstX, UINT DstY, UINT DstZ,
                                                         ID3D11Resource* pSrcResource, UINT SrcSubresource,
                                                         const D3D11_BOX* pSrcBox) = 0;
};

// Declares no methods of its own; a caller can only ask for it with QueryInterface and hold or
// pass on the pointer.
struct ID3D11VideoDevice : public IUnknown {};

struct ID3D11VideoContext : public ID3D11DeviceChild {};

struct ID3D11Device : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc,
                                                      const D3D11_SUBRESOURCE_DATA* pInitialData,
                                                      ID3D11Texture2D** ppTexture2D) = 0;
    // Adds a reference that the caller must release. An armed fault shows only as a null pointer,
    // as there is no result code.
    virtual void STDMETHODCALLTYPE GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) = 0;
};

// Being inline, these constants can be defined in a header that several source files include
// without clashing at link time.
inline constexpr IID IID_ID3D11DeviceChild = {
    0x1841e5c8, 0x16b0, 0x489b, {0xbc, 0xc8, 0x44, 0xcf, 0xb0, 0xd5, 0xde, 0xae}};
inline constexpr IID IID_ID3D11Resource = {
    0xdc8e63f3, 0xd12b, 0x4952, {0xb4, 0x7b, 0x5e, 0x45, 0x02, 0x6a, 0x86, 0x2d}};
inline constexpr IID IID_ID3D11Texture2D = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
inline constexpr IID IID_ID3D11DeviceContext = {
    0xc0bfa96c, 0xe089, 0x44fb, {0x8e, 0xaf, 0x26, 0xf8, 0x79, 0x61, 0x90, 0xda}};
inline constexpr IID IID_ID3D11VideoDevice = {
    0x10ec4d5b, 0x975a, 0x4689, {0xb9, 0xe4, 0xd0, 0xaa, 0xc3, 0x0f, 0xe3, 0x33}};
inline constexpr IID IID_ID3D11VideoContext = {
    0x61f21c45, 0x3c0e, 0x4a74, {0x9c, 0xea, 0x67, 0x10, 0x0d, 0x9a, 0xd5, 0xe4}};
inline constexpr IID IID_ID3D11Device = {0xdb6f6ddb, 0xac77, 0x4e88, {0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1, 0x40}};

WINSIM_INTERFACE_ID(ID3D11DeviceChild, IID_ID3D11DeviceChild);
WINSIM_INTERFACE_ID(ID3D11Resource, IID_ID3D11Resource);
WINSIM_INTERFACE_ID(ID3D11Texture2D, IID_ID3D11Texture2D);
WINSIM_INTERFACE_ID(ID3D11DeviceContext, IID_ID3D11DeviceContext);
WINSIM_INTERFACE_ID(ID3D11VideoDevice, IID_ID3D11VideoDevice);
WINSIM_INTERFACE_ID(ID3D11VideoContext, IID_ID3D11VideoContext);
WINSIM_INTERFACE_ID(ID3D11Device, IID_ID3D11Device);

// Tries pFeatureLevels in the order given and reports the one it got in pFeatureLevel. The device
// and context come back with one reference each, owned by the caller.
HRESULT WINAPI D3D11CreateDevice(IDXGIAdapter* pAdapter, D3D_DRIVER_TYPE DriverType, HMODULE Software, UINT Flags,
                                 const D3D_FEATURE_LEVEL* pFeatureLevels, UINT FeatureLevels, UINT SDKVersion,
                                 ID3D11Device** ppDevice, D3D_FEATURE_LEVEL* pFeatureLevel,
                                 ID3D11DeviceContext** ppImmediateContext);

// DXGI, as far as the plug-in calls it: formats, result codes, the factory
// and its adapters. Real names and signatures; only the methods the plug-in
// calls, in their real relative order.
#pragma once

#include <winsim/windows.h>

#define _FACDXGI 0x87a
// Sets the failure bit over facility 0x87a, so code 1 gives 0x887A0001, the value spelled out for
// DXGI_ERROR_INVALID_CALL.
#define MAKE_DXGI_HRESULT(code) MAKE_HRESULT(1, _FACDXGI, code)
#define DXGI_ERROR_INVALID_CALL ((HRESULT)0x887A0001)
#define DXGI_ERROR_NOT_FOUND ((HRESULT)0x887A0002)
#define DXGI_ERROR_DEVICE_REMOVED ((HRESULT)0x887A0005)
#define DXGI_ERROR_WAS_STILL_DRAWING ((HRESULT)0x887A000A)
#define DXGI_ERROR_UNSUPPORTED ((HRESULT)0x887A0004)

typedef enum DXGI_FORMAT {
    DXGI_FORMAT_UNKNOWN = 0,
    DXGI_FORMAT_R8G8B8A8_UNORM = 28,
    DXGI_FORMAT_B8G8R8A8_UNORM = 87,
    DXGI_FORMAT_NV12 = 103,
    DXGI_FORMAT_P010 = 104,
    DXGI_FORMAT_YUY2 = 107,
    DXGI_FORMAT_FORCE_UINT = 0xffffffff
} DXGI_FORMAT;

// A texture without multisampling needs Count 1 and Quality 0; a zeroed structure is not valid.
typedef struct DXGI_SAMPLE_DESC {
    UINT Count;
    UINT Quality;
} DXGI_SAMPLE_DESC;

struct IDXGIObject : public IUnknown {};

struct IDXGIAdapter : public IDXGIObject {};

struct IDXGIFactory : public IDXGIObject {
    // Adapters are listed by calling this with 0, 1, 2 and so on until it returns
    // DXGI_ERROR_NOT_FOUND. Each adapter handed out carries a reference to release.
    virtual HRESULT STDMETHODCALLTYPE EnumAdapters(UINT Adapter, IDXGIAdapter** ppAdapter) = 0;
};

// Adds no methods, but has its own IID to ask for.
struct IDXGIFactory1 : public IDXGIFactory {};

inline constexpr IID IID_IDXGIObject = {0xaec22fb8, 0x76f3, 0x4639, {0x9b, 0xe0, 0x28, 0xeb, 0x43, 0xa6, 0x7a, 0x2e}};
inline constexpr IID IID_IDXGIAdapter = {0x2411e7e1, 0x12ac, 0x4ccf, {0xbd, 0x14, 0x97, 0x98, 0xe8, 0x53, 0x4d, 0xc0}};
inline constexpr IID IID_IDXGIFactory = {0x7b7166ec, 0x21c7, 0x44ae, {0xb2, 0x1a, 0xc9, 0xae, 0x32, 0x1a, 0xe3, 0x69}};
inline constexpr IID IID_IDXGIFactory1 = {0x770aae78, 0xf26f, 0x4dba, {0xa8, 0x29, 0x25, 0x3c, 0x83, 0xd1, 0xb3, 0x87}};

WINSIM_INTERFACE_ID(IDXGIObject, IID_IDXGIObject);
WINSIM_INTERFACE_ID(IDXGIAdapter, IID_IDXGIAdapter);
WINSIM_INTERFACE_ID(IDXGIFactory, IID_IDXGIFactory);
WINSIM_INTERFACE_ID(IDXGIFactory1, IID_IDXGIFactory1);

// The riid must name the type that ppFactory really points to, because void** hides a mismatch
// from the compiler.
HRESULT WINAPI CreateDXGIFactory(REFIID riid, void** ppFactory);

// DXVA2, as far as the plug-in calls it: the Direct3D 9 device manager and the
// video services that create decode surfaces. Real names and signatures;
// only the methods the plug-in calls, in their real relative order.
#pragma once

#include <winsim/d3d9.h>

// The cast to the signed 32-bit HRESULT turns each of these four codes negative, because the top
// bit is set, so FAILED() is true for them.
#define DXVA2_E_NOT_INITIALIZED ((HRESULT)0x80041000)
#define DXVA2_E_NEW_VIDEO_DEVICE ((HRESULT)0x80041001)
#define DXVA2_E_VIDEO_DEVICE_LOCKED ((HRESULT)0x80041002)
#define DXVA2_E_NOT_AVAILABLE ((HRESULT)0x80041003)

enum {
    DXVA2_VideoDecoderRenderTarget = 0,
    DXVA2_VideoProcessorRenderTarget = 1,
    DXVA2_VideoSoftwareRenderTarget = 2
};

// The handle that OpenDeviceHandle writes is what the lock, unlock and service calls take, until
// CloseDeviceHandle ends it.
struct IDirect3DDeviceManager9 : public IUnknown {
    // resetToken has to be the one that DXVA2CreateDirect3DDeviceManager9 handed out together with
    // this manager.
    virtual HRESULT STDMETHODCALLTYPE ResetDevice(IDirect3DDevice9* pDevice, UINT resetToken) = 0;
    virtual HRESULT STDMETHODCALLTYPE OpenDeviceHandle(HANDLE* phDevice) = 0;
    virtual HRESULT STDMETHODCALLTYPE CloseDeviceHandle(HANDLE hDevice) = 0;
    // After DXVA2_E_NEW_VIDEO_DEVICE the handle is stale: the caller closes it and opens a new one
    // before locking again.
    virtual HRESULT STDMETHODCALLTYPE LockDevice(HANDLE hDevice, IDirect3DDevice9** ppDevice, BOOL fBlock) = 0;
    virtual HRESULT STDMETHODCALLTYPE UnlockDevice(HANDLE hDevice, BOOL fSaveState) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVideoService(HANDLE hDevice, REFIID riid, void** ppService) = 0;
};

struct IDirectXVideoAccelerationService : public IUnknown {
    // BackBuffers does not count the first surface, so ppSurface needs room for BackBuffers + 1
    // pointers: a value of 3 fills four.
    virtual HRESULT STDMETHODCALLTYPE CreateSurface(UINT Width, UINT Height, UINT BackBuffers, D3DFORMAT Format,
                                                    D3DPOOL Pool, DWORD Usage, DWORD DxvaType,
                                                    IDirect3DSurface9** ppSurface, HANDLE* pSharedHandle) = 0;
};

// Neither service adds a method to the base; they are separate types so that __uuidof gives each
// its own IID.
struct IDirectXVideoDecoderService : public IDirectXVideoAccelerationService {};
struct IDirectXVideoProcessorService : public IDirectXVideoAccelerationService {};

inline constexpr IID IID_IDirect3DDeviceManager9 = {
    0xa0cade0f, 0x06d5, 0x4cf4, {0xa1, 0xc7, 0xf3, 0xcd, 0xd7, 0x25, 0xaa, 0x75}};
inline constexpr IID IID_IDirectXVideoAccelerationService = {
    0xfc51a550, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};
inline constexpr IID IID_IDirectXVideoDecoderService = {
    0xfc51a551, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};
inline constexpr IID IID_IDirectXVideoProcessorService = {
    0xfc51a552, 0xd5e7, 0x11d9, {0xaf, 0x55, 0x00, 0x05, 0x4e, 0x43, 0xff, 0x02}};

// These specialisations bind references to the constants above, so they have to follow them.
WINSIM_INTERFACE_ID(IDirect3DDeviceManager9, IID_IDirect3DDeviceManager9);
WINSIM_INTERFACE_ID(IDirectXVideoAccelerationService, IID_IDirectXVideoAccelerationService);
WINSIM_INTERFACE_ID(IDirectXVideoDecoderService, IID_IDirectXVideoDecoderService);
WINSIM_INTERFACE_ID(IDirectXVideoProcessorService, IID_IDirectXVideoProcessorService);

HRESULT WINAPI DXVA2CreateDirect3DDeviceManager9(UINT* pResetToken, IDirect3DDeviceManager9** ppDeviceManager);

// The one Direct3D 10 interface the plug-in uses: multithread protection,
// which Direct3D 11 devices offer too.
#pragma once

#include <winsim/windows.h>

struct ID3D10Multithread : public IUnknown {
    virtual void STDMETHODCALLTYPE Enter() = 0;
    virtual void STDMETHODCALLTYPE Leave() = 0;
    virtual BOOL STDMETHODCALLTYPE SetMultithreadProtected(BOOL bMTProtect) = 0;
    virtual BOOL STDMETHODCALLTYPE GetMultithreadProtected() = 0;
};

inline constexpr IID IID_ID3D10Multithread = {
    0x9b7e4e00, 0x342c, 0x4106, {0xa1, 0x9f, 0x4f, 0x27, 0x04, 0xf6, 0x89, 0xf0}};

WINSIM_INTERFACE_ID(ID3D10Multithread, IID_ID3D10Multithread);

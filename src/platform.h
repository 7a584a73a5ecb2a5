// The platform seam: the real Windows headers on Windows, the simulated
// platform's declarations of the same names everywhere else.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#include <malloc.h>
#include <d3d9.h>
#include <dxva2api.h>
#include <d3d10.h>  // ID3D10Multithread, which Direct3D 11 devices offer
#include <d3d11.h>
#include <dxgi1_2.h>
#else
#include <winsim/windows.h>
#include <winsim/d3d9.h>
#include <winsim/dxva2api.h>
#include <winsim/d3d10.h>
#include <winsim/d3d11.h>
#include <winsim/dxgi1_2.h>
#endif

// Platform objects are held with one reference per holder: the holder
// releases its own and forgets the pointer.
template <class T>
inline void ReleaseRef(T*& object) {
    if (object) {
        object->Release();
        object = nullptr;
    }
}

// DXGI 1.2: the factory interface the plug-in asks CreateDXGIFactory for.
#pragma once

#include <winsim/dxgi.h>

struct IDXGIFactory2 : public IDXGIFactory1 {};

inline constexpr IID IID_IDXGIFactory2 = {0x50c83a1c, 0xe072, 0x4c48, {0x87, 0xb0, 0x36, 0x30, 0xfa, 0x36, 0xa6, 0xd0}};

WINSIM_INTERFACE_ID(IDXGIFactory2, IID_IDXGIFactory2);

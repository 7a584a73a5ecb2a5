// The Direct3D 11 device: windowless, on the adapter the session's
// implementation runs on, with its video interfaces and multithread
// protection. The session and the Direct3D 11 frame allocator borrow the
// ID3D11Device, so this object must outlive both.
#pragma once

#include "hw_device.h"
#include "platform.h"

class CD3D11Device : public CHWDevice {
public:
    CD3D11Device();
    ~CD3D11Device() override;

    mfxStatus Initialize(mfxU32 adapterNumber) override;
    mfxStatus Refresh() override;
    // The ID3D11Device for MFX_HANDLE_D3D11_DEVICE, without a reference;
    // null otherwise.
    mfxHDL QueryHandle(mfxHandleType type) override;
    // Keeps every reference until the destructor.
    void Shutdown() override;

protected:
    void ReleaseAll();

    // One reference each.
    ID3D11Device* device;
    ID3D11DeviceContext* context;
    ID3D11VideoDevice* videoDevice;
    ID3D11VideoContext* videoContext;
    IDXGIAdapter* adapter;
    IDXGIFactory2* factory;
};

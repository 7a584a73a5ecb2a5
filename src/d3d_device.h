// The Direct3D 9 device: a windowless device on the session's adapter, bound
// to a DXVA2 device manager that is handed to the session and to the
// Direct3D 9 frame allocator. It never presents; it exists so that decode
// surfaces can be made on that adapter. The core owns it and deletes it
// last, after the allocator whose surfaces were made on it.
#pragma once

#include "hw_device.h"
#include "platform.h"

class CD3D9Device : public CHWDevice {
public:
    // A manager given here is held with a reference of the device's own.
    explicit CD3D9Device(IDirect3DDeviceManager9* manager = nullptr);
    ~CD3D9Device() override;

    mfxStatus Initialize(mfxU32 adapterNumber) override;
    mfxStatus Refresh() override;
    // The device manager for MFX_HANDLE_D3D9_DEVICE_MANAGER, null otherwise.
    mfxHDL QueryHandle(mfxHandleType type) override;
    // Releases the manager, the device and the Direct3D object.
    void Shutdown() override;

    // Fills the fields of a 1x1 windowed back buffer; leaves the others as
    // the caller set them.
    virtual mfxStatus FillPresentParameters(HWND window, D3DPRESENT_PARAMETERS* parameters);

protected:
    // Creates a new device beside the one the manager in deviceManager holds.
    mfxStatus CreateFromDeviceManager(mfxU32 adapterNumber);

    IDirect3D9* direct3d;
    IDirect3DDevice9* device;
    IDirect3DDeviceManager9* deviceManager;
    D3DPRESENT_PARAMETERS presentParameters;
    UINT resetToken;
};

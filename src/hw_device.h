// The core's view of a hardware device: the Direct3D 9 and Direct3D 11
// devices whose handles the Media SDK session and the frame allocators need.
// The core owns it and deletes it last: the session and the allocators
// borrow its handles, the session also from the Media SDK's own threads.
#pragma once

#include <mfxstructures.h>

class CHWDevice {
public:
    // Releases whatever the device holds.
    virtual ~CHWDevice() {}
    // Creates the device and its handles on the given display adapter.
    virtual mfxStatus Initialize(mfxU32 adapterNumber) = 0;
    // Brings an existing device back to a usable state.
    virtual mfxStatus Refresh() = 0;
    // The handle of that type that the device serves, or null. No reference
    // is added: the device keeps it alive until it is deleted.
    virtual mfxHDL QueryHandle(mfxHandleType type) = 0;
    // The device's own shutdown step.
    virtual void Shutdown() = 0;
};

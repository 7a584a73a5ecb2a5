/*
 * Creates a windowless Direct3D 9 device and binds it to a DXVA2 device manager, which is what
 * users of the device receive. A manager accepts a device only together with the token issued at
 * its creation, so manager, device and token have to stay matched through creation and reset. A
 * separate routine derives a new device and manager from the device behind an existing manager and
 * uses up the reference held on that one. Refresh works only once both device and manager exist.
 */
#include "d3d_device.h"

#include "error_trace.h"

#include <cstring>

namespace {

// Software vertex processing, multithreaded (the Media SDK and the frame
// allocator reach the device from their own threads), FPU state preserved.
constexpr DWORD kBehaviorFlags =
    D3DCREATE_SOFTWARE_VERTEXPROCESSING | D3DCREATE_MULTITHREADED | D3DCREATE_FPU_PRESERVE;

}  // namespace

CD3D9Device::CD3D9Device(IDirect3DDeviceManager9* manager)
    : direct3d(nullptr), device(nullptr), deviceManager(manager), presentParameters(), resetToken(0) {
    // The object holds its own reference, which ends when a new manager replaces this one, in
    // CreateFromDeviceManager or in Shutdown.
    if (deviceManager) deviceManager->AddRef();
}

CD3D9Device::~CD3D9Device() {
    CD3D9Device::Shutdown();
}

// Describes a windowed 1 x 1 back buffer, enough for a device that shows nothing. Multisampling
// and depth-stencil fields are not written, so the caller must zero the record first, as both
// callers here do.
mfxStatus CD3D9Device::FillPresentParameters(HWND window, D3DPRESENT_PARAMETERS* parameters) {
    if (!parameters) return MFX_ERR_NULL_PTR;
    parameters->BackBufferWidth = 1;
    parameters->BackBufferHeight = 1;
    parameters->BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters->BackBufferCount = 1;
    parameters->SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters->hDeviceWindow = window;
    parameters->Windowed = TRUE;
    parameters->Flags = D3DPRESENTFLAG_LOCKABLE_BACKBUFFER | D3DPRESENTFLAG_VIDEO;
    parameters->FullScreen_RefreshRateInHz = 0;
    parameters->PresentationInterval = D3DPRESENT_INTERVAL_ONE;
    return MFX_ERR_NONE;
}

mfxStatus CD3D9Device::Initialize(mfxU32 adapterNumber) {
    // A repeated call must not lose the references of the first one.
    ReleaseRef(device);
    ReleaseRef(direct3d);

    // Each step below runs only while status is still good, so the first failure skips the rest
    // and keeps its own code.
    mfxStatus status = MFX_ERR_NONE;
    direct3d = Direct3DCreate9(D3D_SDK_VERSION);
    if (!direct3d) status = MFX_ERR_DEVICE_FAILED;

    if (status == MFX_ERR_NONE) {
        std::memset(&presentParameters, 0, sizeof presentParameters);
        status = FillPresentParameters(nullptr, &presentParameters);
        if (status != MFX_ERR_NONE) TraceError(status, "d3d_device", 141);
    }
    if (status == MFX_ERR_NONE) {
        if (FAILED(direct3d->CreateDevice(adapterNumber, D3DDEVTYPE_HAL, nullptr, kBehaviorFlags,
                                          &presentParameters, &device)) ||
            !device) {
            device = nullptr;
            status = MFX_ERR_NULL_PTR;
        }
    }
    UINT token = 0;
    if (status == MFX_ERR_NONE) {
        // Into a local first: a manager given at construction keeps its
        // reference until the new one exists.
        IDirect3DDeviceManager9* manager = nullptr;
        if (FAILED(DXVA2CreateDirect3DDeviceManager9(&token, &manager)) || !manager) {
            status = MFX_ERR_NULL_PTR;
        } else {
            ReleaseRef(deviceManager);
            deviceManager = manager;
        }
    }
    // Attaches the device to the manager. Until this succeeds, the manager has no device to open
    // handles on.
    if (status == MFX_ERR_NONE && FAILED(deviceManager->ResetDevice(device, token)))
        status = MFX_ERR_UNDEFINED_BEHAVIOR;

    if (status == MFX_ERR_NONE) {
        // Kept for Refresh, which must present the same token to this manager.
        resetToken = token;
        return MFX_ERR_NONE;
    }
    // Without a manager the objects made so far stay for Shutdown or the
    // destructor.
    if (!deviceManager) return status;
    Shutdown();
    return CreateFromDeviceManager(adapterNumber);
}

mfxStatus CD3D9Device::CreateFromDeviceManager(mfxU32 adapterNumber) {
    // The reference moves from the field to this local, which frees the field for the new manager.
    // Every return after the null check has to release it.
    IDirect3DDeviceManager9* source = deviceManager;
    deviceManager = nullptr;
    // Initialize reaches this after its Shutdown released the manager: with
    // no source there is nothing to build on, and nothing to call.
    if (!source) return MFX_ERR_DEVICE_FAILED;

    std::memset(&presentParameters, 0, sizeof presentParameters);
    mfxStatus status = FillPresentParameters(nullptr, &presentParameters);
    if (status != MFX_ERR_NONE) {
        TraceError(status, "d3d_device", 181);
        source->Release();
        return status;
    }

    HANDLE handle = nullptr;
    bool opened = false, locked = false;
    IDirect3DDevice9* existing = nullptr;
    IDirect3D9* existingDirect3D = nullptr;

    if (FAILED(source->OpenDeviceHandle(&handle))) {
        status = MFX_ERR_DEVICE_FAILED;
    } else {
        opened = true;
        // TRUE makes the call wait until another holder unlocks the device. The device comes back
        // with a reference, released at the end.
        if (FAILED(source->LockDevice(handle, &existing, TRUE))) {
            status = MFX_ERR_DEVICE_FAILED;
        } else {
            locked = true;
            // A manager without a device gives nothing to build on.
            if (!existing) status = MFX_ERR_DEVICE_FAILED;
        }
    }

    D3DDEVICE_CREATION_PARAMETERS creation{};
    if (status == MFX_ERR_NONE &&
        (FAILED(existing->GetDirect3D(&existingDirect3D)) || !existingDirect3D ||
         FAILED(existing->GetCreationParameters(&creation))))
        status = MFX_ERR_DEVICE_FAILED;

    if (status == MFX_ERR_NONE) {
        ReleaseRef(device);
        // The new device is made by the same Direct3D object and with the same focus window as the
        // existing one.
        presentParameters.hDeviceWindow = creation.hFocusWindow;
        if (FAILED(existingDirect3D->CreateDevice(adapterNumber, D3DDEVTYPE_HAL, creation.hFocusWindow,
                                                  kBehaviorFlags, &presentParameters, &device)) ||
            !device) {
            device = nullptr;
            status = MFX_ERR_DEVICE_FAILED;
        }
    }
    if (status == MFX_ERR_NONE) {
        // Can write straight into the fields, since deviceManager was emptied at the start. If
        // only the ResetDevice below fails, the new device and manager stay in the fields until
        // Shutdown.
        if (FAILED(DXVA2CreateDirect3DDeviceManager9(&resetToken, &deviceManager)) || !deviceManager) {
            deviceManager = nullptr;
            status = MFX_ERR_DEVICE_FAILED;
        } else if (FAILED(deviceManager->ResetDevice(device, resetToken))) {
            status = MFX_ERR_DEVICE_FAILED;
        }
    }

    // Success and failure both pass through here, and the flags tell how far the opening got. The
    // device must be unlocked before its handle is closed; FALSE means that no device state is
    // saved.
    ReleaseRef(existing);
    if (opened) {
        if (locked) source->UnlockDevice(handle, FALSE);
        source->CloseDeviceHandle(handle);
    }
    ReleaseRef(existingDirect3D);
    // The reference this object held on the source manager ends here.
    source->Release();
    return status;
}

mfxStatus CD3D9Device::Refresh() {
    if (!device || !deviceManager) return MFX_ERR_NOT_INITIALIZED;
    D3DDISPLAYMODE mode{};
    device->GetDisplayMode(0, &mode);

    D3DPRESENT_PARAMETERS parameters;
    std::memset(&parameters, 0, sizeof parameters);
    parameters.BackBufferWidth = mode.Width;
    parameters.BackBufferHeight = mode.Height;
    // Direct3D 9 refuses a reset while surfaces in D3DPOOL_DEFAULT exist on the device, so frames
    // created in that pool have to be released first.
    if (FAILED(device->Reset(&parameters))) return MFX_ERR_UNDEFINED_BEHAVIOR;
    // Stored only after the reset succeeded, so a failure leaves the earlier parameters in place.
    presentParameters = parameters;
    // Tells the manager about the reset device. Device handles opened before this become invalid,
    // and their owners have to open new ones.
    if (FAILED(deviceManager->ResetDevice(device, resetToken))) return MFX_ERR_UNDEFINED_BEHAVIOR;
    return MFX_ERR_NONE;
}

// The manager comes without a reference and is null before Initialize unless one was given at
// construction. Another Initialize can replace it, so the pointer should be queried again
// afterwards.
mfxHDL CD3D9Device::QueryHandle(mfxHandleType type) {
    return type == MFX_HANDLE_D3D9_DEVICE_MANAGER ? static_cast<mfxHDL>(deviceManager) : nullptr;
}

// Releases in reverse order of creation. Calling it more than once is expected, since the
// destructor calls it again after an explicit Shutdown.
void CD3D9Device::Shutdown() {
    ReleaseRef(deviceManager);
    ReleaseRef(device);
    ReleaseRef(direct3d);
}

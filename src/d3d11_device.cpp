/*
 * Builds a Direct3D 11 device in a chain in which each step needs the one before: DXGI factory,
 * adapter, device with immediate context, video interfaces, multithread protection. A step that
 * fails ends the chain and leaves the earlier objects in their fields, where the next Initialize
 * or the destructor releases them. Users get the device as a borrowed pointer and only after
 * Initialize.
 */
#include "d3d11_device.h"

CD3D11Device::CD3D11Device()
    : device(nullptr),
      context(nullptr),
      videoDevice(nullptr),
      videoContext(nullptr),
      adapter(nullptr),
      factory(nullptr) {}

CD3D11Device::~CD3D11Device() { ReleaseAll(); }

void CD3D11Device::ReleaseAll() {
    ReleaseRef(factory);
    ReleaseRef(adapter);
    ReleaseRef(videoContext);
    ReleaseRef(videoDevice);
    ReleaseRef(context);
    ReleaseRef(device);
}

mfxStatus CD3D11Device::Initialize(mfxU32 adapterNumber) {
    // Before Windows 6.2 only the 9_3 level is asked for.
    static const D3D_FEATURE_LEVEL kOldLevels[] = {D3D_FEATURE_LEVEL_9_3};
    static const D3D_FEATURE_LEVEL kLevels[] = {D3D_FEATURE_LEVEL_11_1, D3D_FEATURE_LEVEL_11_0,
                                                D3D_FEATURE_LEVEL_10_1, D3D_FEATURE_LEVEL_10_0};
    const DWORD version = GetVersion();
    // The low byte is the major version and the next byte the minor: a low word of 0x0206 means
    // 6.2, which selects the newer list.
    const DWORD major = version & 0xFF, minor = (version >> 8) & 0xFF;
    const bool old = major < 6 || (major == 6 && minor < 2);
    // Direct3D tries the levels in array order and takes the first one supported, so the highest
    // stands first.
    const D3D_FEATURE_LEVEL* levels = old ? kOldLevels : kLevels;
    const UINT levelCount = old ? 1 : 4;

    // Called once on a new device; a repeated call must not lose references.
    ReleaseAll();

    if (FAILED(CreateDXGIFactory(IID_IDXGIFactory2, reinterpret_cast<void**>(&factory))) || !factory) {
        factory = nullptr;
        return MFX_ERR_DEVICE_FAILED;
    }
    if (FAILED(factory->EnumAdapters(adapterNumber, &adapter)) || !adapter) {
        adapter = nullptr;
        return MFX_ERR_DEVICE_FAILED;
    }
    D3D_FEATURE_LEVEL obtained;
    // With an explicit adapter the driver type has to be unknown; Direct3D refuses a hardware type
    // here.
    if (FAILED(D3D11CreateDevice(adapter, D3D_DRIVER_TYPE_UNKNOWN, nullptr, 0, levels, levelCount,
                                 D3D11_SDK_VERSION, &device, &obtained, &context)) ||
        !device || !context) {
        ReleaseRef(device);
        ReleaseRef(context);
        return MFX_ERR_DEVICE_FAILED;
    }

    if (FAILED(device->QueryInterface(IID_ID3D11VideoDevice, reinterpret_cast<void**>(&videoDevice))))
        videoDevice = nullptr;
    if (FAILED(context->QueryInterface(IID_ID3D11VideoContext, reinterpret_cast<void**>(&videoContext))))
        videoContext = nullptr;
    if (!videoDevice || !videoContext) return MFX_ERR_NULL_PTR;

    // The allocator copies and maps on the immediate context from the host's
    // thread while the Media SDK uses it from its own.
    ID3D10Multithread* multithread = nullptr;
    if (FAILED(videoContext->QueryInterface(IID_ID3D10Multithread, reinterpret_cast<void**>(&multithread))) ||
        !multithread)
        return MFX_ERR_DEVICE_FAILED;
    multithread->SetMultithreadProtected(TRUE);
    // The protection is a setting of the device and outlasts this interface.
    multithread->Release();
    return MFX_ERR_NONE;
}

// There is no swap chain or window to reset.
mfxStatus CD3D11Device::Refresh() {
    return MFX_ERR_NONE;
}

mfxHDL CD3D11Device::QueryHandle(mfxHandleType type) {
    return type == MFX_HANDLE_D3D11_DEVICE ? static_cast<mfxHDL>(device) : nullptr;
}

void CD3D11Device::Shutdown() {
    Refresh();
}

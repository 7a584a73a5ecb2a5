// A small Windows host for the probe under Wine: it loads
// Orvane_QuickSync.dll as a host application does, calls each factory, and
// on every object it gets runs the operations that need no decoded picture,
// then Destroy. It first reports what the plug-in's probe will see (the
// Windows version, the vendor of each Direct3D 9 adapter, and whether a
// Direct3D 11 device offers the video interface the Direct3D 11 path needs),
// so that a transcript also shows the setting it ran in. Everything goes to
// the standard output, one line per step, interleaved with the test
// runtime's own lines.
#include <orvane_quicksync_host.h>

#include "host_say.h"

#include <windows.h>
#include <d3d9.h>
#include <d3d11.h>

#include <cstring>
#include <memory>
#include <type_traits>

namespace {

// One reference to a platform object, released when the holder ends.
template <class T>
struct Held {
    T* object = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held() {
        if (object) object->Release();
    }
};

void ReportSetting() {
    const DWORD version = GetVersion();
    Say("windows %lu.%lu", static_cast<unsigned long>(version & 0xFF),
        static_cast<unsigned long>((version >> 8) & 0xFF));
    Held<IDirect3D9> direct3d;
    direct3d.object = Direct3DCreate9(D3D_SDK_VERSION);
    if (!direct3d.object) {
        Say("direct3d9 unavailable");
        return;
    }
    const UINT count = direct3d.object->GetAdapterCount();
    for (UINT i = 0; i < count; ++i) {
        D3DADAPTER_IDENTIFIER9 identifier;
        std::memset(&identifier, 0, sizeof identifier);
        if (SUCCEEDED(direct3d.object->GetAdapterIdentifier(i, 0, &identifier))) {
            Say("direct3d9 adapter %u vendor 0x%04lx", i, static_cast<unsigned long>(identifier.VendorId));
        }
    }
}

void ReportDirect3D11() {
    Held<ID3D11Device> device;
    if (FAILED(D3D11CreateDevice(nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION,
                                 &device.object, nullptr, nullptr))) {
        Say("direct3d11 no device");
        return;
    }
    Held<ID3D11VideoDevice> video;
    const bool hasVideo = SUCCEEDED(
        device.object->QueryInterface(IID_ID3D11VideoDevice, reinterpret_cast<void**>(&video.object)));
    Say("direct3d11 device, video device %s", hasVideo ? "present" : "absent");
}

struct ModuleFree {
    void operator()(HMODULE module) const { FreeLibrary(module); }
};

// A few bytes of an H.264 sequence parameter set: not a whole header.
constexpr std::uint8_t kFewBytes[] = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0xc0, 0x1e};

bool Untouched(const OutputFrame& frame) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&frame);
    for (std::size_t i = 0; i < sizeof frame; ++i) {
        if (bytes[i] != 0xA5) return false;
    }
    return true;
}

void Exercise(DecoderContext* object) {
    Say("Reserved -> 0x%08lx", static_cast<unsigned long>(object->Reserved()));

    OutputFrame frame;
    std::memset(&frame, 0xA5, sizeof frame);
    Say("GetOutputBuffer selector 1 -> 0x%08lx", static_cast<unsigned long>(object->GetOutputBuffer(&frame, 1)));
    Say("GetOutputBuffer selector 2 -> %ld", static_cast<long>(object->GetOutputBuffer(&frame, 2)));
    Say("frame %s", Untouched(frame) ? "untouched" : "written");

    std::int32_t outputKind = 77;
    const InputData input{kFewBytes, sizeof kFewBytes};
    const std::int32_t result = object->Decode(&frame, &outputKind, &input);
    Say("Decode %u bytes -> %ld, outputKind %ld, frame %s", static_cast<unsigned>(sizeof kFewBytes),
        static_cast<long>(result), static_cast<long>(outputKind), Untouched(frame) ? "untouched" : "written");

    Say("Destroy");
    object->Destroy();
    Say("Destroy returned");
}

}  // namespace

int main() {
    ReportSetting();
    ReportDirect3D11();

    // Freed after the last object is destroyed, before "done".
    std::unique_ptr<std::remove_pointer_t<HMODULE>, ModuleFree> plugin(LoadLibraryA("Orvane_QuickSync.dll"));
    if (!plugin) {
        Say("LoadLibrary failed, error %lu", static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    const char* const factories[] = {ORVANE_QUICKSYNC_FACTORY_AVC, ORVANE_QUICKSYNC_FACTORY_AVC_COPY,
                                     ORVANE_QUICKSYNC_FACTORY_HEVC};
    for (const char* name : factories) {
        // Through void(*)(): the generic function pointer type GetProcAddress
        // returns is converted to the factory type without a warning.
        auto factory = reinterpret_cast<DecoderContextFactory>(
            reinterpret_cast<void (*)()>(GetProcAddress(plugin.get(), name)));
        if (!factory) {
            Say("%s not exported", name);
            return 1;
        }
        Say("%s", name);
        DecoderContext* object = factory();
        Say("%s -> %s", name, object ? "object" : "null");
        if (object) Exercise(object);
    }
    plugin.reset();
    Say("done");
    return 0;
}

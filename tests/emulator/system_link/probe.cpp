// A plug-in-shaped program linked against the system's libmfx.so.1: it opens a
// session through the Media SDK's C++ wrappers as the plug-in does, loads the
// HEVC decoder plug-in and parses a stream header. Run with the emulator's
// folder first on the library path, every call must reach the emulator
// (bound through the dispatcher's symbol versions); exit status 0 then.
#include <mfxplugin.h>
#include <mfxvideo++.h>

#include <cstdio>
#include <vector>

int main() {
    MFXVideoSession session;
    mfxVersion version{};
    version.Major = 1;
    version.Minor = 1;
    mfxStatus st = session.Init(MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9, &version);
    if (st != MFX_ERR_NONE) {
        std::fprintf(stderr, "MFXInit: %d (not running on the emulated runtime?)\n", st);
        return 1;
    }
    mfxIMPL impl = 0;
    session.QueryIMPL(&impl);
    session.QueryVersion(&version);
    if (impl != (MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9) || version.Major != 1 || version.Minor != 35) {
        std::fprintf(stderr, "unexpected implementation 0x%x, API %u.%u\n", impl, version.Major, version.Minor);
        return 1;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    st = MFXVideoUSER_Load(session, &MFX_PLUGINID_HEVCD_HW, 1);
    if (st == MFX_ERR_NONE) st = MFXVideoUSER_UnLoad(session, &MFX_PLUGINID_HEVCD_HW);
#pragma GCC diagnostic pop
    if (st != MFX_ERR_NONE) {
        std::fprintf(stderr, "HEVC plug-in: %d\n", st);
        return 1;
    }
    // SPS and PPS of a 160x96 High-profile stream, then an access unit delimiter.
    std::vector<mfxU8> header = {
        0x00, 0x00, 0x01, 0x67, 0x64, 0x00, 0x0b, 0xac, 0xd9, 0x42, 0x8d, 0xb0, 0x11, 0x00,
        0x00, 0x03, 0x00, 0x01, 0x00, 0x00, 0x03, 0x00, 0x32, 0x0f, 0x14, 0x29, 0x96, 0x00,
        0x00, 0x00, 0x01, 0x68, 0xea, 0xe3, 0xcb, 0x22, 0xc0, 0x00, 0x00, 0x01, 0x09, 0x10};
    mfxBitstream bs{};
    bs.Data = header.data();
    bs.DataLength = bs.MaxLength = static_cast<mfxU32>(header.size());
    mfxVideoParam par{};
    par.mfx.CodecId = MFX_CODEC_AVC;
    MFXVideoDECODE decoder(session);
    st = decoder.DecodeHeader(&bs, &par);
    if (st != MFX_ERR_NONE || par.mfx.FrameInfo.CropW != 160 || par.mfx.FrameInfo.CropH != 96) {
        std::fprintf(stderr, "DecodeHeader: %d, %ux%u\n", st, par.mfx.FrameInfo.CropW, par.mfx.FrameInfo.CropH);
        return 1;
    }
    std::printf("emulated runtime reached: implementation 0x%04x, API %u.%u\n", impl, version.Major, version.Minor);
    return 0;
}

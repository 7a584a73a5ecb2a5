// Frames as Direct3D 11 textures, named to the Media SDK by small integer
// identifiers (1, 2, ... across all live sets). A lock copies the frame into
// a staging texture of its own and maps that copy for reading; changes to
// the mapped memory are never copied back. It borrows the device, which
// must outlive it, and owns its textures and their context reference.
#pragma once

#include "base_allocator.h"
#include "platform.h"

#include <list>
#include <vector>

struct D3D11AllocatorParams : mfxAllocatorParams {
    D3D11AllocatorParams() : device(nullptr), singleTexture(false), miscFlags(0) {}
    ID3D11Device* device;  // no reference held by the record
    bool singleTexture;    // the frames of one request are slices of one texture array
    mfxU32 miscFlags;      // MiscFlags of the decode textures
};

class D3D11FrameAllocator : public BaseFrameAllocator {
public:
    D3D11FrameAllocator();
    ~D3D11FrameAllocator() override;

    mfxStatus Initialize(mfxAllocatorParams* params) override;
    mfxStatus Shutdown() override;
    mfxStatus LockFrameData(mfxMemId mid, mfxFrameData* data) override;
    mfxStatus UnlockFrameData(mfxMemId mid, mfxFrameData* data) override;
    // handle points at an mfxHDLPair: the texture and the frame's subresource.
    mfxStatus GetNativeHandle(mfxMemId mid, mfxHDL* handle) override;
    mfxStatus ValidateRequest(mfxFrameAllocRequest* request) override;

    // Borrowed: no reference is added.
    virtual ID3D11Device* GetDevice();

protected:
    mfxStatus CreateFrames(mfxFrameAllocRequest* request, mfxFrameAllocResponse* response) override;
    mfxStatus DestroyResponse(mfxFrameAllocResponse* response) override;

    // The frames of one successful CreateFrames call.
    struct TextureSet {
        std::vector<mfxMemId> memIds;  // consecutive identifiers; responses point here
        std::vector<ID3D11Texture2D*> textures;         // one reference each
        std::vector<ID3D11Texture2D*> stagingTextures;  // one per frame, one reference each
        bool allocated = false;
        // Releases every texture; memIds stay so that responses remain readable.
        void ReleaseTextures();
    };

    struct FrameLocation {
        TextureSet* set;
        ID3D11Texture2D* texture;
        ID3D11Texture2D* stagingTexture;
        UINT subresource;
    };

    // Resolves an identifier, or an address with bit 63 set of a 64-bit word
    // holding one. Every field is null for an identifier of no allocated set.
    FrameLocation LocateFrame(mfxMemId mid);

    D3D11AllocatorParams settings;  // settings.device is borrowed
    ID3D11DeviceContext* deviceContext;
    std::list<TextureSet> textureSets;  // oldest first
    std::vector<TextureSet*> setsById;  // entry i: the set of identifier i + 1
};

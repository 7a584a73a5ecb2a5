// The one way tests, benchmarks and fuzzers see inside the plug-in's objects.
// Each class names its peer a friend; the peer borrows the object and hands
// out the private state that the host's view (Decode, GetOutputBuffer, the
// emulator's records) cannot show, by reference where a test must change it
// to set up a case. A peer lives no longer than the statement or scope that
// made it and must not outlive its object.
//
//     Inside(decoder).pendingInput()             // decoder: Orvane_QuickSync*
//     Inside(core).surfaceCount()                // core: QuickSyncDecoder&
//     Inside(Inside(decoder).core()).surfaces()
//     Inside(buffer).refCount()                  // buffer: CQsAlignedBuffer*
#pragma once

#include "orvane_quicksync.h"
#include "quicksyncdecoder.h"

#include <atomic>
#include <cstdint>

class QuickSyncDecoderTestPeer {
public:
    explicit QuickSyncDecoderTestPeer(QuickSyncDecoder& core) : core_(core) {}

    const mfxVersion& version() const { return core_.version; }
    mfxIMPL implementation() const { return core_.implementation; }
    bool hevcPluginLoaded() const { return core_.hevcPluginLoaded; }
    bool direct3D11() const { return core_.direct3D11; }
    // Writable: a test installs its own allocator or takes the device away.
    // Whatever is put here the core deletes.
    BaseFrameAllocator*& allocator() const { return core_.allocator; }
    CHWDevice*& hwDevice() const { return core_.hwDevice; }
    // The pool; a test changes the surfaces' Data.Locked as the runtime does.
    mfxFrameSurface1* surfaces() const { return core_.surfaces; }
    mfxU16 surfaceCount() const { return core_.surfaceCount; }
    const mfxFrameAllocResponse& allocResponse() const { return core_.allocResponse; }

private:
    QuickSyncDecoder& core_;
};

class Orvane_QuickSyncTestPeer {
public:
    explicit Orvane_QuickSyncTestPeer(Orvane_QuickSync& object) : object_(object) {}

    mfxU32 codec() const { return object_.codec; }
    bool copyOut() const { return object_.copyOut; }
    DecodeState state() const { return object_.state; }
    // A decoder runs and takes the queued bytes (decoding or draining a
    // stream that ended); not while it only gives out what a failure left.
    bool decoderReady() const {
        return object_.state == DecodeState::Decoding || object_.state == DecodeState::Draining;
    }
    bool draining() const {
        return object_.state == DecodeState::Draining || object_.state == DecodeState::Salvaging;
    }
    const InputLedger::Elements& pendingInput() const { return object_.ledger.elements(); }
    // A test queues bytes the way earlier calls would have.
    InputLedger::Elements& pendingInput() { return object_.ledger.elements(); }
    const InputLedger& ledger() const { return object_.ledger; }
    mfxFrameSurface1* heldPicture() const { return object_.heldPicture; }
    CQsAlignedBuffer* currentBuffer() const { return object_.currentBuffer; }
    mfxFrameSurface1* currentSurface() const { return object_.currentSurface; }
    const mfxFrameData& currentSurfaceData() const { return object_.currentSurfaceData; }
    bool framePoolValid() const { return object_.framePool.valid(); }
    const QuickSyncDecoder& core() const { return object_.core; }
    QuickSyncDecoder& core() { return object_.core; }

private:
    Orvane_QuickSync& object_;
};

class CQsAlignedBufferTestPeer {
public:
    explicit CQsAlignedBufferTestPeer(CQsAlignedBuffer& buffer) : buffer_(buffer) {}

    // Writable: a test repairs the count that its deliberate misuse broke.
    std::atomic<std::int32_t>& refCount() const { return buffer_.refCount; }
    const boost::shared_ptr<CQsAlignedBuffer::Pool::Impl>& pool() const { return buffer_.pool; }

private:
    CQsAlignedBuffer& buffer_;
};

inline CQsAlignedBufferTestPeer Inside(CQsAlignedBuffer* buffer) {
    return CQsAlignedBufferTestPeer(*buffer);
}

inline QuickSyncDecoderTestPeer Inside(QuickSyncDecoder& core) {
    return QuickSyncDecoderTestPeer(core);
}

// A const object gives a const peer, which only reads.
inline const Orvane_QuickSyncTestPeer Inside(const Orvane_QuickSync& decoder) {
    return Orvane_QuickSyncTestPeer(const_cast<Orvane_QuickSync&>(decoder));
}

inline Orvane_QuickSyncTestPeer Inside(Orvane_QuickSync& decoder) {
    return Orvane_QuickSyncTestPeer(decoder);
}

inline Orvane_QuickSyncTestPeer Inside(Orvane_QuickSync* decoder) {
    return Orvane_QuickSyncTestPeer(*decoder);
}

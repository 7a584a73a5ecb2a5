// The host's whole contract with the Orvane_QuickSync decoder library.
//
// A host loads the library (Orvane_QuickSync.dll, libOrvane_QuickSync.so),
// calls one of the three factories and receives a DecoderContext, or null
// when no hardware decoding session could be opened. It then feeds the
// object compressed data (H.264 or HEVC elementary stream with Annex B start
// codes) in pieces of any size through Decode, receives at most one NV12
// picture per call, and ends the object with Destroy.
//
// Threads: the operations of one object must not overlap; call them from one
// thread at a time. The buffer functions handed out in OutputFrame (addRef,
// release) may be called from any thread at any time, also after Destroy.
//
// This header needs nothing but the C++ standard headers below, compiles as
// C++11 or later, and fixes the binary layout of every record (64-bit only).
#ifndef ORVANE_QUICKSYNC_HOST_H
#define ORVANE_QUICKSYNC_HOST_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#if defined(ORVANE_QUICKSYNC_BUILDING)
#define ORVANE_QUICKSYNC_API __declspec(dllexport)
#else
#define ORVANE_QUICKSYNC_API __declspec(dllimport)
#endif
#else
#define ORVANE_QUICKSYNC_API __attribute__((visibility("default")))
#endif

// Input of one Decode call. Decode reads both fields, writes neither, and
// does not keep the pointer: bytes it still needs are copied before it
// returns, so the host may reuse the memory at once.
struct InputData {
    const std::uint8_t* data;  // may be null only when length is 0
    std::uint32_t length;      // at most 0x7FFFFFFF; larger values fail
};

// Reference functions of a copy-out picture. addRef returns the count as it
// was before its increment; each addRef, and the reference GetOutputBuffer
// adds, is matched by one release. Releasing more often than that is a host
// error: the buffer can go back to the plug-in while another reference still
// reads it, and its picture is then overwritten by a later one. Debug builds
// of the plug-in (without NDEBUG) stop with an assertion at a release that
// finds no reference left.
typedef std::int32_t (*OutputBufferAddRef)(void* owner);
typedef void (*OutputBufferRelease)(void* owner);

// The picture that Decode hands back, and the buffer reference that
// GetOutputBuffer adds. The library reads nothing from this record and
// writes only inside its first 72 bytes: Decode writes the picture fields
// (plane0 to height), GetOutputBuffer the reference fields (owner to
// release); neither touches the other's fields nor `unused`.
struct OutputFrame {
    std::uint8_t* plane0;  // luma (Y), the top-left visible pixel
    std::uint8_t* plane1;  // interleaved chroma (UV), the top-left visible pair
    std::uint8_t* plane2;  // always null: NV12 has two planes
    std::int32_t pitch0;   // bytes from one luma row to the next
    std::int32_t pitch1;   // bytes from one chroma row to the next; equal to pitch0
    std::int32_t pitch2;   // always 0
    std::uint32_t width;   // visible width in pixels
    std::uint32_t height;  // visible height in rows; chroma has height / 2 rows
    std::uint32_t unused;  // never written
    void* owner;           // the referenced output buffer, opaque to the host
    OutputBufferAddRef addRef;
    OutputBufferRelease release;
};

// Values Decode writes through its outputKind argument.
enum OutputKind : std::int32_t {
    // No picture this call; the picture fields of the frame are untouched.
    OUTPUT_KIND_NONE = 0,
    // The planes point into the decoder's locked surface: valid until the
    // next Decode call or Destroy. Read them, never write them.
    OUTPUT_KIND_SURFACE = 1,
    // The planes point into a pooled copy: valid until the next copied
    // picture replaces it, or for as long as the host holds a reference
    // taken with GetOutputBuffer (also after Destroy).
    OUTPUT_KIND_BUFFER = 2,
};

// Results of the DecoderContext operations besides a byte count and 0.
enum DecoderResult : std::int32_t {
    DECODE_FAILED = -1,
    RESERVED_RESULT = static_cast<std::int32_t>(0x80000004u),
    OUTPUT_BUFFER_BAD_SELECTOR = static_cast<std::int32_t>(0x80000005u),
    OUTPUT_BUFFER_NONE = -1,
};

// The decoder object. Its four operations keep this order: the host's calls
// go through the table of virtual functions. There is no public destructor:
// an object ends only through Destroy.
class DecoderContext {
public:
    // Decodes one piece of input and hands back at most one picture.
    //
    // Returns input->length on success: every byte is then either consumed
    // or kept for the next call, whether or not a picture came out. Returns
    // -1 on failure, and on null frame, outputKind or input, a null data with
    // a non-zero length, or a length above 0x7FFFFFFF (nothing changes then).
    //
    // Whether a call kept its bytes shows in *outputKind. A call that fails
    // and leaves it unwritten kept none of them: send them again with the
    // next piece (a header split over pieces is found once one call carries
    // all of it). That happens only while no decoder runs and nothing is
    // held: before the first stream's header has been found, and after a
    // stream was drained to its end. A call that writes *outputKind took
    // every byte, consumed or kept exactly once: never send those again,
    // also when it returns -1. A call that fails (-1 with *outputKind
    // written) because the decoder refused the data drops what it refused,
    // up to the next sequence header at or after the point where decoding
    // stopped, and starts again there. The pictures the decoder had already
    // decoded (held for reordering) come out first, one per call, in the
    // calls after the failure, also when bytes were dropped: a damaged
    // stream shows a gap, not a loss of what was decoded. None come when
    // the failure was a wait for the device that timed out or a lost device.
    //
    // The library holds at most 4 MiB of input between calls (queued
    // pieces, a header still arriving, saved parameter sets). A call that
    // would make it hold more drops the oldest bytes up to the next sequence
    // header and fails (-1); bytes of the call that do not fit even then are
    // not taken. Send pieces well below that size. A call that runs out of
    // memory fails too: with *outputKind unwritten it kept nothing, as
    // above; otherwise what was queued before it stays, and its own bytes
    // may be lost.
    //
    // A stream the hardware cannot decode (its runtime refuses the complete
    // header: 10-bit or 4:2:2 data, a picture size beyond the hardware):
    // the call fails as an incomplete header does, and the same header sent
    // again fails at once, without a new start, until bytes arrive that
    // begin differently; after start-up the refused stream's bytes are
    // dropped to its next sequence header. A host that gets -1 for every
    // piece of a stream should give that stream up. A start that failed
    // for want of memory or for the device is tried again after 1, 2, 4 ...
    // further calls. Each refused header is reported once on the debugger
    // output and the standard error stream.
    //
    // A picture the runtime gave whose hand-out fails (its surface cannot
    // be locked, or no block is left for the copy): the call fails (-1,
    // *outputKind 0), every byte is kept, and the next call hands that
    // picture out before it decodes anything (it fails again, and the
    // picture is given up, only if the second hand-out fails too).
    //
    // Each call yields at most one picture, and bytes of a large piece wait
    // inside. To flush, end the stream with the codec's end-of-sequence or
    // end-of-stream NAL unit (H.264 type 10 or 11, HEVC type 36 or 37; the
    // marker may come in any piece, also split over pieces), then call Decode
    // with length 0 until no picture comes out: every picture of the stream
    // is delivered, also those held for reordering. Without a marker the last
    // pictures stay inside. A marker with nothing before it to end (a second
    // marker, or one sent to a new object) is taken and does nothing. Bytes
    // after a marker start a new stream, decoded as from a first call; when
    // it starts at a random-access picture without parameter sets, the
    // latest ones of each id sent before it are put in front of it. A new
    // sequence that needs larger or more surfaces (a resolution change in
    // the data) needs no marker: the old pictures come out first, then the
    // new ones.
    //
    // In zero-copy mode (GetOrvane_QuickSync, GetOrvane_QuickSync_HEVC) a
    // picture is OUTPUT_KIND_SURFACE; in copy-out mode (GetOrvane_QuickSync1)
    // it is OUTPUT_KIND_BUFFER.
    virtual std::int32_t Decode(OutputFrame* frame, std::int32_t* outputKind,
                                const InputData* input) = 0;

    // Reads no argument, changes nothing, returns RESERVED_RESULT.
    virtual std::int32_t Reserved() = 0;

    // Ends the object and frees it; do not use it afterwards. Buffers the
    // host still references stay valid until their last release.
    virtual void Destroy() = 0;

    // Gives the host its own reference to the latest copy-out picture:
    // writes owner, addRef and release into frame and returns 0. The host
    // calls release(owner) once for it, from any thread. Returns
    // OUTPUT_BUFFER_BAD_SELECTOR for a selector below 2 and OUTPUT_BUFFER_NONE
    // (-1) when no copied picture exists (zero-copy mode, or none yet); it
    // writes nothing then.
    virtual std::int32_t GetOutputBuffer(OutputFrame* frame, std::int32_t selector) = 0;

protected:
    ~DecoderContext() {}
};

// The factories: no arguments; a decoder object bound to a hardware decoding
// session, or null (Windows older than 6.0, no Intel adapter usable, no
// hardware implementation of the codec).
typedef DecoderContext* (*DecoderContextFactory)(void);

#define ORVANE_QUICKSYNC_FACTORY_AVC "GetOrvane_QuickSync"            // H.264, zero-copy
#define ORVANE_QUICKSYNC_FACTORY_AVC_COPY "GetOrvane_QuickSync1"      // H.264, copy-out
#define ORVANE_QUICKSYNC_FACTORY_HEVC "GetOrvane_QuickSync_HEVC"      // HEVC, zero-copy

extern "C" {
ORVANE_QUICKSYNC_API DecoderContext* GetOrvane_QuickSync(void);
ORVANE_QUICKSYNC_API DecoderContext* GetOrvane_QuickSync1(void);
ORVANE_QUICKSYNC_API DecoderContext* GetOrvane_QuickSync_HEVC(void);
}

// The binary layout the library and its hosts share.
static_assert(sizeof(void*) == 8, "the host interface is 64-bit only");
static_assert(offsetof(InputData, data) == 0, "InputData.data");
static_assert(offsetof(InputData, length) == 8, "InputData.length");
static_assert(sizeof(InputData) == 16, "InputData size");
static_assert(offsetof(OutputFrame, plane0) == 0, "OutputFrame.plane0");
static_assert(offsetof(OutputFrame, plane1) == 8, "OutputFrame.plane1");
static_assert(offsetof(OutputFrame, plane2) == 16, "OutputFrame.plane2");
static_assert(offsetof(OutputFrame, pitch0) == 24, "OutputFrame.pitch0");
static_assert(offsetof(OutputFrame, pitch1) == 28, "OutputFrame.pitch1");
static_assert(offsetof(OutputFrame, pitch2) == 32, "OutputFrame.pitch2");
static_assert(offsetof(OutputFrame, width) == 36, "OutputFrame.width");
static_assert(offsetof(OutputFrame, height) == 40, "OutputFrame.height");
static_assert(offsetof(OutputFrame, unused) == 44, "OutputFrame.unused");
static_assert(offsetof(OutputFrame, owner) == 48, "OutputFrame.owner");
static_assert(offsetof(OutputFrame, addRef) == 56, "OutputFrame.addRef");
static_assert(offsetof(OutputFrame, release) == 64, "OutputFrame.release");
static_assert(sizeof(OutputFrame) == 72, "OutputFrame size");
static_assert(sizeof(OutputKind) == 4, "outputKind is a 32-bit integer");
static_assert(sizeof(DecoderContext) == sizeof(void*), "DecoderContext holds only its table pointer");

#endif

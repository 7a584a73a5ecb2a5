// NAL-unit facts the decode operation needs from the input it admits: where
// a stream ends in band (the codec's end-of-sequence and end-of-stream
// units), where a decoder can start again (a sequence header), and the
// parameter sets sent, for a stream that goes on after an end marker without
// repeating them.
//
// NalScanner sees every admitted byte once, in stream order, whatever the
// chunking; it is state of one decoder object, used on the host's thread.
#pragma once

#include <mfxdefs.h>

#include <cstddef>
#include <vector>

// Where a NAL unit of the given type may start decoding, or is a picture.
bool IsSequenceHeaderNal(bool hevc, unsigned type);
bool IsPictureNal(bool hevc, unsigned type);
unsigned NalType(bool hevc, mfxU8 header);

// Offset of the first start code (its 00 00 01) at or after `from` whose NAL
// unit is a sequence header, or `length` when there is none.
std::size_t FindSequenceHeader(bool hevc, const mfxU8* data, std::size_t length, std::size_t from);

// Whether the first sequence header or picture unit of the bytes is a
// random-access picture (H.264 IDR, HEVC IRAP): a stream that starts there
// without parameter sets of its own needs the last ones put in front. Any
// other picture is no place to start, and gets none.
bool StartsWithoutParameterSets(bool hevc, const mfxU8* data, std::size_t length);
// Where that picture's NAL unit begins (its header byte, after the start
// code), or `length` when the bytes do not start that way.
std::size_t StartingPicture(bool hevc, const mfxU8* data, std::size_t length);

class NalScanner {
public:
    explicit NalScanner(bool hevc);

    // An end-of-stream unit found by one Scan, in offsets of its bytes:
    // its start code begins at `start` (negative when the start code began
    // in earlier bytes) and the unit ends at `end`. A `continuation` is only
    // the rest of a unit's header that the previous Scan could not see: its
    // bytes [start, end) are dropped and no stream ends there.
    struct Marker {
        std::ptrdiff_t start;
        std::size_t end;
        bool continuation;
        // Parameter sets that ended before this marker in the same Scan,
        // so that a caller knows which stream sent them.
        std::size_t parameterSetsBefore;
    };

    // Scans bytes that follow every byte scanned before, appending the end
    // markers among them and, when `parameterSets` is given, every parameter
    // set that ends among them, each behind a four-byte start code (sets
    // larger than any real one, and those past the 1024th or past 256 KiB
    // of one Scan, are left out). Allocates only for a marker or
    // a parameter set.
    void Scan(const mfxU8* data, std::size_t length, std::vector<Marker>* markers,
              std::vector<std::vector<mfxU8>>* parameterSets = nullptr);

    // The scan state, to go back to when bytes scanned since must count as
    // never admitted. Copies the unit being collected only when there is one.
    struct Mark {
        unsigned trailingZeros;
        bool headerNext;
        std::size_t skipNext;
        bool collecting;
        std::vector<mfxU8> unit;
    };
    Mark Save() const { return Mark{trailingZeros_, headerNext_, skipNext_, collecting_, unit_}; }
    void Restore(Mark&& mark);

private:
    void StartUnit(const mfxU8* data, std::size_t length, std::size_t header, std::ptrdiff_t start,
                   std::vector<Marker>* markers);
    void EndCollectedUnit(const mfxU8* data, std::ptrdiff_t end);

    std::vector<std::vector<mfxU8>>* sets_ = nullptr;  // of the running Scan
    std::size_t setsBytes_ = 0;                         // collected by the running Scan

    bool hevc_;
    unsigned trailingZeros_ = 0;  // of the bytes scanned so far, at most 2
    bool headerNext_ = false;     // the last bytes were a start code
    std::size_t skipNext_ = 0;    // header bytes of a marker still to come
    bool collecting_ = false;     // inside a parameter set
    std::size_t collectFrom_ = 0; // offset in the current Scan's bytes
    std::vector<mfxU8> unit_;     // the parameter set being collected
};

// What the decode operation reads from a parameter set's or a slice's first
// bytes (a NAL unit without its start code, emulation prevention bytes
// included). Each parse gives false when the bytes are too short or do not
// hold a valid value.
namespace nal {
enum class SetKind { Vps, Sps, SpsExtension, Pps, None };
// The kind of parameter set of a NAL unit, or None.
SetKind ParameterSetKind(bool hevc, unsigned type);
// A parameter set's own id and the id of the set it refers to (a PPS's SPS,
// an HEVC SPS's VPS; 0 where there is none).
bool ParameterSetIds(bool hevc, const mfxU8* nal, std::size_t length, unsigned* id, unsigned* refers);
// The PPS id of a slice.
bool SlicePpsId(bool hevc, const mfxU8* nal, std::size_t length, unsigned* pps);
}  // namespace nal

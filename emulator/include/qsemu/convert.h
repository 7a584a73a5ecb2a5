// The emulated runtime's one conversion of a decoded picture: from
// libavcodec's planes straight into a surface's NV12 (8-bit) or P010 (high
// bits of 16-bit samples) layout, luma rows then interleaved chroma rows at
// one pitch. Exported for its tests; the plug-in never includes this header.
#pragma once

#include <cstddef>
#include <cstdint>

struct AVFrame;

namespace qsemu {

// What a frame becomes: even width and height (an odd last column or row is
// dropped, as 4:2:0 surfaces cannot hold it), bytes per luma row.
struct PictureLayout {
    unsigned width = 0;
    unsigned height = 0;
    unsigned bytesPerSample = 1;  // 2: P010
    unsigned rowBytes = 0;
    bool grey = false;  // no chroma planes: written as mid-grey
};

// False for formats the runtime does not output: RGB, big-endian, deeper than
// 16 bits, semi-planar, and chroma other than 4:2:0 or none.
bool LayoutOf(const AVFrame* frame, PictureLayout* layout);

// Destination planes. `rowBytes` and `rows` bound what is written: luma rows
// [0, rows) and chroma rows [0, rows / 2), at most rowBytes bytes of whole
// samples each; nothing else of the planes is touched.
struct PlaneTarget {
    std::uint8_t* y = nullptr;
    std::uint8_t* uv = nullptr;
    std::size_t pitch = 0;
    unsigned rowBytes = 0;
    unsigned rows = 0;
};

// One pass, no allocation. False (and nothing written) when LayoutOf refuses
// the frame or a plane pointer is null.
bool ConvertPicture(const AVFrame* frame, const PlaneTarget& target);

}  // namespace qsemu

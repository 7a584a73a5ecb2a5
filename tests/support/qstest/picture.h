// NV12 pictures as FFmpeg's rawvideo nv12 lays them out: the visible rows
// packed, luma then interleaved chroma.
#pragma once

#include <orvane_quicksync_host.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qstest {

// MD5, lower-case hex, of the visible picture whose planes start at `y` and
// `uv` with the given row pitches: `height` rows of `width` luma bytes, then
// height / 2 rows of the chroma pairs covering `width` (rounded up to even),
// as `ffmpeg -f framemd5 -pix_fmt nv12` sums them. A 4:2:0 stream's visible
// size is even, so the host contract's height / 2 chroma rows are all of it.
std::string Nv12Md5(const std::uint8_t* y, std::ptrdiff_t yPitch, const std::uint8_t* uv, std::ptrdiff_t uvPitch,
                    std::uint32_t width, std::uint32_t height);
// The same of a picture the plug-in handed to the host.
std::string PictureMd5(const OutputFrame& frame);

// The visible picture of a frame, its rows packed in the same layout.
std::vector<std::uint8_t> VisiblePicture(const OutputFrame& frame);

}  // namespace qstest

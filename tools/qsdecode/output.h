// What qsdecode does with each picture: its MD5 line and the output file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

struct AVMD5;

namespace qsdecode {

// One NV12 picture as the plug-in hands it out; valid only until the next
// Decode call, so everything here reads it at once.
struct Nv12View {
    const std::uint8_t* y;
    const std::uint8_t* uv;
    std::int32_t pitch;
    std::uint32_t width;
    std::uint32_t height;
};

// The visible picture packed as FFmpeg's rawvideo nv12 (rows without
// padding): Y rows of width bytes, then height / 2 UV rows of width bytes
// rounded up to a whole pair.
std::vector<std::uint8_t> PackNv12(const Nv12View& picture);

// How raw pictures are laid out: FFmpeg's rawvideo nv12 or yuv420p (I420:
// the Y plane, then U, then V, each chroma plane of (width + 1) / 2 columns).
enum class Layout { Nv12, Yuv420p };

// A packed NV12 picture in the layout (a copy for Yuv420p).
std::vector<std::uint8_t> InLayout(const std::vector<std::uint8_t>& packed, std::uint32_t width,
                                   std::uint32_t height, Layout layout);

// The line `ffmpeg -f framemd5` writes for picture number `index` of these
// bytes, so that the two outputs compare line by line.
std::string FrameMd5Line(std::uint64_t index, const std::vector<std::uint8_t>& bytes);

// The `#` lines `ffmpeg -f framemd5` writes before the first picture: the
// time base is one picture at the frame rate; a sample aspect ratio of 0:0
// is written as FFmpeg writes an unknown one.
struct FrameMd5Header {
    std::int32_t rateNum = 25;
    std::int32_t rateDen = 1;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t sarNum = 0;
    std::int32_t sarDen = 0;
};
std::string FrameMd5HeaderLines(const FrameMd5Header& header);

// Raw frames one after the other, YUV4MPEG2, one MD5 over all raw frames
// (`ffmpeg -f md5`: the line MD5=...).
enum class FileFormat { Raw, Y4m, Md5 };

// The stream properties a Y4M header carries.
struct Y4mParams {
    std::int32_t rateNum = 25;  // 25:1 when neither the container nor the stream says
    std::int32_t rateDen = 1;
    std::int32_t sarNum = 0;    // 0:0 = unknown, as Y4M writes it
    std::int32_t sarDen = 0;
    std::string chroma = "420mpeg2";  // H.264/HEVC siting unless the stream says otherwise
    char interlace = 'p';             // t, b or p, as FFmpeg writes the stream's field order
};

// Writes the pictures to a file (or standard output for "-"): raw frames in
// the layout, YUV4MPEG2 (always planar), or the MD5 of the raw frames.
class PictureWriter {
public:
    // Throws std::runtime_error with a one-line message when the file cannot
    // be opened. An existing file is replaced.
    PictureWriter(const std::string& path, FileFormat format, Layout layout = Layout::Nv12);
    ~PictureWriter();
    PictureWriter(const PictureWriter&) = delete;
    PictureWriter& operator=(const PictureWriter&) = delete;

    // Before the first picture: what the Y4M header says besides the size.
    void SetY4m(const Y4mParams& params) { y4m_ = params; }
    // A packed NV12 picture. Throws std::runtime_error on a write error or
    // when a Y4M stream changes size.
    void Write(const std::vector<std::uint8_t>& packed, std::uint32_t width, std::uint32_t height);
    void Close();

private:
    std::string path_;
    FileFormat format_;
    Layout layout_;
    std::FILE* file_ = nullptr;
    ::AVMD5* md5_ = nullptr;
    bool ownsFile_ = false;
    bool headerWritten_ = false;
    Y4mParams y4m_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
};

}  // namespace qsdecode

// What qsdecode does with each picture: its MD5 line and the output file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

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

// The line `ffmpeg -f framemd5 -pix_fmt nv12` writes for picture number
// `index` of this size, so that the two outputs compare line by line.
std::string FrameMd5Line(std::uint64_t index, const std::vector<std::uint8_t>& packed);

enum class FileFormat { Nv12, Y4m };

// The stream properties a Y4M header carries.
struct Y4mParams {
    std::int32_t rateNum = 25;  // 25:1 when neither the container nor the stream says
    std::int32_t rateDen = 1;
    std::int32_t sarNum = 0;    // 0:0 = unknown, as Y4M writes it
    std::int32_t sarDen = 0;
    std::string chroma = "420mpeg2";  // H.264/HEVC siting unless the stream says otherwise
};

// Writes the pictures to a file (or standard output for "-"): raw NV12
// frames one after the other, or YUV4MPEG2 (planar 4:2:0, the chroma pairs
// taken apart).
class PictureWriter {
public:
    // Throws std::runtime_error with a one-line message when the file cannot be opened.
    PictureWriter(const std::string& path, FileFormat format);
    ~PictureWriter();
    PictureWriter(const PictureWriter&) = delete;
    PictureWriter& operator=(const PictureWriter&) = delete;

    // Before the first picture: what the Y4M header says besides the size.
    void SetY4m(const Y4mParams& params) { y4m_ = params; }
    // Throws std::runtime_error on a write error or when a Y4M stream changes size.
    void Write(const std::vector<std::uint8_t>& packed, std::uint32_t width, std::uint32_t height);
    void Close();

private:
    std::string path_;
    FileFormat format_;
    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    bool headerWritten_ = false;
    Y4mParams y4m_;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::vector<std::uint8_t> planar_;
};

}  // namespace qsdecode

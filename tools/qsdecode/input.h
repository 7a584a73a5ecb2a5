// Where qsdecode's compressed data comes from: a file or standard input,
// read in blocks as decoding goes (never whole), holding either a raw Annex B
// elementary stream or a container that libavformat reads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host.h"

namespace qsdecode {

// What the input says about its video, for the Y4M header. Zero or empty
// fields are unknown.
struct StreamInfo {
    Codec codec = Codec::Avc;
    std::string container;         // libavformat's name of the container; empty for raw streams
    std::string containerName;     // the one of its names to show, e.g. "mp4" of "mov,mp4,m4a,..."
    std::int32_t rateNum = 0;      // frame rate from the container or the stream's timing
    std::int32_t rateDen = 0;
    std::int32_t sarNum = 0;       // sample aspect ratio
    std::int32_t sarDen = 0;
    // Y4M chroma tag of a 4:2:0 stream ("420mpeg2", "420jpeg", "420paldv")
    std::string chromaTag = "420mpeg2";
    // From libavcodec's decode of the first picture, as FFmpeg reports them:
    bool known = false;            // the fields below are set
    std::uint32_t width = 0;       // visible size
    std::uint32_t height = 0;
    std::string profile;           // e.g. "High", "Main"
    char interlace = 'p';          // Y4M field order of the first picture as FFmpeg writes it: t, b or p
    // Pictures in the input so far, as libavcodec's parser (raw streams) or
    // the container (one access unit each) counts them; fields count half.
    double pictures = 0;
};

// One line of what is known about the stream, like FFmpeg's stream line:
// "H.264 (High), 640x360, SAR 1:1, 25 fps, progressive".
std::string Describe(const StreamInfo& info);

class Input {
public:
    // Opens `path` ("-": standard input) and tells raw streams from containers
    // by their content. `codec` is the one the user asked for: used when the
    // content does not say, refused (HostError with both names) when it says
    // otherwise. Throws HostError naming the file and the reason.
    static std::unique_ptr<Input> Open(const std::string& path, std::optional<Codec> codec);
    virtual ~Input() = default;

    // The next piece of Annex B data: for a raw stream a block of the file as
    // it arrives, for a container one access unit. False at the end of input.
    // Throws HostError when the input cannot be read or its stream
    // parameters are ones the plug-in cannot decode.
    virtual bool Next(std::vector<std::uint8_t>& piece) = 0;
    // Called at the end of input, before the decoder is told so: throws the
    // unsupported-stream error that a short input did not reach yet.
    virtual void Finish() {}

    // Each piece is one access unit (containers); raw blocks are cut anew.
    virtual bool AccessUnits() const = 0;
    virtual const StreamInfo& Info() const = 0;

    // Bytes of the input read so far, for the progress line.
    virtual std::uint64_t BytesRead() const { return bytesRead_; }
    // Size of the input file; 0 when unknown (pipes).
    std::uint64_t Size() const { return size_; }
    const std::string& Name() const { return name_; }
    // Device and inode of the file read, to refuse it as the output.
    dev_t Device() const { return device_; }
    ino_t Inode() const { return inode_; }

protected:
    std::uint64_t bytesRead_ = 0;
    std::uint64_t size_ = 0;
    std::string name_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// The end-of-stream NAL unit of the codec, appended after the last input byte
// so that the decoder delivers the pictures it still holds.
std::vector<std::uint8_t> EndOfStreamNal(Codec codec);

}  // namespace qsdecode

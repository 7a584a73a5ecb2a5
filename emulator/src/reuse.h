// What a session reuses from picture to picture, so that the steady state of
// decoding allocates nothing of its own: the AVFrame records that libavcodec
// fills (their pixel buffers come from libavcodec's own pools) and the packet
// buffers that carry access units into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

struct AVBufferPool;
struct AVFrame;
struct AVPacket;

namespace qsemu::detail {

// Frames are taken on the application's thread and given back on whichever
// thread wrote their picture.
class FrameRecycler {
public:
    FrameRecycler() = default;
    ~FrameRecycler();
    FrameRecycler(const FrameRecycler&) = delete;
    FrameRecycler& operator=(const FrameRecycler&) = delete;
    AVFrame* Take();            // an empty frame, or null when out of memory
    void Give(AVFrame** frame);  // unreferences it and keeps the record; sets *frame to null

private:
    std::mutex mutex_;
    std::vector<AVFrame*> spare_;
};

// Reference-counted packet buffers from a pool that grows with the largest
// access unit: libavcodec keeps a reference instead of copying the data, and
// the buffer returns to the pool when it lets go.
class PacketBuffers {
public:
    PacketBuffers() = default;
    ~PacketBuffers();
    PacketBuffers(const PacketBuffers&) = delete;
    PacketBuffers& operator=(const PacketBuffers&) = delete;
    // The packet carries a copy of [data, data + size) and zeroed padding.
    // False when out of memory. The packet must hold no data.
    bool Fill(AVPacket* packet, const std::uint8_t* data, std::size_t size);

private:
    AVBufferPool* pool_ = nullptr;
    std::size_t capacity_ = 0;  // data bytes each buffer of the pool takes
};

}  // namespace qsemu::detail

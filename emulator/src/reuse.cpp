/*
 * Keeps decoding memory in circulation: emptied AVFrame records go onto a locked stack for the
 * next taker, while packet bytes are copied into pooled buffers, the pool being replaced when an
 * access unit outgrows it.
 */
#include "reuse.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
}

#include <climits>
#include <cstring>

namespace qsemu::detail {

namespace {
// More spare records than pictures in flight are never needed.
constexpr std::size_t kMaxSpareFrames = 64;
}  // namespace

FrameRecycler::~FrameRecycler() {
    for (AVFrame* f : spare_) av_frame_free(&f);
}

AVFrame* FrameRecycler::Take() {
    {
        std::lock_guard lock(mutex_);
        if (!spare_.empty()) {
            AVFrame* f = spare_.back();
            spare_.pop_back();
            return f;
        }
    }
    return av_frame_alloc();
}

void FrameRecycler::Give(AVFrame** frame) {
    if (!*frame) return;
    // Take hands records out as they are, so each is emptied before it is stored, and outside the
    // mutex.
    av_frame_unref(*frame);
    {
        std::lock_guard lock(mutex_);
        if (spare_.size() < kMaxSpareFrames) {
            spare_.push_back(*frame);
            *frame = nullptr;
            return;
        }
    }
    av_frame_free(frame);
}

PacketBuffers::~PacketBuffers() { av_buffer_pool_uninit(&pool_); }

bool PacketBuffers::Fill(AVPacket* packet, const std::uint8_t* data, std::size_t size) {
    if (size > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return false;
    if (size > capacity_ || !pool_) {
        // Buffers still out keep the old pool alive until they come back.
        av_buffer_pool_uninit(&pool_);
        // The extra quarter spares a new pool for each slightly larger unit: 100000 bytes give
        // 125000, while 20000 give 25000, raised to 65536.
        std::size_t grown = size + size / 4;
        if (grown < 64 * 1024) grown = 64 * 1024;
        if (grown > static_cast<std::size_t>(INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) grown = size;
        pool_ = av_buffer_pool_init(grown + AV_INPUT_BUFFER_PADDING_SIZE, nullptr);
        capacity_ = pool_ ? grown : 0;
        if (!pool_) return false;
    }
    AVBufferRef* buffer = av_buffer_pool_get(pool_);
    if (!buffer) return false;
    std::memcpy(buffer->data, data, size);
    // A reused buffer may still hold an earlier unit's bytes here, so each fill clears the
    // padding.
    std::memset(buffer->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // The packet owns this reference from here on; av_packet_unref gives it up.
    packet->buf = buffer;
    packet->data = buffer->data;
    packet->size = static_cast<int>(size);
    return true;
}

}  // namespace qsemu::detail

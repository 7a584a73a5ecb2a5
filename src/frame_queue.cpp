#include "frame_queue.h"

#include <cassert>

#include "platform.h"

#include <boost/lockfree/queue.hpp>
#include <boost/make_shared.hpp>

#include <new>
#include <utility>

namespace Qelvo::SDK::Utility {

template <class T>
struct FrameQueue<T>::Impl {
    // No nodes in reserve: the queue grows with the number of buffers in
    // circulation and keeps its nodes for reuse, so the steady state does not
    // allocate.
    Impl() : freeBuffers(0) {}

    // Runs on whichever thread drops the last reference; nobody else can reach
    // the pool then, and no buffer is out.
    ~Impl() {
        T* buffer = nullptr;
        while (freeBuffers.pop(buffer)) delete buffer;
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    boost::lockfree::queue<T*> freeBuffers;
};

template <class T>
FrameQueue<T>::FrameQueue() noexcept {
    try {
        impl = boost::make_shared<Impl>();
    } catch (...) {
        // Left empty: valid() reports it and GetFrame hands out nothing.
    }
}

template <class T>
FrameQueue<T>::~FrameQueue() = default;

template <class T>
T* FrameQueue<T>::GetFrame() noexcept {
    if (!impl) return nullptr;
    T* buffer = nullptr;
    if (!impl->freeBuffers.pop(buffer)) {
        buffer = new (std::nothrow) T();
        if (!buffer) return nullptr;
    }
    // This thread is the buffer's only owner between the pop and the handing out.
    buffer->pool = impl;
    buffer->refCount.fetch_add(1);
    return buffer;
}

template class FrameQueue<CQsAlignedBuffer>;

static_assert(sizeof(std::size_t) == sizeof(std::uint64_t), "block sizes are 64-bit");

}  // namespace Qelvo::SDK::Utility

CQsAlignedBuffer::~CQsAlignedBuffer() {
    _aligned_free(data_);
}

void CQsAlignedBuffer::AddRef() noexcept {
    refCount.fetch_add(1);
}

void CQsAlignedBuffer::Release() noexcept {
    const std::int32_t before = refCount.fetch_sub(1);
    // A release with no reference left is the host's error (the host header
    // says so); debug builds stop here.
    assert(before >= 1);
    if (before != 1) return;
    // Empty the field before the push: once queued, another thread may take the
    // buffer and set its pool.
    boost::shared_ptr<Pool::Impl> owner = std::move(pool);
    bool queued = false;
    try {
        queued = owner->freeBuffers.push(this);
    } catch (...) {
        // No node for the queue; freeing the buffer is the only way to keep
        // the release from failing.
    }
    if (!queued) delete this;
    // The last reference to the pool may go here, and with it this buffer.
}

bool CQsAlignedBuffer::EnsureCapacity(std::uint64_t size) noexcept {
    if (capacity_ >= size) return true;
    void* block = _aligned_malloc(static_cast<std::size_t>(size), 64);
    if (!block) return false;
    std::uint8_t* old = data_;
    data_ = static_cast<std::uint8_t*>(block);
    capacity_ = size;
    _aligned_free(old);
    return true;
}

std::int32_t AddRefBuffer(void* owner) noexcept {
    if (!owner) return 0;
    return static_cast<CQsAlignedBuffer*>(owner)->refCount.fetch_add(1);
}

void ReleaseBuffer(void* owner) noexcept {
    if (owner) static_cast<CQsAlignedBuffer*>(owner)->Release();
}

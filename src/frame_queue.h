// The output frame pool: reference-counted, 64-byte-aligned buffers of
// process memory that the host may keep, and release from any thread, for as
// long as it likes, also after the decoder object is gone.
//
// Lifetime. The pool's Impl is shared by the FrameQueue and by every buffer
// that is out (count 1 or more); it lives until the last of them lets go, and
// whoever drops that last reference destroys it on its own thread, together
// with every free buffer. A free buffer (count 0) sits in the Impl's lock-free
// queue with an empty `pool`, so the queue never keeps its own pool alive.
// Buffers are freed only with the pool, with one exception: when returning a
// buffer to the queue cannot allocate a queue node, that buffer is freed on
// the spot instead (the host's release must not fail).
//
// Threads. GetFrame and EnsureCapacity run on the decoder's thread only.
// AddRef, Release, AddRefBuffer and ReleaseBuffer may run on any thread at
// any time, concurrently with each other and with GetFrame. No locks.
//
// Out of memory is reported, never thrown: a FrameQueue whose construction
// could not allocate its Impl is not valid() and hands out nothing; GetFrame
// returns null when it cannot make a buffer record; EnsureCapacity returns
// false when it cannot obtain the larger block. The decoder object turns each
// of these into a failed call (or, for the pool, a null factory result).
#pragma once

#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace Qelvo::SDK::Utility {

// A pool of T, where T has `refCount` (atomic) and `pool` (a shared_ptr to
// this Impl) fields that it lets the queue reach, starts empty when
// default-constructed, and frees its data block in its destructor. Never
// copied.
template <class T>
class FrameQueue {
public:
    struct Impl;

    // Never throws; check valid() before use.
    FrameQueue() noexcept;
    ~FrameQueue();
    FrameQueue(const FrameQueue&) = delete;
    FrameQueue& operator=(const FrameQueue&) = delete;

    // False when the pool could not be allocated.
    bool valid() const noexcept { return static_cast<bool>(impl); }

    // The oldest free buffer, or a new one, with count 1 that belongs to the
    // caller. Null when the pool is not valid or a new buffer record could
    // not be allocated; the pool is unchanged then.
    T* GetFrame() noexcept;

private:
    boost::shared_ptr<Impl> impl;
};

}  // namespace Qelvo::SDK::Utility

// One output picture's block, made by its pool and shared by whoever holds a
// reference (the decoder object, the host) on any thread; the last release
// gives it back (see Lifetime above). Tests look inside through
// CQsAlignedBufferTestPeer.
class CQsAlignedBuffer {
public:
    using Pool = Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer>;

    CQsAlignedBuffer() noexcept = default;
    ~CQsAlignedBuffer();
    CQsAlignedBuffer(const CQsAlignedBuffer&) = delete;
    CQsAlignedBuffer& operator=(const CQsAlignedBuffer&) = delete;

    void AddRef() noexcept;
    // Drops one count; the holder of the last one returns the buffer to its
    // pool and must not touch it again. Releasing more often than referenced
    // only lowers the count in release builds; debug builds assert.
    void Release() noexcept;
    // Makes data() hold at least `size` bytes. A larger size replaces the block
    // with one of exactly `size` bytes (contents not kept). False when that
    // block cannot be allocated; the buffer is unchanged then.
    bool EnsureCapacity(std::uint64_t size) noexcept;

    // Bytes at data(); 0 when there is no block.
    std::uint64_t capacity() const noexcept { return capacity_; }
    // 64-byte aligned; null while there is no block.
    std::uint8_t* data() const noexcept { return data_; }

private:
    friend class Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer>;
    friend std::int32_t AddRefBuffer(void* owner) noexcept;
    friend class CQsAlignedBufferTestPeer;

    std::uint64_t capacity_ = 0;
    std::uint8_t* data_ = nullptr;  // from _aligned_malloc, owned
    std::atomic<std::int32_t> refCount{0};
    boost::shared_ptr<Pool::Impl> pool;  // set while out, empty while free
};

// The buffer functions handed to the host with each reference (owner is a
// CQsAlignedBuffer*). AddRefBuffer returns the count from before the increment;
// a null owner is ignored (AddRefBuffer then returns 0).
std::int32_t AddRefBuffer(void* owner) noexcept;
void ReleaseBuffer(void* owner) noexcept;

extern template class Qelvo::SDK::Utility::FrameQueue<CQsAlignedBuffer>;

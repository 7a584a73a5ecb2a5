/*
 * Implements a few Windows calls on top of POSIX and the C++ library. Each one except
 * _aligned_free first passes through EnterCall, whose result only _aligned_malloc acts on.
 * g_liveAlignedBlocks rises once a block is obtained and falls on each non-null free.
 */
#include <winsim/control.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace winsim {
extern std::atomic<unsigned> g_windowsMajor;
extern std::atomic<unsigned> g_windowsMinor;
extern std::atomic<std::int64_t> g_liveAlignedBlocks;
namespace detail {
void AppendDebugLog(const char* text) noexcept;
}
}  // namespace winsim

// The major version is the low byte and the minor the next: 6.1 gives a low word of 0x0106.
DWORD WINAPI GetVersion(void) {
    winsim::detail::EnterCall("GetVersion", nullptr);
    // Windows 10 reports build 19045 in the high word; only the low word matters to callers.
    return (winsim::g_windowsMajor.load() & 0xFF) | ((winsim::g_windowsMinor.load() & 0xFF) << 8) |
           (DWORD{19045} << 16);
}

void WINAPI Sleep(DWORD dwMilliseconds) {
    winsim::detail::EnterCall("Sleep", nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

void WINAPI OutputDebugStringA(LPCSTR lpOutputString) {
    winsim::detail::EnterCall("OutputDebugStringA", nullptr);
    winsim::detail::AppendDebugLog(lpOutputString);
}

void* _aligned_malloc(std::size_t size, std::size_t alignment) {
    if (winsim::detail::EnterCall("_aligned_malloc", nullptr)) return nullptr;
    // Like the C runtime: the alignment must be a power of two.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    // posix_memalign refuses alignments below the pointer size, so 4 becomes 8 on a 64-bit host.
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* block = nullptr;
    // A size of 0 asks for one byte, so success yields a real block to free.
    if (posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) return nullptr;
    ++winsim::g_liveAlignedBlocks;
    return block;
}

void _aligned_free(void* memblock) {
    if (!memblock) return;
    --winsim::g_liveAlignedBlocks;
    std::free(memblock);
}

// Shared pieces of the plug-in's session, surface-pool, decode and queue
// tests: a clean simulated machine per test, and the plug-in's shared
// library loaded the way a host loads it.
#pragma once

#include <orvane_quicksync_host.h>

#include <qsemu/control.h>
#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace qstest {

// Every test starts on the default machine (Windows 10.0, one Intel adapter
// seen by both APIs, the emulated runtime's defaults) and must end with no
// live platform object and no open session.
class MachineTest : public testing::Test {
protected:
    void SetUp() override {
        winsim::Reset();
        qsemu::Reset();
        ASSERT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
        EXPECT_EQ(qsemu::LiveSessions(), 0);
        EXPECT_EQ(winsim::LiveAlignedBlocks(), 0);
        winsim::Reset();
        qsemu::Reset();
    }
};

// libOrvane_QuickSync.so, opened once for the process with dlopen. Its
// libmfx.so.1 is the emulator (first on the library path, and already
// loaded by this executable), its libwinsim.so the one the tests control.
struct PluginLibrary {
    void* handle = nullptr;
    DecoderContextFactory avc = nullptr;
    DecoderContextFactory avcCopy = nullptr;
    DecoderContextFactory hevc = nullptr;

    static PluginLibrary& Get() {
        static PluginLibrary library;
        return library;
    }

private:
    PluginLibrary() {
        handle = dlopen(QS_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            ADD_FAILURE() << "dlopen " << QS_PLUGIN_PATH << ": " << dlerror();
            return;
        }
        avc = reinterpret_cast<DecoderContextFactory>(dlsym(handle, ORVANE_QUICKSYNC_FACTORY_AVC));
        avcCopy = reinterpret_cast<DecoderContextFactory>(dlsym(handle, ORVANE_QUICKSYNC_FACTORY_AVC_COPY));
        hevc = reinterpret_cast<DecoderContextFactory>(dlsym(handle, ORVANE_QUICKSYNC_FACTORY_HEVC));
    }
    // Never closed: buffers a test still holds may point into it.
};

// The access units of an Annex B stream, as (offset, size): a new one
// starts at the first NAL unit after a slice that is not a slice continuing
// nothing (the test streams have one slice per picture).
inline std::vector<std::pair<std::size_t, std::size_t>> AccessUnits(const std::vector<std::uint8_t>& stream,
                                                                      bool hevc) {
    std::vector<std::size_t> nalStarts;  // offset of each start code
    for (std::size_t i = 0; i + 3 <= stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            nalStarts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<std::pair<std::size_t, std::size_t>> units;
    bool previousWasSlice = true;
    for (std::size_t start : nalStarts) {
        const std::size_t header = stream[start + 2] == 1 ? start + 3 : start + 4;
        const unsigned type = hevc ? (stream[header] >> 1) & 0x3F : stream[header] & 0x1F;
        const bool slice = hevc ? type < 32 : (type == 1 || type == 5);
        if (previousWasSlice) {
            if (!units.empty()) {
                units.back().second = start - units.back().first;
            }
            units.emplace_back(start, 0);
        }
        previousWasSlice = slice;
    }
    if (!units.empty()) {
        units.back().second = stream.size() - units.back().first;
    }
    return units;
}

// The visible NV12 picture of a frame, rows packed.
inline std::vector<std::uint8_t> VisiblePicture(const OutputFrame& frame) {
    std::vector<std::uint8_t> picture;
    for (std::uint32_t row = 0; row < frame.height; ++row) {
        const std::uint8_t* p = frame.plane0 + static_cast<std::ptrdiff_t>(row) * frame.pitch0;
        picture.insert(picture.end(), p, p + frame.width);
    }
    for (std::uint32_t row = 0; row < frame.height / 2; ++row) {
        const std::uint8_t* p = frame.plane1 + static_cast<std::ptrdiff_t>(row) * frame.pitch1;
        picture.insert(picture.end(), p, p + frame.width);
    }
    return picture;
}

}  // namespace qstest

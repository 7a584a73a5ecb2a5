// Shared pieces of the plug-in's session, surface-pool, decode and queue
// tests: a clean simulated machine per test, and the plug-in's shared
// library loaded the way a host loads it.
#pragma once

#include <orvane_quicksync_host.h>

#include <qsemu/control.h>
#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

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

}  // namespace qstest

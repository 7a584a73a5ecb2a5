// Shared pieces of the plug-in's session, surface-pool, decode and queue
// tests: the plug-in's shared library loaded the way a host loads it, with
// the machine fixture, the access units and the pictures of the support
// library.
#pragma once

#include <orvane_quicksync_host.h>

#include "qstest/machine_test.h"
#include "qstest/picture.h"
#include "qstest/plugin.h"
#include "qstest/units.h"

#include <gtest/gtest.h>

#include <string>

namespace qstest {

// libOrvane_QuickSync.so, opened once for the process and never closed
// (buffers a test still holds may point into it). Its libmfx.so.1 is the
// emulator (first on the library path, and already loaded by this
// executable), its libwinsim.so the one the tests control.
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
        std::string error;
        handle = OpenPlugin(QS_PLUGIN_PATH, &error);
        if (!handle) {
            ADD_FAILURE() << "dlopen " << QS_PLUGIN_PATH << ": " << error;
            return;
        }
        avc = PluginFactory(handle, ORVANE_QUICKSYNC_FACTORY_AVC);
        avcCopy = PluginFactory(handle, ORVANE_QUICKSYNC_FACTORY_AVC_COPY);
        hevc = PluginFactory(handle, ORVANE_QUICKSYNC_FACTORY_HEVC);
    }
};

}  // namespace qstest

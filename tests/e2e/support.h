// Shared by the end-to-end tests: the test streams with FFmpeg's reference
// decode and the plug-in loaded the way a host loads it; files and picture
// checksums come from the support library.
#pragma once

#include <orvane_quicksync_host.h>

#include "qstest/bytes.h"
#include "qstest/picture.h"

#include <gtest/gtest.h>
#include <winsim/d3d_control.h>

#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// A stream made by tests/streams/make-streams.sh, with what FFmpeg decoded from it.
struct Reference {
    std::string name;
    std::string path;  // the elementary stream
    bool hevc = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t dpb = 0;              // DPB size from the sequence parameter set
    std::vector<std::string> md5s;     // per picture, in display order
};
// Fails the calling test (and returns an empty Reference) when the files are missing.
Reference LoadReference(const std::string& name);

// The plug-in's shared library, opened once with dlopen and never closed
// (buffers and worker threads may outlive the decoder objects). Null, with
// the reason in *error, when it cannot be loaded.
void* Plugin(std::string* error);
DecoderContextFactory Factory(const char* name);

// The library that the plug-in's Media SDK functions come from.
std::string PluginRuntime();

// Set when the build has the plug-in's shared library target; the tests skip otherwise.
bool PluginBuilt();

std::string StreamsDir();

// A fixture whose tests decode through the loaded plug-in on a fresh
// simulated machine: skipped without the shared library, failed when it
// does not load. A SetUp of its own calls this one first and returns when
// it skipped or failed.
template <class Base = testing::Test>
class WithPlugin : public Base {
protected:
    void SetUp() override {
        if (!PluginBuilt())
            GTEST_SKIP() << "this build has no shared plug-in library";
        std::string error;
        ASSERT_NE(Plugin(&error), nullptr) << error;
        winsim::Reset();
    }
    void TearDown() override { winsim::Reset(); }
};

}  // namespace e2e

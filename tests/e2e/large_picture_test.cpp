// The largest pictures the hardware decodes, end to end through the host
// tool at its default decoder thread count (one per core, as libavcodec's
// automatic count): a 4320p HEVC stream on the Direct3D 9 and the Direct3D 11
// path, every picture FFmpeg's. Three pictures (I, P, B) suffice: a pool or a
// staging copy that does not fit fails at the start, and the B picture
// comes out of order.
#include <cstdio>
#include <string>
#include <vector>

#include "e2e/support.h"

namespace {

struct ToolRun {
    int status = -1;
    std::vector<std::string> md5s;  // the last column of each --md5 line
    std::string text;               // everything it wrote, for a failure's message
};

// The tool without --threads, and without a count in its environment.
ToolRun DecodeWithTheTool(const std::string& arguments) {
    const std::string command =
        std::string("env -u QSEMU_THREADS '") + QS_E2E_QSDECODE + "' --md5 -q " + arguments + " 2>&1";
    ToolRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char line[512];
    while (std::fgets(line, sizeof line, pipe)) {
        run.text += line;
        std::string s = line;
        if (!s.empty() && s.back() == '\n')
            s.pop_back();
        if (s.rfind("0,", 0) == 0)
            run.md5s.push_back(s.substr(s.find_last_of(' ') + 1));
    }
    run.status = pclose(pipe);
    return run;
}

TEST(LargePictures, Hevc4320pDecodesOnBothPathsAtTheDefaultThreadCount) {
    if (!e2e::PluginBuilt())
        GTEST_SKIP() << "this build has no shared plug-in library";
    const e2e::Reference ref = e2e::LoadReference("hevc_4320p");
    ASSERT_EQ(ref.width, 7680u);
    ASSERT_EQ(ref.height, 4320u);
    ASSERT_FALSE(ref.md5s.empty());
    for (const char* path : {"", "--d3d11"}) {
        SCOPED_TRACE(*path ? path : "Direct3D 9");
        const ToolRun run = DecodeWithTheTool(std::string(path) + " '" + ref.path + "'");
        EXPECT_EQ(run.status, 0) << run.text;
        EXPECT_EQ(run.md5s, ref.md5s) << run.text;
    }
}

}  // namespace

// The GoogleTest fixture of the suites that run the plug-in on the
// simulated machine.
#pragma once

#include "qstest/machine.h"

#include <qsemu/control.h>
#include <winsim/control.h>
#include <winsim/d3d_control.h>

#include <gtest/gtest.h>

namespace qstest {

// Every test starts on the default machine and must end with no live
// platform object, no open session and no aligned block.
class MachineTest : public testing::Test {
protected:
    void SetUp() override {
        ResetMachine();
        ASSERT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
    }
    void TearDown() override {
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
        EXPECT_EQ(qsemu::LiveSessions(), 0);
        EXPECT_EQ(winsim::LiveAlignedBlocks(), 0);
        ResetMachine();
    }
};

}  // namespace qstest

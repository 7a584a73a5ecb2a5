// Factories, decoder object and session set-up on a table of simulated
// machines: through the shared library as a host calls it, and through the
// core where a field must be seen.
#include "allocation_fault.h"
#include "orvane_quicksync.h"
#include "quicksyncdecoder.h"
#include "spine_test_support.h"
#include "qstest/peers.h"
#include "qstest/test_names.h"

#include <mfxplugin.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using qstest::MachineTest;
using qstest::PluginLibrary;

// The vendor id and description stay at AdapterConfig's defaults, and the cases below count on
// those defaults passing for an Intel adapter. With false, the adapter exists for DXGI but
// Direct3D 9 does not list it.
winsim::AdapterConfig Intel(bool listedByD3D9 = true) {
    winsim::AdapterConfig adapter;
    adapter.listedByD3D9 = listedByD3D9;
    return adapter;
}

// Listed by Direct3D 9 like the Intel default. With identifierFails the adapter still takes an
// index and costs a GetAdapterIdentifier call, but gives the scan no vendor to compare.
winsim::AdapterConfig OtherVendor(bool identifierFails = false) {
    winsim::AdapterConfig adapter;
    adapter.vendorId = 0x10DE;
    adapter.description = "Simulated other adapter";
    adapter.identifierFails = identifierFails;
    return adapter;
}

bool SameUid(const mfxPluginUID& a, const mfxPluginUID& b) {
    // Data is an array member, so sizeof covers the whole identifier, not a pointer.
    return std::memcmp(a.Data, b.Data, sizeof a.Data) == 0;
}

// ---------------------------------------------------------------------------
// The machine table, through the shared library.

struct MachineCase {
    // Must point to a string literal: cases are copied into the vector and again by the test
    // framework, and each copy shares this pointer.
    const char* name;
    unsigned windowsMajor = 10;
    unsigned windowsMinor = 0;
    std::vector<winsim::AdapterConfig> adapters{Intel()};
    mfxIMPL reportedImplementation = 0;  // 0: the runtime picks
    // The version the session reports. It is separate from the 1.1 that the factories ask MFXInit
    // for.
    mfxU16 apiMajor = 1;
    mfxU16 apiMinor = 35;
    mfxStatus pluginLoadStatus = MFX_ERR_NONE;
    // Arms a failure of the first EnumAdapters call; the adapters in the list stay as they are.
    bool enumAdaptersFails = false;  // DXGI lists no adapter at the index asked
    // Expectations.
    bool avc = false;   // GetOrvane_QuickSync and GetOrvane_QuickSync1 give an object
    bool hevc = false;  // GetOrvane_QuickSync_HEVC gives an object
    // Zero can stand for "no call" because a real request has a nonzero access bit, such as 0x0204
    // for Direct3D 9 or 0x0304 for Direct3D 11.
    mfxIMPL requested = 0;  // the implementation MFXInit was asked for; 0: no MFXInit at all
    int identifiersAsked = -1;  // GetAdapterIdentifier calls per factory; -1: not checked
    // The test looks at this from -1 upward, so the default of -2 skips the device check
    // altogether.
    int d3d11Adapter = -2;      // DXGI adapter of the Direct3D 11 device; -1 none; -2: not checked
};
void PrintTo(const MachineCase& c, std::ostream* os) { qstest::PrintName(c, os); }

// Each block starts from the struct's defaults (Windows 10.0, one visible Intel adapter, API 1.35)
// and sets what differs, so a changed default changes every case that leaves the field alone. avc
// and hevc default to false: a case that sets neither expects null from all three factories.
std::vector<MachineCase> MachineCases() {
    std::vector<MachineCase> cases;
    {
        // requested stays 0, so on 5.1 the factories must give null before any MFXInit, and the
        // test also checks that Direct3DCreate9 was not called.
        MachineCase c{"Windows51_NothingCreated"};
        c.windowsMajor = 5;
        c.windowsMinor = 1;
        cases.push_back(c);
    }
    {
        MachineCase c{"Windows61_IntelHiddenFromD3D9"};
        c.windowsMajor = 6;
        c.windowsMinor = 1;
        c.adapters = {Intel(false)};
        // Direct3D 9 lists no adapter, so there is no identifier to ask for. On 6.1 that ends the
        // attempt: requested stays 0 and no session is opened.
        c.identifiersAsked = 0;
        cases.push_back(c);
    }
    // The same hidden adapter as in the 6.1 case, from 6.2 on. The outcome flips from null to an
    // object because the session is now asked for through Direct3D 11.
    for (auto [name, major, minor] : {std::tuple{"Windows62_IntelHiddenFromD3D9", 6u, 2u},
                                      std::tuple{"Windows10_IntelHiddenFromD3D9", 10u, 0u}}) {
        MachineCase c{name};
        c.windowsMajor = major;
        c.windowsMinor = minor;
        c.adapters = {Intel(false)};
        c.avc = c.hevc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D11;
        c.d3d11Adapter = 0;
        cases.push_back(c);
    }
    {
        MachineCase c{"Windows61_IntelVisible"};
        c.windowsMajor = 6;
        c.windowsMinor = 1;
        c.avc = c.hevc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        c.identifiersAsked = 1;
        // The session runs over Direct3D 9, so a Direct3D 11 device that was successfully created
        // would be an error here.
        c.d3d11Adapter = -1;
        cases.push_back(c);
    }
    {
        // Scanned from index 2 down: another vendor, an unreadable
        // identifier (skipped), then the Intel adapter.
        MachineCase c{"ScanSkipsUnreadableIdentifier"};
        c.adapters = {Intel(), OtherVendor(true), OtherVendor()};
        c.avc = c.hevc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        // Index 2 is another vendor, index 1 fails and index 0 matches. The failed call counts
        // too, which makes three.
        c.identifiersAsked = 3;
        cases.push_back(c);
    }
    {
        MachineCase c{"ScanStopsAtLastIntelAdapter"};
        c.adapters = {Intel(), OtherVendor(), Intel()};
        c.avc = c.hevc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        // Index 2 already matches, so one identifier is read and indexes 1 and 0 are not asked.
        c.identifiersAsked = 1;
        cases.push_back(c);
    }
    {
        MachineCase c{"NoIntelAdapterAnywhere"};
        c.adapters = {OtherVendor()};
        // Without an Intel adapter, Windows 10 still gets a Direct3D 11 request. MFXInit is
        // therefore expected although every factory ends with null.
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D11;
        c.identifiersAsked = 1;
        cases.push_back(c);
    }
    {
        MachineCase c{"SoftwareImplementation"};
        // The core itself accepts a software session with MFX_ERR_NONE (see
        // CoreSession.SoftwareImplementationLeavesHardwareFalse), but the factories must still
        // give null for it.
        c.reportedImplementation = MFX_IMPL_SOFTWARE;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        cases.push_back(c);
    }
    {
        MachineCase c{"Reports0302_Direct3D11OnAdapter0"};
        // The request names Direct3D 9 and the session reports Direct3D 11. The reported value
        // decides the route, so a device is expected on adapter 0.
        c.reportedImplementation = MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11;
        c.avc = c.hevc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        c.d3d11Adapter = 0;
        cases.push_back(c);
    }
    {
        MachineCase c{"Reports0305_TwoAdapters_DeviceOnSecond"};
        c.adapters = {Intel(), Intel()};
        // 0x0305 is HARDWARE2 (5) with the Direct3D 11 bits (0x0300). HARDWARE2 means the second
        // adapter, hence DXGI index 1 below.
        c.reportedImplementation = MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_D3D11;
        c.avc = c.hevc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        c.d3d11Adapter = 1;
        cases.push_back(c);
    }
    {
        // The emulated runtime opens no session for an adapter the machine
        // lacks, so the missing second adapter is DXGI's answer alone (see
        // CoreSession.Direct3D11DeviceFailureEndsTheSession for the status).
        MachineCase c{"Reports0305_SecondAdapterMissing_DeviceFails"};
        c.adapters = {Intel(), Intel()};
        c.reportedImplementation = MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_D3D11;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        c.enumAdaptersFails = true;
        cases.push_back(c);
    }
    {
        MachineCase c{"Hevc_Api17_Refused"};
        // One below the 1.8 that HEVC needs. requested applies to the HEVC factory as well: the
        // version comes from the session, so the refusal follows MFXInit.
        c.apiMinor = 7;
        c.avc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        cases.push_back(c);
    }
    {
        MachineCase c{"Hevc_Api18_Accepted"};
        c.apiMinor = 8;
        c.avc = c.hevc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        cases.push_back(c);
    }
    {
        MachineCase c{"Hevc_PluginRefused"};
        // AVC loads no plug-in, so this status reaches the HEVC factory alone.
        c.pluginLoadStatus = MFX_ERR_NOT_FOUND;
        c.avc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        cases.push_back(c);
    }
    {
        MachineCase c{"Hevc_ApiMajor2_Refused"};
        // A higher major version does not satisfy the 1.8 requirement.
        // CoreSession.HevcPluginFollowsTheApiVersion refuses 2.9 too, so the low minor number is
        // not the cause.
        c.apiMajor = 2;
        c.apiMinor = 0;
        c.avc = true;
        c.requested = MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9;
        cases.push_back(c);
    }
    return cases;
}

class MachineTable : public MachineTest, public testing::WithParamInterface<MachineCase> {
protected:
    void Configure(const MachineCase& c) {
        // Both resets come before the settings, which they would otherwise wipe. They also clear
        // the call records, so the counts in the test belong to one factory.
        winsim::Reset();
        qsemu::Reset();
        winsim::SetWindowsVersion(c.windowsMajor, c.windowsMinor);
        winsim::SetAdapters(c.adapters);
        qsemu::SetImplementation(c.reportedImplementation);
        qsemu::SetApiVersion(c.apiMajor, c.apiMinor);
        qsemu::SetPluginLoadStatus(c.pluginLoadStatus);
        if (c.enumAdaptersFails) {
            winsim::ArmFault("EnumAdapters", 1, DXGI_ERROR_NOT_FOUND);
        }
    }
};

// Runs each factory on a freshly configured machine, then compares the recorded runtime and
// Direct3D calls with the case. The leak checks apply to refused factories too: a null result must
// leave no object or session behind.
TEST_P(MachineTable, EveryFactoryThroughTheSharedLibrary) {
    const MachineCase& c = GetParam();
    PluginLibrary& library = PluginLibrary::Get();
    // The factories are called through these pointers, so a missing export has to stop the test
    // here.
    ASSERT_TRUE(library.avc && library.avcCopy && library.hevc);

    // Both AVC factories share one expectation; the codec column selects the plug-in checks
    // further down.
    const struct {
        const char* name;
        DecoderContextFactory factory;
        bool expected;
        mfxU32 codec;
    } factories[] = {
        {"GetOrvane_QuickSync", library.avc, c.avc, MFX_CODEC_AVC},
        {"GetOrvane_QuickSync1", library.avcCopy, c.avc, MFX_CODEC_AVC},
        {"GetOrvane_QuickSync_HEVC", library.hevc, c.hevc, MFX_CODEC_HEVC},
    };
    for (const auto& f : factories) {
        SCOPED_TRACE(f.name);
        Configure(c);
        DecoderContext* decoder = f.factory();
        EXPECT_EQ(decoder != nullptr, f.expected);

        const auto inits = qsemu::Calls(qsemu::Entry::Init);
        if (c.requested == 0) {
            EXPECT_TRUE(inits.empty());
        } else {
            ASSERT_EQ(inits.size(), 1u);
            EXPECT_EQ(inits[0].implementation, c.requested);
            // 1.1 is the lowest version asked for; the session may report a later one, such as
            // 1.35.
            EXPECT_EQ(inits[0].version.Major, 1);
            EXPECT_EQ(inits[0].version.Minor, 1);
        }
        if (c.windowsMajor < 6) {
            EXPECT_EQ(winsim::CallCount("Direct3DCreate9"), 0u);
        }
        if (c.identifiersAsked >= 0) {
            EXPECT_EQ(winsim::CallCount("GetAdapterIdentifier"), static_cast<std::uint64_t>(c.identifiersAsked));
        }
        if (c.d3d11Adapter >= -1) {
            const auto devices = winsim::D3D11Devices();
            // Failed creation attempts are tolerated here; what must not exist is a device that
            // was made.
            if (c.d3d11Adapter == -1) {
                for (const auto& d : devices) {
                    EXPECT_TRUE(FAILED(d.result));
                }
            } else {
                ASSERT_EQ(devices.size(), 1u);
                EXPECT_EQ(devices[0].dxgiAdapter, c.d3d11Adapter);
                EXPECT_EQ(devices[0].result, S_OK);
            }
        }
        // Taken before Destroy but compared with the HEVC plug-in's identifier after it; the copy
        // keeps the records.
        const auto loads = qsemu::Calls(qsemu::Entry::UserLoad);
        if (f.codec == MFX_CODEC_AVC) {
            EXPECT_TRUE(loads.empty());
        }
        if (decoder) {
            EXPECT_EQ(decoder->Reserved(), RESERVED_RESULT);
            decoder->Destroy();
        }
        // Must follow Destroy, since a live decoder still owns its session and Direct3D objects.
        EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
        EXPECT_EQ(qsemu::LiveSessions(), 0);
        if (f.codec == MFX_CODEC_HEVC && c.hevc) {
            ASSERT_EQ(loads.size(), 1u);
            EXPECT_TRUE(SameUid(loads[0].uid, MFX_PLUGINID_HEVCD_HW));
            // Read after Destroy, because the plug-in is unloaded as the decoder goes away.
            const auto unloads = qsemu::Calls(qsemu::Entry::UserUnLoad);
            ASSERT_EQ(unloads.size(), 1u);
            EXPECT_TRUE(SameUid(unloads[0].uid, MFX_PLUGINID_HEVCD_HW));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, MachineTable, testing::ValuesIn(MachineCases()), qstest::ByName);

// ---------------------------------------------------------------------------
// Fields of the core, per set-up.

class CoreSession : public MachineTest {};

TEST_F(CoreSession, Direct3D9RouteMakesNoDeviceAtSessionTime) {
    qsemu::SetImplementation(MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9);
    // Starts at a value the test does not expect, so a constructor that left status unwritten
    // would be noticed. Tests that expect a failure start from MFX_ERR_NONE for the same reason.
    mfxStatus status = MFX_ERR_UNKNOWN;
    {
        QuickSyncDecoder core(MFX_CODEC_AVC, true, &status);
        EXPECT_EQ(status, MFX_ERR_NONE);
        EXPECT_EQ(Inside(core).implementation(), MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9);
        EXPECT_TRUE(core.Hardware());
        EXPECT_TRUE(core.VideoMemory());
        EXPECT_FALSE(Inside(core).direct3D11());
        // No device exists yet on this route, so code that runs after session set-up must not take
        // hwDevice() for granted when direct3D11() is false.
        EXPECT_EQ(Inside(core).hwDevice(), nullptr);
        EXPECT_NE(core.Decoder(), nullptr);
        EXPECT_EQ(GetAdapterNumber(*core.Session()), 0u);
        EXPECT_EQ(Inside(core).version().Major, 1);
        EXPECT_EQ(Inside(core).version().Minor, 35);  // what the session reports, not what was asked
        EXPECT_TRUE(winsim::D3D11Devices().empty());
        EXPECT_EQ(qsemu::CallCount(qsemu::Entry::SetHandle), 0u);
    }
}

TEST_F(CoreSession, Direct3D11RouteGivesTheSessionItsDevice) {
    // The middle value is the number of adapters. 0x0305 needs two, because the emulated runtime
    // opens no session for an adapter the machine lacks.
    for (const auto& [implementation, adapters, adapter] :
         {std::tuple{MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D11, 1, 0u},
          std::tuple{MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_D3D11, 2, 1u}}) {
        SCOPED_TRACE(implementation);
        winsim::Reset();
        qsemu::Reset();
        winsim::SetAdapters(std::vector<winsim::AdapterConfig>(adapters, Intel()));
        qsemu::SetImplementation(implementation);
        mfxStatus status = MFX_ERR_UNKNOWN;
        // Destroyed at the end of each round, before the next round resets the simulators under
        // it.
        QuickSyncDecoder core(MFX_CODEC_AVC, true, &status);
        ASSERT_EQ(status, MFX_ERR_NONE);
        EXPECT_TRUE(Inside(core).direct3D11());
        EXPECT_TRUE(core.VideoMemory());
        ASSERT_NE(Inside(core).hwDevice(), nullptr);
        EXPECT_EQ(GetAdapterNumber(*core.Session()), adapter);
        const auto devices = winsim::D3D11Devices();
        ASSERT_EQ(devices.size(), 1u);
        EXPECT_EQ(devices[0].dxgiAdapter, static_cast<int>(adapter));
        const auto handles = qsemu::Calls(qsemu::Entry::SetHandle);
        ASSERT_EQ(handles.size(), 1u);
        EXPECT_EQ(handles[0].handleType, MFX_HANDLE_D3D11_DEVICE);
        // The runtime must get the very device the core holds. The null check that follows rules
        // out two nulls comparing equal.
        EXPECT_EQ(handles[0].handle, Inside(core).hwDevice()->QueryHandle(MFX_HANDLE_D3D11_DEVICE));
        EXPECT_NE(handles[0].handle, nullptr);
    }
}

TEST_F(CoreSession, Direct3D11DeviceFailureEndsTheSession) {
    // 0x0305 names a second adapter that DXGI does not list.
    winsim::SetAdapters({Intel(), Intel()});
    winsim::ArmFault("EnumAdapters", 1, DXGI_ERROR_NOT_FOUND);
    qsemu::SetImplementation(MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_D3D11);
    mfxStatus status = MFX_ERR_NONE;
    QuickSyncDecoder core(MFX_CODEC_AVC, true, &status);
    // The DXGI error is not passed on: callers see the runtime's own device status. SetHandle is
    // not reached, as there is no device to hand over.
    EXPECT_EQ(status, MFX_ERR_DEVICE_FAILED);
    EXPECT_EQ(Inside(core).hwDevice(), nullptr);
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::SetHandle), 0u);
}

TEST_F(CoreSession, SoftwareImplementationLeavesHardwareFalse) {
    qsemu::SetImplementation(MFX_IMPL_SOFTWARE);
    mfxStatus status = MFX_ERR_UNKNOWN;
    // HEVC is used so that the plug-in choice shows too: a software session loads the software
    // plug-in, where a hardware session loads MFX_PLUGINID_HEVCD_HW.
    QuickSyncDecoder core(MFX_CODEC_HEVC, true, &status);
    EXPECT_EQ(status, MFX_ERR_NONE);
    EXPECT_FALSE(core.Hardware());
    EXPECT_FALSE(core.VideoMemory());
    EXPECT_FALSE(Inside(core).direct3D11());
    EXPECT_EQ(Inside(core).hwDevice(), nullptr);
    EXPECT_TRUE(Inside(core).hevcPluginLoaded());
    const auto loads = qsemu::Calls(qsemu::Entry::UserLoad);
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_TRUE(SameUid(loads[0].uid, MFX_PLUGINID_HEVCD_SW));
}

TEST_F(CoreSession, NoIntelAdapterBeforeWindows62OpensNoSession) {
    winsim::SetWindowsVersion(6, 1);
    winsim::SetAdapters({Intel(false)});
    mfxStatus status = MFX_ERR_NONE;
    // With false as the second argument, finding no Intel adapter through Direct3D 9 ends set-up
    // before a session object is made. Session() is therefore null, unlike after a failed MFXInit.
    QuickSyncDecoder core(MFX_CODEC_AVC, false, &status);
    EXPECT_EQ(status, MFX_ERR_UNSUPPORTED);
    EXPECT_EQ(core.Session(), nullptr);
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::Init), 0u);
    EXPECT_EQ(winsim::CallCount("Direct3DCreate9"), 1u);
}

TEST_F(CoreSession, Direct3DCreate9FailingCountsAsNoIntelAdapter) {
    winsim::SetDirect3DCreate9Fails(true);
    mfxStatus status = MFX_ERR_UNKNOWN;
    {
        QuickSyncDecoder core(MFX_CODEC_AVC, false, &status);
        EXPECT_EQ(status, MFX_ERR_UNSUPPORTED);
    }
    {
        // The same machine with true: the missing Direct3D 9 answer now leads to a Direct3D 11
        // request instead of MFX_ERR_UNSUPPORTED.
        QuickSyncDecoder core(MFX_CODEC_AVC, true, &status);
        const auto inits = qsemu::Calls(qsemu::Entry::Init);
        ASSERT_EQ(inits.size(), 1u);
        EXPECT_EQ(inits[0].implementation, MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D11);
    }
}

TEST_F(CoreSession, FailedInitKeepsTheSessionObjectForTeardown) {
    qsemu::SetInitStatus(MFX_ERR_UNSUPPORTED);
    mfxStatus status = MFX_ERR_NONE;
    // Created with new so that the teardown is an explicit step and the session count can be read
    // after it.
    auto* core = new QuickSyncDecoder(MFX_CODEC_AVC, true, &status);
    EXPECT_EQ(status, MFX_ERR_UNSUPPORTED);
    // A non-null Session() does not mean that a session opened. The object exists before MFXInit
    // is tried; here the status and the null Decoder() tell of the failure.
    EXPECT_NE(core->Session(), nullptr);
    EXPECT_EQ(core->Decoder(), nullptr);
    delete core;  // the sanitizer build reports the session object if it leaked
    EXPECT_EQ(qsemu::LiveSessions(), 0);
}

TEST_F(CoreSession, HevcPluginFollowsTheApiVersion) {
    const struct {
        mfxU16 major, minor;
        mfxStatus status;
        bool loaded;
    } rows[] = {{1, 7, MFX_ERR_UNSUPPORTED, false},
                {1, 8, MFX_ERR_NONE, true},
                {1, 19, MFX_ERR_NONE, true},
                {2, 0, MFX_ERR_UNSUPPORTED, false},
                {2, 9, MFX_ERR_UNSUPPORTED, false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.major) + "." + std::to_string(row.minor));
        winsim::Reset();
        qsemu::Reset();
        qsemu::SetApiVersion(row.major, row.minor);
        mfxStatus status = MFX_ERR_UNKNOWN;
        {
            QuickSyncDecoder core(MFX_CODEC_HEVC, true, &status);
            EXPECT_EQ(status, row.status);
            EXPECT_EQ(Inside(core).hevcPluginLoaded(), row.loaded);
            EXPECT_EQ(qsemu::CallCount(qsemu::Entry::UserLoad), row.loaded ? 1u : 0u);
        }
        // Counted outside the block, since the unload happens in the core's destructor.
        EXPECT_EQ(qsemu::CallCount(qsemu::Entry::UserUnLoad), row.loaded ? 1u : 0u);
        // The plug-in goes after the decoder and before the session.
        if (row.loaded) {
            const auto closes = qsemu::Calls(qsemu::Entry::Close);
            const auto unloads = qsemu::Calls(qsemu::Entry::UserUnLoad);
            ASSERT_EQ(closes.size(), 1u);
            // The unload has to name the session that is closed, not merely some session.
            EXPECT_EQ(unloads[0].session, closes[0].session);
        }
    }
}

TEST_F(CoreSession, RefusedPluginEndsTheSessionWithItsStatus) {
    qsemu::SetPluginLoadStatus(MFX_ERR_NOT_FOUND);
    mfxStatus status = MFX_ERR_NONE;
    {
        QuickSyncDecoder core(MFX_CODEC_HEVC, true, &status);
        EXPECT_EQ(status, MFX_ERR_NOT_FOUND);
        EXPECT_FALSE(Inside(core).hevcPluginLoaded());
    }
    // A load that was refused leaves nothing to unload, so the destructor must go by
    // hevcPluginLoaded and not by the codec.
    EXPECT_EQ(qsemu::CallCount(qsemu::Entry::UserUnLoad), 0u);
}

TEST_F(CoreSession, AdapterNumberOfEachImplementation) {
    // Four adapters, so that the emulated runtime will open a session for HARDWARE4 (index 3).
    winsim::SetAdapters(std::vector<winsim::AdapterConfig>(4, Intel()));
    // The base values are not consecutive: HARDWARE is 2, and HARDWARE2 to HARDWARE4 are 5 to 7.
    // They map to 0, 1, 2 and 3, so subtracting a constant would not do.
    const struct {
        mfxIMPL implementation;
        mfxU32 adapter;
    } rows[] = {
        {MFX_IMPL_HARDWARE | MFX_IMPL_VIA_D3D9, 0},  {MFX_IMPL_HARDWARE2 | MFX_IMPL_VIA_D3D9, 1},
        {MFX_IMPL_HARDWARE3 | MFX_IMPL_VIA_D3D9, 2}, {MFX_IMPL_HARDWARE4 | MFX_IMPL_VIA_D3D9, 3},
        {MFX_IMPL_SOFTWARE, 0xFFFFFFFF},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.implementation);
        qsemu::SetImplementation(row.implementation);
        mfxSession session = nullptr;
        mfxVersion version{{1, 1}};
        ASSERT_EQ(MFXInit(MFX_IMPL_AUTO_ANY | MFX_IMPL_VIA_D3D9, &version, &session), MFX_ERR_NONE);
        EXPECT_EQ(GetAdapterNumber(session), row.adapter);
        // This session was opened directly, with no wrapper to close it.
        MFXClose(session);
    }
    // A session that cannot answer counts as the software implementation.
    EXPECT_EQ(GetAdapterNumber(nullptr), 0xFFFFFFFFu);
}

// ---------------------------------------------------------------------------
// The decoder object, through the core's factories.

class DecoderObject : public MachineTest {};

TEST_F(DecoderObject, OnlyTheCopyFactorySetsCopyOut) {
    const struct {
        // These are the factories linked into this executable, not those of the shared library,
        // because the test goes on to read the object's fields.
        DecoderContext* (*factory)();
        mfxU32 codec;
        bool copyOut;
    } rows[] = {{GetOrvane_QuickSync, MFX_CODEC_AVC, false},
                {GetOrvane_QuickSync1, MFX_CODEC_AVC, true},
                {GetOrvane_QuickSync_HEVC, MFX_CODEC_HEVC, false}};
    for (const auto& row : rows) {
        DecoderContext* context = row.factory();
        ASSERT_NE(context, nullptr);
        auto* decoder = static_cast<Orvane_QuickSync*>(context);
        EXPECT_EQ(Inside(decoder).codec(), row.codec);
        EXPECT_EQ(Inside(decoder).copyOut(), row.copyOut);
        // Creating the object opens the session but does not start decoding; that waits for stream
        // data, so buffer, surface and queue are still empty.
        EXPECT_FALSE(Inside(decoder).decoderReady());
        EXPECT_EQ(Inside(decoder).currentBuffer(), nullptr);
        EXPECT_EQ(Inside(decoder).currentSurface(), nullptr);
        EXPECT_TRUE(Inside(decoder).pendingInput().empty());
        EXPECT_TRUE(Inside(decoder).framePoolValid());
        EXPECT_TRUE(Inside(decoder).core().Hardware());
        context->Destroy();
    }
}

TEST_F(DecoderObject, ReservedAndGetOutputBufferWithoutAPicture) {
    PluginLibrary& library = PluginLibrary::Get();
    for (DecoderContextFactory factory : {library.avc, library.avcCopy, library.hevc}) {
        ASSERT_NE(factory, nullptr);
        DecoderContext* decoder = factory();
        ASSERT_NE(decoder, nullptr);
        // Written as a literal to pin the number a host receives; as a signed 32-bit value it is
        // negative.
        EXPECT_EQ(decoder->Reserved(), static_cast<std::int32_t>(0x80000004u));

        OutputFrame frame;
        // A nonzero pattern, so that even a write of zeros into the frame would show in the
        // comparison at the end.
        std::memset(&frame, 0xA5, sizeof frame);
        OutputFrame untouched = frame;
        // Selectors below 2 give one code and those from 2 up give -1. The comparison is signed:
        // 0x80000000 is the lowest negative value and belongs to the first group.
        for (std::int32_t selector : {0, 1, -1, static_cast<std::int32_t>(0x80000000u)}) {
            EXPECT_EQ(decoder->GetOutputBuffer(&frame, selector), static_cast<std::int32_t>(0x80000005u));
        }
        EXPECT_EQ(decoder->GetOutputBuffer(&frame, 2), -1);
        EXPECT_EQ(decoder->GetOutputBuffer(&frame, 7), -1);
        EXPECT_EQ(std::memcmp(&frame, &untouched, sizeof frame), 0);
        decoder->Destroy();
    }
}

// Every nothrow allocation a factory makes (the object, the session and
// decoder wrappers, the Direct3D 11 device) fails in turn: each gives null
// with everything built so far gone, until one run meets no failure.
TEST_F(DecoderObject, FactoriesSurviveEachFailedAllocation) {
    winsim::SetAdapters({Intel(false)});  // the Direct3D 11 path builds the most
    for (auto factory : {GetOrvane_QuickSync, GetOrvane_QuickSync1, GetOrvane_QuickSync_HEVC}) {
        bool completed = false;
        // Round k fails the k-th allocation. If a factory made three, rounds 1 to 3 would give
        // null and round 4 would succeed. The limit of 64 stops a factory that keeps failing.
        for (unsigned k = 1; k < 64 && !completed; ++k) {
            SCOPED_TRACE(k);
            qstest::ArmFault(qstest::kNothrowAllocation, k);
            DecoderContext* decoder = factory();
            // Disarmed straight after the factory, so that no later allocation meets the fault.
            // The result tells whether it fired, which decides between expecting null and
            // expecting an object.
            const bool failed = qstest::DisarmFault(qstest::kNothrowAllocation);
            if (failed) {
                EXPECT_EQ(decoder, nullptr);
            } else {
                EXPECT_NE(decoder, nullptr);
                completed = true;
            }
            if (decoder) {
                decoder->Destroy();
            }
            // Checked in every round: after a failure this proves the partial build was undone,
            // after the success that Destroy released everything.
            EXPECT_EQ(winsim::LiveObjects(), 0) << winsim::DescribeLiveObjects();
            EXPECT_EQ(qsemu::LiveSessions(), 0);
        }
        // Without this, a factory that failed in all 63 rounds would pass.
        EXPECT_TRUE(completed);
    }
}

}  // namespace

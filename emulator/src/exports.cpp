// The Media SDK entry points that decoding uses. Each one records its call,
// answers the fault a test armed for it, and keeps every exception inside the
// library.
#include "session.h"

#include <winsim/control.h>

#include <algorithm>
#include <cstring>
#include <new>

using qsemu::CallRecord;
using qsemu::Entry;
using namespace qsemu::detail;

namespace {

// The armed fault of this call of the entry point, if any: returns true and
// sets *status when the call must not do its work.
bool Faulted(Entry entry, std::optional<mfxStatus>* warning, mfxStatus* status) {
    auto armed = EnterCall(entry);
    if (!armed) return false;
    if (ReplacesWork(*armed)) {
        *status = *armed;
        return true;
    }
    *warning = armed;
    return false;
}

mfxStatus Finish(CallRecord& record, mfxStatus status, const std::optional<mfxStatus>& warning) {
    if (status == MFX_ERR_NONE && warning) status = *warning;
    record.result = status;
    Record(record);
    return status;
}

CallRecord Begin(Entry entry, mfxSession session) {
    CallRecord record;
    record.entry = entry;
    record.session = session;
    record.thread = std::this_thread::get_id();
    return record;
}

void NoteBitstream(CallRecord& record, const mfxBitstream* bs) {
    if (!bs) return;
    record.hasBitstream = true;
    record.data = bs->Data;
    record.dataOffset = bs->DataOffset;
    record.dataLength = bs->DataLength;
    record.maxLength = bs->MaxLength;
    record.dataFlag = bs->DataFlag;
}

mfxIMPL ImplForAdapter(int index) {
    static constexpr mfxIMPL byIndex[] = {MFX_IMPL_HARDWARE, MFX_IMPL_HARDWARE2, MFX_IMPL_HARDWARE3,
                                          MFX_IMPL_HARDWARE4};
    return index >= 0 && index < 4 ? byIndex[index] : 0;
}

int AdapterForImpl(mfxIMPL base) {
    switch (base) {
        case MFX_IMPL_HARDWARE: return 0;
        case MFX_IMPL_HARDWARE2: return 1;
        case MFX_IMPL_HARDWARE3: return 2;
        case MFX_IMPL_HARDWARE4: return 3;
        default: return -1;
    }
}

// Vendor ids of the route's adapter list, by that list's index.
std::vector<unsigned> RouteList(bool d3d11) {
    std::vector<std::pair<int, unsigned>> indexed;
    for (const auto& a : winsim::Adapters()) {
        int index = d3d11 ? a.dxgiIndex : a.d3d9Index;
        if (index >= 0) indexed.emplace_back(index, a.vendorId);
    }
    std::sort(indexed.begin(), indexed.end());
    std::vector<unsigned> vendors;
    for (const auto& [index, vendor] : indexed) vendors.push_back(vendor);
    return vendors;
}

constexpr unsigned kIntel = 0x8086;

bool IntelAt(bool d3d11, int index) {
    auto list = RouteList(d3d11);
    return index >= 0 && index < static_cast<int>(list.size()) && list[index] == kIntel;
}

// The implementation a session opens on for a request, or 0 when none.
mfxIMPL ChooseImplementation(mfxIMPL requested, mfxIMPL configured) {
    const mfxIMPL base = requested & 0xFF;
    const mfxIMPL via = requested & 0xFF00;
    if (via != 0 && via != MFX_IMPL_VIA_ANY && via != MFX_IMPL_VIA_D3D9 && via != MFX_IMPL_VIA_D3D11) return 0;
    if (base > MFX_IMPL_HARDWARE4) return 0;

    if (configured != 0) {
        const mfxIMPL cbase = configured & 0xFF;
        if (cbase == MFX_IMPL_SOFTWARE)
            return base == MFX_IMPL_SOFTWARE || base == MFX_IMPL_AUTO || base == MFX_IMPL_AUTO_ANY ? configured : 0;
        if (base == MFX_IMPL_SOFTWARE) return 0;
        const mfxIMPL cvia = configured & 0x0F00;
        const int index = AdapterForImpl(cbase);
        if (index < 0) return 0;
        if (cvia == MFX_IMPL_VIA_D3D11) return IntelAt(true, index) ? configured : 0;
        if (cvia == MFX_IMPL_VIA_D3D9) return IntelAt(false, index) ? configured : 0;
        return IntelAt(false, index) || IntelAt(true, index) ? configured : 0;
    }

    if (base == MFX_IMPL_SOFTWARE) return 0;  // no software library here
    std::vector<bool> routes;  // true: Direct3D 11
    if (via == MFX_IMPL_VIA_D3D9) routes = {false};
    else if (via == MFX_IMPL_VIA_D3D11) routes = {true};
    else routes = {false, true};
    for (bool d3d11 : routes) {
        const mfxIMPL routeBits = d3d11 ? MFX_IMPL_VIA_D3D11 : MFX_IMPL_VIA_D3D9;
        const int wanted = AdapterForImpl(base);
        if (wanted >= 0) {
            if (IntelAt(d3d11, wanted)) return ImplForAdapter(wanted) | routeBits;
            continue;
        }
        auto list = RouteList(d3d11);
        for (int i = 0; i < static_cast<int>(list.size()) && i < 4; ++i)
            if (list[i] == kIntel) return ImplForAdapter(i) | routeBits;
    }
    return 0;
}

bool VersionAccepted(const mfxVersion* requested, mfxVersion own) {
    if (!requested) return true;
    if (requested->Major == own.Major) return requested->Minor <= own.Minor;
    // Runtimes of API 2.x still open sessions for 1.x applications.
    return own.Major == 2 && requested->Major == 1;
}

mfxStatus InitSession(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    CallRecord record = Begin(Entry::Init, nullptr);
    record.implementation = impl;
    if (ver) record.version = *ver;
    std::optional<mfxStatus> warning;
    mfxStatus status = MFX_ERR_NONE;
    if (Faulted(Entry::Init, &warning, &status)) return Finish(record, status, warning);
    if (!session) return Finish(record, MFX_ERR_NULL_PTR, warning);
    const Settings settings = CurrentSettings();
    if (settings.initStatus != MFX_ERR_NONE) return Finish(record, settings.initStatus, warning);
    if (!VersionAccepted(ver, settings.version)) return Finish(record, MFX_ERR_UNSUPPORTED, warning);
    const mfxIMPL chosen = ChooseImplementation(impl, settings.implementation);
    if (chosen == 0) return Finish(record, MFX_ERR_UNSUPPORTED, warning);
    auto owned = std::unique_ptr<Session>(new (std::nothrow) Session(chosen, settings.version));
    if (!owned) return Finish(record, MFX_ERR_MEMORY_ALLOC, warning);
    *session = Register(std::move(owned));
    record.session = *session;
    return Finish(record, MFX_ERR_NONE, warning);
}

// Runs `body` on a live session, with the faults and recording every
// session entry point shares.
template <class Body>
mfxStatus OnSession(CallRecord& record, mfxSession session, Body body) {
    std::optional<mfxStatus> warning;
    mfxStatus status = MFX_ERR_NONE;
    if (Faulted(record.entry, &warning, &status)) return Finish(record, status, warning);
    Session* s = FindSession(session);
    if (!s) return Finish(record, MFX_ERR_INVALID_HANDLE, warning);
    try {
        status = body(*s);
    } catch (const std::bad_alloc&) {
        status = MFX_ERR_MEMORY_ALLOC;
    } catch (...) {
        status = MFX_ERR_UNKNOWN;
    }
    return Finish(record, status, warning);
}

}  // namespace

extern "C" {

mfxStatus MFX_CDECL MFXInit(mfxIMPL impl, mfxVersion* ver, mfxSession* session) {
    try {
        return InitSession(impl, ver, session);
    } catch (...) {
        return MFX_ERR_MEMORY_ALLOC;
    }
}

mfxStatus MFX_CDECL MFXInitEx(mfxInitParam par, mfxSession* session) {
    try {
        return InitSession(par.Implementation, &par.Version, session);
    } catch (...) {
        return MFX_ERR_MEMORY_ALLOC;
    }
}

mfxStatus MFX_CDECL MFXClose(mfxSession session) {
    CallRecord record = Begin(Entry::Close, session);
    std::optional<mfxStatus> warning;
    mfxStatus status = MFX_ERR_NONE;
    if (Faulted(Entry::Close, &warning, &status)) return Finish(record, status, warning);
    try {
        // Closing the decoder joins its worker; the destructor then drops the
        // device references that SetHandle took.
        std::unique_ptr<Session> owned = Unregister(session);
        if (!owned) return Finish(record, MFX_ERR_INVALID_HANDLE, warning);
        owned.reset();
    } catch (...) {
        return Finish(record, MFX_ERR_UNKNOWN, warning);
    }
    return Finish(record, MFX_ERR_NONE, warning);
}

mfxStatus MFX_CDECL MFXQueryIMPL(mfxSession session, mfxIMPL* impl) {
    CallRecord record = Begin(Entry::QueryIMPL, session);
    return OnSession(record, session, [&](Session& s) {
        if (!impl) return MFX_ERR_NULL_PTR;
        *impl = s.implementation();
        return MFX_ERR_NONE;
    });
}

mfxStatus MFX_CDECL MFXQueryVersion(mfxSession session, mfxVersion* version) {
    CallRecord record = Begin(Entry::QueryVersion, session);
    return OnSession(record, session, [&](Session& s) {
        if (!version) return MFX_ERR_NULL_PTR;
        *version = s.version();
        return MFX_ERR_NONE;
    });
}

mfxStatus MFX_CDECL MFXVideoCORE_SetFrameAllocator(mfxSession session, mfxFrameAllocator* allocator) {
    CallRecord record = Begin(Entry::SetFrameAllocator, session);
    record.allocator = allocator;
    return OnSession(record, session, [&](Session& s) { return s.SetFrameAllocator(allocator); });
}

mfxStatus MFX_CDECL MFXVideoCORE_SetHandle(mfxSession session, mfxHandleType type, mfxHDL hdl) {
    CallRecord record = Begin(Entry::SetHandle, session);
    record.handleType = type;
    record.handle = hdl;
    return OnSession(record, session, [&](Session& s) { return s.SetHandle(type, hdl); });
}

mfxStatus MFX_CDECL MFXVideoCORE_GetHandle(mfxSession session, mfxHandleType type, mfxHDL* hdl) {
    CallRecord record = Begin(Entry::GetHandle, session);
    record.handleType = type;
    return OnSession(record, session, [&](Session& s) {
        mfxStatus st = s.GetHandle(type, hdl);
        if (st == MFX_ERR_NONE) record.handle = *hdl;
        return st;
    });
}

mfxStatus MFX_CDECL MFXVideoCORE_SyncOperation(mfxSession session, mfxSyncPoint syncp, mfxU32 wait) {
    CallRecord record = Begin(Entry::SyncOperation, session);
    record.syncPoint = syncp;
    record.wait = wait;
    return OnSession(record, session, [&](Session& s) {
        return s.OwnsPatternSync(syncp) ? s.PatternSync(syncp) : s.SyncOperation(syncp, wait);
    });
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
mfxStatus MFX_CDECL MFXVideoUSER_Load(mfxSession session, const mfxPluginUID* uid, mfxU32 version) {
    (void)version;
    CallRecord record = Begin(Entry::UserLoad, session);
    if (uid) record.uid = *uid;
    return OnSession(record, session, [&](Session& s) { return s.LoadPlugin(uid); });
}

mfxStatus MFX_CDECL MFXVideoUSER_UnLoad(mfxSession session, const mfxPluginUID* uid) {
    CallRecord record = Begin(Entry::UserUnLoad, session);
    if (uid) record.uid = *uid;
    return OnSession(record, session, [&](Session& s) { return s.UnloadPlugin(uid); });
}
#pragma GCC diagnostic pop

mfxStatus MFX_CDECL MFXVideoDECODE_DecodeHeader(mfxSession session, mfxBitstream* bs, mfxVideoParam* par) {
    CallRecord record = Begin(Entry::DecodeHeader, session);
    NoteBitstream(record, bs);
    if (par) record.codecId = par->mfx.CodecId;
    return OnSession(record, session, [&](Session& s) { return s.DecodeHeader(bs, par, &record.consumed); });
}

mfxStatus MFX_CDECL MFXVideoDECODE_QueryIOSurf(mfxSession session, mfxVideoParam* par,
                                               mfxFrameAllocRequest* request) {
    CallRecord record = Begin(Entry::QueryIOSurf, session);
    if (par) {
        record.ioPattern = par->IOPattern;
        record.asyncDepth = par->AsyncDepth;
        record.codecId = par->mfx.CodecId;
    }
    return OnSession(record, session, [&](Session& s) {
        mfxStatus st = s.QueryIOSurf(par, request);
        if (st == MFX_ERR_NONE) record.request = *request;
        return st;
    });
}

mfxStatus MFX_CDECL MFXVideoDECODE_Init(mfxSession session, mfxVideoParam* par) {
    CallRecord record = Begin(Entry::DecodeInit, session);
    if (par) {
        record.ioPattern = par->IOPattern;
        record.asyncDepth = par->AsyncDepth;
        record.codecId = par->mfx.CodecId;
    }
    return OnSession(record, session, [&](Session& s) {
        mfxStatus st = s.Init(par);
        if (st == MFX_ERR_NONE) s.StartPattern(CurrentSettings().patternFill);
        return st;
    });
}

mfxStatus MFX_CDECL MFXVideoDECODE_Close(mfxSession session) {
    CallRecord record = Begin(Entry::DecodeClose, session);
    return OnSession(record, session, [&](Session& s) { return s.Close(); });
}

mfxStatus MFX_CDECL MFXVideoDECODE_GetVideoParam(mfxSession session, mfxVideoParam* par) {
    CallRecord record = Begin(Entry::GetVideoParam, session);
    return OnSession(record, session, [&](Session& s) { return s.GetVideoParam(par); });
}

mfxStatus MFX_CDECL MFXVideoDECODE_DecodeFrameAsync(mfxSession session, mfxBitstream* bs,
                                                    mfxFrameSurface1* surface_work,
                                                    mfxFrameSurface1** surface_out, mfxSyncPoint* syncp) {
    CallRecord record = Begin(Entry::DecodeFrameAsync, session);
    NoteBitstream(record, bs);
    record.surfaceWork = surface_work;
    return OnSession(record, session, [&](Session& s) {
        mfxStatus st = s.PatternActive()
                             ? s.PatternFrameAsync(bs, surface_work, surface_out, syncp, &record.consumed)
                             : s.DecodeFrameAsync(bs, surface_work, surface_out, syncp, &record.consumed);
        if (surface_out) record.surfaceOut = *surface_out;
        if (syncp) record.syncPoint = *syncp;
        return st;
    });
}

}  // extern "C"

// Process-wide settings, faults, scripts and records of the emulated runtime, behind
// the qsemu control interface. One mutex guards all of it; the runtime's own
// code reads settings through Settings() (a copy) and never holds the lock
// while it calls out of the library.
#pragma once

#include <qsemu/control.h>

#include <optional>

namespace qsemu::detail {

struct Settings {
    mfxIMPL implementation = 0;
    mfxVersion version{{35, 1}};
    mfxStatus initStatus = MFX_ERR_NONE;
    mfxStatus pluginLoadStatus = MFX_ERR_NONE;
    bool hevcNative = false;
    int decoderThreads = 1;
    bool absorbEverything = false;
    int suggestedSurfaces = -1;
    bool holdSurfacesLocked = false;
    bool patternFill = false;
    bool synchronousWork = false;
};
Settings CurrentSettings();
bool WorkerPaused();
// Wakes whoever waits for the worker to be resumed.
void SetPauseListener(void (*listener)());

// Counts one call of the entry point; the armed status when it is to fail.
std::optional<mfxStatus> EnterCall(Entry entry);
struct ConsumeScript {
    mfxU32 bytes;
    mfxStatus status;
};
std::optional<ConsumeScript> TakeConsumeScript();
bool TakeNullOutput();

// True for armed statuses that replace the call's work altogether.
bool ReplacesWork(mfxStatus status);

void Record(const CallRecord& record);
void RecordAllocatorCall(const AllocatorCall& call);
void SessionOpened();
void SessionClosed();
void SurfaceLockChanged(int delta);

}  // namespace qsemu::detail

// The test-only functions of the test dxva2.dll (test_dxva2.cpp): what a
// host under test reads and sets beside the Direct3D 9 / DXVA2 interfaces.
// The host finds them with GetProcAddress on the loaded dxva2.dll; their
// absence means that Wine loaded its builtin DLL instead.
#pragma once

// The methods whose calls are counted and can be made to fail. Only calls
// made from Orvane_QuickSync.dll count: the test runtime's own surface
// accesses (it writes pictures as the hardware would) neither count nor fail.
enum QsDxva2Method {
    kQsCreateManager,      // DXVA2CreateDirect3DDeviceManager9
    kQsResetDevice,
    kQsManagerAddRef,
    kQsManagerRelease,
    kQsOpenDeviceHandle,
    kQsCloseDeviceHandle,
    kQsLockDevice,
    kQsUnlockDevice,
    kQsGetVideoService,
    kQsServiceRelease,
    kQsCreateSurface,
    kQsGetDesc,
    kQsLockRect,
    kQsUnlockRect,
    kQsSurfaceQueryInterface,
    kQsSurfaceAddRef,
    kQsSurfaceRelease,
    kQsMethodCount
};

// Objects alive now (released ones are kept, but not counted), and the
// problems seen since the process started.
struct QsDxva2State {
    long managers;
    long services;
    long surfaces;
    long openHandles;     // on live managers (a manager ends its own)
    long lockedSurfaces;  // live and locked
    long lateCalls;       // calls on an object after its last Release
    long ruleViolations;  // lock while locked, unlock while unlocked, a surface
                          // ended while locked, a manager ended with handles
                          // open, bad arguments
    long unexpectedCalls; // methods the plug-in is not known to call
};

typedef void (*QsDxva2GetStateFn)(QsDxva2State* state);
// Calls of a method made by the plug-in since the last reset.
typedef long (*QsDxva2CallsFn)(int method);
// The plug-in's call number `call` (1-based) of `method` fails; with
// `always`, every later one too. Call 0 turns the injection off.
typedef void (*QsDxva2InjectFn)(int method, long call, int always);
// Call counts and injections back to zero; objects and problems stay.
typedef void (*QsDxva2ResetCallsFn)(void);
// The driver's row pitch: the width rounded up to `alignment` bytes (a power
// of two), plus `extra` bytes.
typedef void (*QsDxva2SetPitchFn)(unsigned alignment, unsigned extra);
// The latest problem seen, as text ("" when none).
typedef const char* (*QsDxva2LastProblemFn)(void);
// Describes the surface memory that holds `address` ("" when none).
typedef const char* (*QsDxva2DescribeFn)(const void* address);
typedef const char* (*QsDxva2MethodNameFn)(int method);

#define QS_DXVA2_GET_STATE "QsDxva2GetState"
#define QS_DXVA2_CALLS "QsDxva2Calls"
#define QS_DXVA2_INJECT "QsDxva2Inject"
#define QS_DXVA2_RESET_CALLS "QsDxva2ResetCalls"
#define QS_DXVA2_SET_PITCH "QsDxva2SetPitch"
#define QS_DXVA2_LAST_PROBLEM "QsDxva2LastProblem"
#define QS_DXVA2_DESCRIBE "QsDxva2Describe"
#define QS_DXVA2_METHOD_NAME "QsDxva2MethodName"

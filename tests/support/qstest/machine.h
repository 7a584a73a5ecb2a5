// The simulated machine (platform and emulated runtime) that a test, a
// benchmark or a fuzz input starts on.
#pragma once

namespace qstest {

// Which graphics APIs list the machine's one Intel adapter.
enum class Adapter { BothApis, D3D11Only };

// Every setting and record of the platform and the runtime back to the
// defaults (Windows 10.0, the runtime's own defaults), with one Intel
// adapter that Direct3D 9 lists too unless only Direct3D 11 is wanted.
void ResetMachine(Adapter adapter = Adapter::BothApis);

// ResetMachine, after freeing the objects the platform keeps for its
// records once they are released: a long run that resets between rounds
// would otherwise grow by every round's objects.
void ForgetMachine(Adapter adapter = Adapter::BothApis);

}  // namespace qstest

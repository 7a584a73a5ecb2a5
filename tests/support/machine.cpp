/*
 * Puts the simulated platform and runtime back to their defaults, then picks the adapters.
 */
#include "qstest/machine.h"

#include <qsemu/control.h>
#include <winsim/d3d_control.h>

namespace qstest {

void ResetMachine(Adapter adapter) {
    winsim::Reset();
    qsemu::Reset();
    if (adapter == Adapter::D3D11Only) {
        winsim::AdapterConfig intel;
        intel.listedByD3D9 = false;
        // Set after the reset, which would otherwise undo it.
        winsim::SetAdapters({intel});
    }
}

void ForgetMachine(Adapter adapter) {
    winsim::FreeReleasedObjects();
    ResetMachine(adapter);
}

}  // namespace qstest

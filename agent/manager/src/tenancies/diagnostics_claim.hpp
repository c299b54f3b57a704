#pragma once
// One diagnostics package at a time per tenancy (work_gate.hpp). A package
// zips the whole log folder, so requests made while one is built or
// uploaded, from a tray or the server, are folded into one more package,
// built when the current one is done with. The claim travels with the
// command, then the upload.

#include "manager/src/tenancies/work_gate.hpp"

namespace manager::tenancies {

using DiagnosticsState = WorkState;
using DiagnosticsGate = WorkGate;
using DiagnosticsClaim = WorkClaim;

inline DiagnosticsGate new_diagnostics_gate() { return new_work_gate(); }

}  // namespace manager::tenancies

// --check's account of the trust check: whether the library would refuse the
// file for who could have written it or replaced it, judged without opening it.
#pragma once

#include "check/PluginCheck.h"

namespace Inspect {

// Adds the finding to `check`: a problem while the check is `enforced`, a
// note under --no-trust-check. A file that cannot be looked at gets nothing
// here; reading it as ELF reports that.
void CheckTrust(FileCheck& check, bool enforced);

// The same for what else a load of the file would map: each library found
// (its file and the way to it), and the library's own walk of every route
// the dynamic linker would take (qDynamicLib_CheckDependencies), so that a
// run path into a directory others may write fails even when the library
// is found elsewhere first.
void CheckDependencyTrust(FileCheck& check, bool enforced);

}  // namespace Inspect

// --check's account of the trust check: whether the library would refuse the
// file for who could have written it or replaced it, judged without opening it.
#pragma once

#include "PluginCheck.h"

namespace Inspect {

// Adds the finding to `check`: a problem while the check is `enforced`, a
// note under --no-trust-check. A file that cannot be looked at gets nothing
// here; reading it as ELF reports that.
void CheckTrust(FileCheck& check, bool enforced);

}  // namespace Inspect

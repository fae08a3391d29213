// The signature options: the policy and key directory they set in the
// library, and --check's account of each file's signature.
#pragma once

#include "Options.h"
#include "check/PluginCheck.h"

#include <string>

namespace Inspect {

// Sets the key directory and the signature policy that --keys and
// --require-signature ask for (nothing without either). Empty on success,
// else why the signatures cannot be checked.
std::string ApplySignatureOptions(const Options& options);

// Adds the file's signature state to `check`: the signing key in a note, or
// why the signature fails, a problem under --require-signature and a note
// otherwise. Nothing while neither option was given.
void CheckSignature(FileCheck& check, const CheckReport& report);

// The same for the libraries a load of the file would map, as the library's
// own checks before dlopen judge them: a problem under --require-signature
// for the one refused, a note under --keys for those that load with a
// warning.
void CheckDependencySignatures(FileCheck& check, const CheckReport& report);

}  // namespace Inspect

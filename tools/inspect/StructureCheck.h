// --check's look at what the dynamic linker reads and trusts before a
// module's code runs: the very rules the library applies before dlopen.
#pragma once

#include <string>

namespace Inspect {

// The first inconsistency in the structure of the module at `path`, worded
// as the library words it when it refuses the file; empty when there is none,
// when the rules do not know the file's machine, or when the file cannot be
// read (reading it is reported elsewhere).
std::string FindStructureProblem(const std::string& path);

}  // namespace Inspect

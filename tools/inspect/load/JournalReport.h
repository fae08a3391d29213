// --journal FILE: what a host's crash journal holds, and --forgive PATH.
#pragma once

#include "Options.h"

#include <string>

namespace Inspect {

struct JournalRun {
    int exitStatus = 0;
    std::string output;
};

JournalRun ShowJournal(const Options& options);

}  // namespace Inspect

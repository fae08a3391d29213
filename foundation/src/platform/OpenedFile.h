// A file held open with the status taken of the open descriptor: what the
// checks of a module pass from one to the next, so that each reads the file
// the one before judged.
#pragma once

#include "platform/Descriptor.h"

#include <sys/stat.h>

namespace qapi {

struct OpenedFile {
    Descriptor descriptor;
    struct stat status {};
};

}  // namespace qapi

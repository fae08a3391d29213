// Runs the real orvplugin-inspect program and collects what it printed.
#pragma once

#include <string>
#include <vector>

namespace InspectorTest {

struct Result {
    int exitCode = -1;  // -1 when it did not exit normally (a signal)
    std::string out;
    std::string err;
};

Result Inspector(const std::vector<std::string>& arguments);

}  // namespace InspectorTest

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
// The same with `extraEnvironment` ("NAME=value" each) set for the run.
Result Inspector(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment);
// Another of the project's programs, run the same way.
Result RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extraEnvironment);

}  // namespace InspectorTest

// The two forms of every report: text for people, one JSON document for
// scripts. Both carry the same facts.
#pragma once

#include "load/Inspection.h"
#include "check/PluginCheck.h"

#include <string>

namespace Inspect {

std::string InspectionText(const InspectionReport& report, bool verbose);
std::string InspectionJson(const InspectionReport& report, bool verbose);
std::string CheckText(const CheckReport& report);
std::string CheckJson(const CheckReport& report);

}  // namespace Inspect

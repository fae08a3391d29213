/*
 * Turns caught failures and the foundation's opening warning into log records. The exception
 * reports end in one shared helper, so headline, nested chain and back trace come in the same
 * order for a plain failure, a destructor's or an unjoinable file's.
 */
#include "ManagerInternals.h"

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>
#include <qApi/qApi.h>

#include <stdexcept>

namespace OrvPlugin::detail {

using Orv::Logging::LogError;
using Orv::Logging::LogWarning;
using Orv::Logging::Orv_Log;

namespace {

void LogCaught(int line, const char* operation, const char* headline, const std::exception& e) {
    Orv_Log(line, ORV_SOURCE_LABEL, LogError, operation, "%s", headline);
    Orv::Exception::LogException(e, 0);
    Orv::Exception::LogBackTrace(e);
}

}  // namespace

void LogOpeningWarning(int line, const char* operation) {
    const char* warning = qDynamicLib_Warning();
    // An empty text means the foundation left no warning, and nothing is logged.
    if (*warning != '\0') {
        Orv_Log(line, ORV_SOURCE_LABEL, LogWarning, operation, "Opened without a valid signature: %s", warning);
    }
}

bool LogUnjoinable(const std::vector<UnjoinableFile>& unjoinable, const char* operation) {
    for (const UnjoinableFile& file : unjoinable) {
        try {
            // A stored exception can be read only by throwing it again; catching it inside the
            // loop lets the remaining files be reported too.
            std::rethrow_exception(file.failure);
        } catch (const std::exception& e) {
            LogCaughtException(__LINE__, operation, e);
        }
    }
    return unjoinable.empty();
}

void LogCaughtException(int line, const char* operation, const std::exception& e) {
    LogCaught(line, operation, "EXCEPTION THROWN: ", e);
}

void LogDestructorException(int line, const char* operation, const std::exception& e) {
    LogCaught(line, operation, "Exception thrown in destructor", e);
}

void LogDestructorUnknown(int line, const char* operation, const char* description) {
    LogDestructorException(line, operation, std::runtime_error(description));
}

}  // namespace OrvPlugin::detail

// The version gate: what a load policy makes of the host version a module
// declares. It only decides, so that a load, which runs the module's entry
// point, and the inspector, which reads the module's note, judge alike.
#pragma once

#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <optional>
#include <string>
#include <vector>

namespace OrvPlugin::detail {

// What a module offers the gate: the text of its version entry point (or of
// its note), a null text, or no entry point at all.
struct DeclaredHostVersion {
    enum class Kind { Text, NullText, NoEntryPoint };

    Kind kind = Kind::NoEntryPoint;
    std::string text;                       // for Text
    qStatus lookupStatus = StatusNotFound;  // for NoEntryPoint: why the lookup found none

    // A null `text` is NullText.
    static DeclaredHostVersion Of(const char* text);
    static DeclaredHostVersion Missing(qStatus lookupStatus);
};

struct VersionVerdict {
    // Why the load stops, as the text of its StatusVersion failure; empty
    // when it goes on.
    std::optional<std::string> refusal;
    // What a load that goes on warns of, each a record of its own.
    std::vector<std::string> warnings;
};

// Logs nothing and throws nothing of its own: a refusal is a verdict. Only
// std::bad_alloc can leave it. A null text is refused like one that does
// not parse.
VersionVerdict JudgeHostVersion(PluginLoadPolicy policy, const DeclaredHostVersion& declared);

}  // namespace OrvPlugin::detail

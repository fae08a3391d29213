// The file-name rules, and listing a large plugin directory against a bare
// readdir that applies the same rule.
#include "Micro.h"
#include "../hosts/PluginName.h"

#include <OrvPlugin/PluginManager.h>
#include <qApi/qApi.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench {

namespace {

// A mix like a real plugin directory: plugins in several letter cases, early
// plugins, and files that only look close.
std::string NameAt(std::size_t index) {
    char name[64];
    // Residues 0 to 3 pass IsPluginName and 4 to 7 fail it, so a full run of eight names holds
    // four plugins. The number in each name keeps names distinct, which the exclusive file
    // creation below relies on.
    switch (index % 8) {
        case 0: std::snprintf(name, sizeof name, "RuxAppCamera%06zu.so", index); break;
        case 1: std::snprintf(name, sizeof name, "RUXAPPGRID%06zu.SO", index); break;
        case 2: std::snprintf(name, sizeof name, "RuxAppBoot%06zu.x.so", index); break;
        case 3: std::snprintf(name, sizeof name, "ruxappTool%06zu.qext", index); break;
        // The rule reads only what follows the last dot, here "1", so this name fails although it
        // contains ".so".
        case 4: std::snprintf(name, sizeof name, "RuxAppTool%06zu.so.1", index); break;
        case 5: std::snprintf(name, sizeof name, "libRuxApp%06zu.so", index); break;
        case 6: std::snprintf(name, sizeof name, "notes%06zu.txt", index); break;
        // With no dot at all, the name is refused before any extension is compared.
        default: std::snprintf(name, sizeof name, "RuxAppData%06zu", index); break;
    }
    return name;
}

std::vector<std::string> Names(std::size_t count) {
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(NameAt(i));
    }
    return names;
}

// How many of the first `count` names the plain rule takes: what every
// listing and count below must come to.
std::size_t PluginNames(std::size_t count) {
    std::size_t plugins = 0;
    for (const std::string& name : Names(count)) {
        plugins += IsPluginName(name.c_str()) ? 1 : 0;
    }
    return plugins;
}

// The early plugins among them: one name in eight ends in ".x.so".
std::size_t EarlyPluginNames(std::size_t count) {
    // Early names sit at index 2 of each run of eight, so a partial run adds one only when it
    // reaches past index 2: 10 names give 1 + 0 = 1, 11 names give 1 + 1 = 2 (indexes 2 and 10).
    return count / 8 + (count % 8 > 2 ? 1 : 0);
}

void IsFileNamePlugin(benchmark::State& state) {
    const std::vector<std::string> names = Names(static_cast<std::size_t>(state.range(0)));
    const OrvPlugin::PluginManager manager;
    std::size_t plugins = 0;
    for (auto _ : state) {
        // Reset on each pass so that the count checked after the loop is that of one pass; a
        // running total would grow with the iteration count and fail Holds.
        plugins = 0;
        for (const std::string& name : names) {
            plugins += manager.IsFileNamePlugin(name.c_str()) ? 1 : 0;
        }
        benchmark::DoNotOptimize(plugins);
    }
    Holds(state, plugins, PluginNames(names.size()), "plugin names");
    // The size given here is what the linear fit requested in Sized is computed against.
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

void IsFileNameEarlyPlugin(benchmark::State& state) {
    std::vector<std::string> paths;
    for (const std::string& name : Names(static_cast<std::size_t>(state.range(0)))) {
        // Joined before the timed loop, so building the strings is not measured.
        paths.push_back("/usr/lib/orvplugin/plugins/" + name);
    }
    const OrvPlugin::PluginManager manager;
    std::size_t early = 0;
    for (auto _ : state) {
        early = 0;
        for (const std::string& path : paths) {
            early += manager.IsFileNameEarlyPlugin(path.c_str()) ? 1 : 0;
        }
        benchmark::DoNotOptimize(early);
    }
    Holds(state, early, EarlyPluginNames(paths.size()), "early plugin names");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// A directory of empty files named as above, made once per size and removed
// when the benchmarks end.
class NamedDirectory {
public:
    explicit NamedDirectory(std::size_t count) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/orvbench.XXXXXX";
        // mkdtemp overwrites the six X characters in place, so it needs the writable buffer, and
        // path_ can be taken from pattern only afterwards.
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("cannot make a directory from " + pattern);
        }
        path_ = pattern;
        // Stored before the first file is made, because Remove works from this list.
        names_ = Names(count);
        for (const std::string& name : names_) {
            const std::string file = path_ + '/' + name;
            // O_EXCL makes a repeated name an error instead of silently leaving fewer files than
            // names.
            const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_EXCL, 0644);
            if (fd < 0) {
                // A constructor that throws never gets its destructor run, so the partly filled
                // directory must be removed here. Unlinking names not yet created merely fails,
                // and Remove ignores that.
                Remove();
                throw std::runtime_error("cannot create " + file);
            }
            close(fd);
        }
    }
    ~NamedDirectory() { Remove(); }
    NamedDirectory(const NamedDirectory&) = delete;
    NamedDirectory& operator=(const NamedDirectory&) = delete;

    const std::string& Path() const { return path_; }

private:
    void Remove() {
        for (const std::string& name : names_) {
            unlink((path_ + '/' + name).c_str());
        }
        // rmdir takes only an empty directory, hence the unlinking first.
        rmdir(path_.c_str());
    }

    std::string path_;
    std::vector<std::string> names_;
};

// Both listing benchmarks come here with the same sizes, so they read the same files, and the cost
// of creating them falls outside the timed loops. The static map keeps each directory until the
// process exits normally, which also keeps the returned reference valid. If construction throws,
// the slot stays null and the next call tries again.
const std::string& DirectoryOf(std::size_t count) {
    static std::map<std::size_t, std::unique_ptr<NamedDirectory>> directories;
    auto& directory = directories[count];
    if (!directory) {
        directory = std::make_unique<NamedDirectory>(count);
    }
    return directory->Path();
}

void GetAllPluginPaths(benchmark::State& state) {
    const std::string& directory = DirectoryOf(static_cast<std::size_t>(state.range(0)));
    if (qDirectory_SetPlugin(directory.c_str()) != StatusOk) {
        state.SkipWithError(qError_Reason());
        return;
    }
    const OrvPlugin::PluginManager manager;
    std::size_t listed = 0;
    for (auto _ : state) {
        // Made inside the loop, so each iteration also pays for allocating and freeing the paths,
        // as BareReaddir does.
        std::vector<std::string> paths = manager.GetAllPluginPaths();
        benchmark::DoNotOptimize(paths.data());
        listed = paths.size();
    }
    qDirectory_SetPlugin(nullptr);
    Holds(state, listed, PluginNames(static_cast<std::size_t>(state.range(0))), "plugin paths listed");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

// What a host would write with no library: readdir, the same rule, the
// joined paths in a vector.
void BareReaddir(benchmark::State& state) {
    const std::string& directory = DirectoryOf(static_cast<std::size_t>(state.range(0)));
    std::size_t listed = 0;
    for (auto _ : state) {
        std::vector<std::string> paths;
        DIR* listing = opendir(directory.c_str());
        if (listing == nullptr) {
            state.SkipWithError("opendir failed");
            return;
        }
        while (const dirent* entry = readdir(listing)) {
            // This also drops "." and "..", which are shorter than the six-letter prefix.
            if (IsPluginName(entry->d_name)) {
                paths.push_back(directory + '/' + entry->d_name);
            }
        }
        closedir(listing);
        benchmark::DoNotOptimize(paths.data());
        listed = paths.size();
    }
    Holds(state, listed, PluginNames(static_cast<std::size_t>(state.range(0))), "plugin paths listed");
    state.SetComplexityN(state.range(0));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}

}  // namespace

void RegisterDiscoveryBenchmarks() {
    Sized(benchmark::RegisterBenchmark("IsFileNamePlugin", IsFileNamePlugin), 1000, 10000);
    Sized(benchmark::RegisterBenchmark("IsFileNameEarlyPlugin", IsFileNameEarlyPlugin), 1000, 10000);
    // The listing pair must keep equal sizes to stay comparable and share directories. In smoke
    // mode Sized divides the small size by 100: 100 files here, of which 12 * 4 + 4 = 52 are
    // plugins.
    Sized(benchmark::RegisterBenchmark("GetAllPluginPaths", GetAllPluginPaths), 10000, 100000);
    Sized(benchmark::RegisterBenchmark("BareReaddir", BareReaddir), 10000, 100000);
}

}  // namespace bench

// The dynamic linker's search as the check before dlopen and the inspector
// both walk it: the order of the directories, the tokens the linker expands,
// and the ld.so cache, read once for a walk of a load.
#include "TestSupport.h"

#include "modulecheck/elf/ElfMachine.h"
#include "modulecheck/search/NeedsWalk.h"

#include <gmock/gmock.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using qapi::modulesearch::Found;
using qapi::modulesearch::LdSoCache;
using qapi::modulesearch::Need;
using qapi::modulesearch::Place;
using qapi::modulesearch::Probe;
using qapi::modulesearch::SearchingObject;
using qapi::modulesearch::SearchSystem;
using qapi::modulesearch::Stage;
using qapitest::TemporaryDirectory;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

// Fixed values for everything but the machine, so that expected strings such as "libx86_64.so"
// hold on each host. Tests set the library path, the cache and secure mode themselves where they
// matter.
SearchSystem Plain() {
    SearchSystem system;
    system.machine = qapi::hostMachine;
    system.platform = "x86_64";
    system.lib = "lib/x86_64-linux-gnu";
    return system;
}

// An empty `rpath` or `runpath` stands for an object without that entry, so an entry that is
// present but empty can't be made here. The directory taken from `path` is what $ORIGIN becomes:
// "$ORIGIN/r2" in "/p/RuxAppA.so" gives "/p/r2".
SearchingObject Object(const std::string& path, const std::string& rpath, const std::string& runpath) {
    SearchingObject object{path, qapi::modulesearch::DirectoryOf(path), {}};
    object.facts.hasRpath = !rpath.empty();
    object.facts.rpath = rpath;
    object.facts.hasRunpath = !runpath.empty();
    object.facts.runpath = runpath;
    return object;
}

// An ld.so cache in glibc's new format listing each (name, path) for this
// host's machine.
std::string CacheListing(const std::vector<std::pair<std::string, std::string>>& libraries) {
    // Both sizes must match what is written below: an entry is three 4-byte fields, a 4-byte
    // osversion and an 8-byte hwcap, 24 bytes in all.
    constexpr std::size_t header = 48;
    constexpr std::size_t entry = 24;
    // Has to agree with the machine that Plain() sets, or the entries would be for another one.
    const std::int32_t flags = qapi::hostMachine == EM_AARCH64 ? 0x0a03 : 0x0303;
    std::string strings;
    std::string entries;
    // Appends the value's raw bytes in host order. The argument's type sets the field's width,
    // hence the casts at the calls.
    const auto put = [](std::string& into, const auto value) {
        into.append(reinterpret_cast<const char*>(&value), sizeof value);
    };
    // String offsets count from the start of the file, not of the string table. With two libraries
    // the strings start at 48 + 2 * 24 = 96.
    const std::size_t stringsStart = header + libraries.size() * entry;
    for (const auto& [name, path] : libraries) {
        put(entries, flags);
        // Each offset is taken before its string is appended. For "libA.so.1" as the first of two
        // entries, the name is at 96 and, after its 9 characters and the NUL, the path is at 106.
        put(entries, static_cast<std::uint32_t>(stringsStart + strings.size()));
        strings += name + '\0';
        put(entries, static_cast<std::uint32_t>(stringsStart + strings.size()));
        strings += path + '\0';
        put(entries, std::uint32_t{0});  // osversion
        put(entries, std::uint64_t{0});  // hwcap
    }
    // The magic is 20 bytes without the literal's NUL. The two counts bring it to 28, and the
    // resize fills with zeros up to 48. The header comes last because the size of the strings is
    // known only after the loop.
    std::string bytes = "glibc-ld.so.cache1.1";
    put(bytes, static_cast<std::uint32_t>(libraries.size()));
    put(bytes, static_cast<std::uint32_t>(strings.size()));
    bytes.resize(header, '\0');
    return bytes + entries + strings;
}

// Joins route and directory into one string, so that one comparison checks the order, the origin
// and the expansion. An empty directory shows as a route that ends in ": ".
std::vector<std::string> Described(const qapi::modulesearch::SearchPath& path) {
    std::vector<std::string> described;
    for (const auto& directory : path.directories) {
        described.push_back(directory.route + ": " + directory.directory);
    }
    return described;
}

}  // namespace

TEST(LinkerSearch, RunPathsComeInTheLinkersOrder) {
    // `chain` starts with the object that needs the library; the objects after it are those that
    // loaded it. `libraryPath` is given already split.
    struct Case {
        const char* name;
        std::vector<SearchingObject> chain;
        std::vector<std::string> libraryPath;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"DT_RPATH of the needing object, then of those that loaded it, then LD_LIBRARY_PATH",
         {Object("/p/libNeeds.so", "/r1", ""), Object("/p/RuxAppA.so", "$ORIGIN/r2:/r3", "")},
         {"/env"},
         {"DT_RPATH of /p/libNeeds.so: /r1", "DT_RPATH of /p/RuxAppA.so: /p/r2", "DT_RPATH of /p/RuxAppA.so: /r3",
          "LD_LIBRARY_PATH: /env"}},
        {"a DT_RUNPATH of the needing object: no DT_RPATH of any object, its DT_RUNPATH after LD_LIBRARY_PATH",
         {Object("/p/libNeeds.so", "/r1", "/u1"), Object("/p/RuxAppA.so", "/r2", "")},
         {"/env"},
         {"LD_LIBRARY_PATH: /env", "DT_RUNPATH of /p/libNeeds.so: /u1"}},
        {"a loader with both: its DT_RPATH is ignored, its DT_RUNPATH is its own",
         {Object("/p/libNeeds.so", "", ""), Object("/p/RuxAppA.so", "/r2", "/u2")},
         {},
         {}},
        {"';' separates LD_LIBRARY_PATH's entries but not a run path's; an empty entry is the working directory",
         {Object("/p/libNeeds.so", "", "/u1;/u2::/u3")},
         {},
         {"DT_RUNPATH of /p/libNeeds.so: /u1;/u2", "DT_RUNPATH of /p/libNeeds.so: ",
          "DT_RUNPATH of /p/libNeeds.so: /u3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SearchSystem system = Plain();
        system.libraryPath = c.libraryPath;
        EXPECT_THAT(Described(qapi::modulesearch::SearchPathFor(c.chain, system)), ElementsAreArray(c.expected));
    }
    // $ORIGIN in LD_LIBRARY_PATH is the executable's directory.
    const std::string executable = qapi::modulesearch::ExecutablePath();
    // The expectation below is built from this path, so an empty one would make the comparison
    // meaningless.
    ASSERT_FALSE(executable.empty());
    EXPECT_THAT(qapi::modulesearch::ThisProcess(qapi::hostMachine, "/a;/b:$ORIGIN/c").libraryPath,
                ElementsAre("/a", "/b", qapi::modulesearch::DirectoryOf(executable) + "/c"));
}

// DF_1_NODEFLIB: no default directory, and no cache entry in one.
TEST(LinkerSearch, NoDefaultLibrariesKeepsOnlyCacheEntriesOutsideTheDefaultDirectories) {
    const TemporaryDirectory directory;
    const std::string cachePath = directory / "ld.so.cache";
    // Two entries under one name, differing only in directory, so that only the rule on default
    // directories can tell them apart.
    qapitest::WriteFile(cachePath, CacheListing({{"libA.so.1", "/usr/lib/libA.so.1"}, {"libA.so.1", "/opt/a/libA.so.1"}}));
    SearchSystem system = Plain();
    qapi::modulesearch::SearchPath path;
    path.noDefaultLibraries = true;
    LdSoCache cache(cachePath);
    std::vector<std::string> found;
    // Places from both stages go into one list. The single match below therefore also shows that
    // the default directories stage gave none.
    for (const Stage stage : {Stage::Cache, Stage::DefaultDirectories}) {
        for (const Place& place : qapi::modulesearch::PlacesAt(stage, "libA.so.1", path, cache, system)) {
            found.push_back(place.path);
        }
    }
    EXPECT_THAT(found, ElementsAre("/opt/a/libA.so.1"));
}

TEST(LinkerSearch, TokensExpandInOnePassAndATokenWithoutAValueDropsTheText) {
    // In both results nullopt means that the whole text is dropped. That differs from an unknown
    // or malformed token, which stays in the text as written: "$ORIGINAL" isn't read as "$ORIGIN"
    // followed by "AL".
    struct Case {
        const char* text;
        bool secure;
        std::optional<std::string> expanded;  // as a run path entry
        std::optional<std::string> needed;    // as a DT_NEEDED
    };
    const std::vector<Case> cases = {
        {"$ORIGIN/../lib/libpython3.12.so.1.0", false, "/o/../lib/libpython3.12.so.1.0",
         "/o/../lib/libpython3.12.so.1.0"},
        {"${ORIGIN}/x", false, "/o/x", "/o/x"},
        {"lib$PLATFORM.so", false, "libx86_64.so", "libx86_64.so"},
        {"/usr/$LIB/x", false, "/usr/lib/x86_64-linux-gnu/x", "/usr/lib/x86_64-linux-gnu/x"},
        {"$ORIGINAL/x", false, "$ORIGINAL/x", "$ORIGINAL/x"},
        {"${ORIGIN/x", false, "${ORIGIN/x", "${ORIGIN/x"},
        {"$FOO/x", false, "$FOO/x", "$FOO/x"},
        // Secure mode keeps $ORIGIN only as a run path's whole first
        // component, and takes no token at all in a DT_NEEDED.
        {"$ORIGIN/x", true, "/o/x", std::nullopt},
        {"/a/$ORIGIN", true, std::nullopt, std::nullopt},
        {"$ORIGINx", true, "$ORIGINx", "$ORIGINx"},
        {"libx.so", true, "libx.so", "libx.so"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        SearchSystem system = Plain();
        system.secure = c.secure;
        EXPECT_EQ(qapi::modulesearch::ExpandTokens(c.text, "/o", system), c.expanded);
        EXPECT_EQ(qapi::modulesearch::NeededName(c.text, "/o", system), c.needed);
    }
    SearchSystem unknownPlatform = Plain();
    // $PLATFORM is still a known token but now has no value. In a list only the entry that holds
    // it goes: "/a" and "/b" keep their order, and no empty entry, which would mean the working
    // directory, is left between them.
    unknownPlatform.platform.clear();
    EXPECT_EQ(qapi::modulesearch::ExpandTokens("/a/$PLATFORM", "/o", unknownPlatform), std::nullopt);
    EXPECT_THAT(qapi::modulesearch::RunPathDirectories("/a:/a/$PLATFORM:/b", "/o", unknownPlatform),
                ElementsAre("/a", "/b"));
}

namespace {

// Takes every file in `directory` and records where each need was found;
// after the first, the cache file is removed, as an ldconfig run might
// replace it meanwhile.
class CacheRecorder final : public qapi::modulesearch::NeedsVisitor {
public:
    CacheRecorder(std::string directory, std::string cache)
        : directory_(std::move(directory)), cache_(std::move(cache)) {}

    bool Wants(const Need&) override { return true; }
    qapi::Outcome EnterRunPaths(const Need&, const std::vector<Place>&) override { return {}; }
    Probe Look(const Need&, const Place& place) override {
        // Places outside the test's directory are skipped, so a library of the same name installed
        // on the host can't change the result.
        const bool ours = place.path.compare(0, directory_.size(), directory_) == 0 &&
                          std::filesystem::is_regular_file(place.path);
        return {ours ? Probe::Take : Probe::Skip, {}};
    }
    qapi::Result<std::vector<SearchingObject>> Searched(const Need& need, const Found& found) override {
        heard.push_back(need.name + " => " + (found.outcome == Found::Taken ? found.place.path + " (" + found.place.route + ")" : "not found"));
        // Runs for each need, found or not. Once the file is gone, remove() just returns false, so
        // the later calls do no harm.
        std::filesystem::remove(cache_);
        // No further objects to search from: the files taken hold plain text and have no needs of
        // their own.
        return std::vector<SearchingObject>();
    }

    std::vector<std::string> heard;

private:
    std::string directory_;
    std::string cache_;
};

}  // namespace

// The linker maps the cache for each dlopen: a walk reads it once, when a
// search first reaches it, and the next walk reads it again.
TEST(LinkerSearch, AWalkReadsTheCacheOnceAndTheNextWalkReadsItAgain) {
    const TemporaryDirectory directory;
    const std::string libraries = directory / "lib";
    std::filesystem::create_directory(libraries);
    std::vector<std::pair<std::string, std::string>> listed;
    for (const char* name : {"libqApiCachedA.so.1", "libqApiCachedB.so.1", "libqApiCachedC.so.1"}) {
        // The content needn't be ELF, as CacheRecorder::Look asks only for a regular file.
        qapitest::WriteFile(libraries + "/" + name, std::string("a library"));
        listed.emplace_back(name, libraries + "/" + name);
    }
    SearchSystem system = Plain();
    system.cache = directory / "ld.so.cache";
    qapitest::WriteFile(system.cache, CacheListing(listed));
    // The module is never written to disk; its needs are filled in by hand below, in the order in
    // which `heard` is expected.
    SearchingObject module{directory / "RuxAppCached.so", directory.Path().string(), {}};
    for (const auto& library : listed) {
        module.facts.needed.push_back(library.first);
    }

    CacheRecorder first(libraries, system.cache);
    ASSERT_TRUE(qapi::modulesearch::WalkNeeds(module, {}, system, first));
    // Shows that the file went away during the walk. The second and third libraries were looked up
    // after that, so their places came from what had been read for the first.
    ASSERT_FALSE(std::filesystem::exists(system.cache));
    EXPECT_THAT(first.heard, ElementsAre("libqApiCachedA.so.1 => " + libraries + "/libqApiCachedA.so.1 (ld.so cache)",
                                         "libqApiCachedB.so.1 => " + libraries + "/libqApiCachedB.so.1 (ld.so cache)",
                                         "libqApiCachedC.so.1 => " + libraries + "/libqApiCachedC.so.1 (ld.so cache)"));

    // The libraries are still on disk and Look would take them, but only the cache names their
    // directory. "not found" thus shows that nothing read by the first walk was kept for this one.
    CacheRecorder second(libraries, system.cache);
    ASSERT_TRUE(qapi::modulesearch::WalkNeeds(module, {}, system, second));
    EXPECT_THAT(second.heard, ElementsAre("libqApiCachedA.so.1 => not found", "libqApiCachedB.so.1 => not found",
                                          "libqApiCachedC.so.1 => not found"));
}

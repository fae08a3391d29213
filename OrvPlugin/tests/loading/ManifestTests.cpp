// What a plugin offers, known before any of its code runs: manifests read
// back as orvplugin_add_plugin wrote them, the catalogue of a plugin
// directory judged as a Load judges, loading by type, and a record that
// differs from its manifest.
#include "LoadingSupport.h"

#include <journal/JournalFormat.h>

#include <LoadingFixtures.h>
#include <OrvPlugin/PluginManager.h>
#include <OrvPlugin/PluginManifest.h>
#include <qApi/qApi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace OrvPlugin {
// Found by the comparisons of offer lists below.
static bool operator==(const PluginOffer& a, const PluginOffer& b) { return a.type == b.type && a.name == b.name; }
}  // namespace OrvPlugin

namespace LoadingTest {
namespace {

using OrvPlugin::CheckMinimum;
using OrvPlugin::PluginCatalogueEntry;
using OrvPlugin::PluginManifest;
using OrvPlugin::PluginOffer;

// The parentheses pick the constructor that takes a count and a character. Braces would be read as
// a list of characters.
std::string Repeated(char c, std::size_t count) { return std::string(count, c); }

TEST(ReadPluginManifest, ReadsBackWhatOrvpluginAddPluginWrote) {
    // Offers "type.1"/"object 1" up to "type.32"/"object 32". Vectors compare element by element,
    // so a manifest read back in another order fails as surely as one with an offer missing.
    std::vector<PluginOffer> many;
    for (int i = 1; i <= 32; ++i) {
        many.push_back({"type." + std::to_string(i), "object " + std::to_string(i)});
    }
    // One string at the length limit serves as both the type and the name of a single offer, so
    // the two fields are tried at that length together.
    const std::string longest = Repeated('n', OrvPlugin::ManifestMaxType);
    struct Case {
        const char* path;
        PluginManifest expected;
    };
    const std::vector<Case> cases = {
        {Fixtures::ManifestAlphaBeta,
         {"Alpha and beta", "1.2.3", "Offers alpha and beta", "8.5.62.52", {{"alpha", "First"}, {"beta", "Second"}}}},
        {Fixtures::ManifestManyOffers, {"Many", "1", "", "8.5.62.52", many}},
        {Fixtures::ManifestLongest,
         {Repeated('n', OrvPlugin::ManifestMaxLibraryName), "255.255.255.255",
          Repeated('d', OrvPlugin::ManifestMaxDescription), "8.5.62.52", {{longest, longest}}}},
        {Fixtures::ManifestUtf8,
         {"Wetterstation Zürich", "0.9", "Température, 湿度 \"and\" a\\b", "8.5.62.52",
          {{"capteur.température", "Thermomètre 🌡"}}}},
        {Fixtures::ManifestNewer, {"Newer", "1.0", "", "9.0.0.0", {{"alpha", "Later"}}}},
    };
    for (const Case& c : cases) {
        // Adds the path to any failure in this pass of the loop, since the expectations below are
        // the same for every row.
        SCOPED_TRACE(c.path);
        const std::optional<PluginManifest> read = OrvPlugin::ReadPluginManifest(c.path);
        // Has to be an ASSERT: the lines below dereference the optional, which must not happen
        // when it is empty.
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->libraryName, c.expected.libraryName);
        EXPECT_EQ(read->libraryVersion, c.expected.libraryVersion);
        EXPECT_EQ(read->description, c.expected.description);
        EXPECT_EQ(read->hostVersion, c.expected.hostVersion);
        EXPECT_EQ(read->plugins, c.expected.plugins);
    }
    // A real module that carries no manifest gives an empty optional. A file that is no module at
    // all throws, as the next test shows, so callers can tell the two apart.
    EXPECT_EQ(OrvPlugin::ReadPluginManifest(Fixtures::AllEntryPoints), std::nullopt) << "a module without one";
}

TEST(ReadPluginManifest, AFileThatIsNoModuleThrowsNamingItAndWhy) {
    try {
        OrvPlugin::ReadPluginManifest(Fixtures::NotALibrary);
        // Reached when the call returns normally. An exception of another type passes the handler
        // below and fails the test through the framework.
        FAIL() << "no exception";
    } catch (const Orv::Exception& e) {
        // The std::string makes this a comparison of text and not of addresses.
        EXPECT_EQ(std::string(e.Operation()), "ReadPluginManifest");
        EXPECT_THAT(e.what(), ::testing::HasSubstr(Fixtures::NotALibrary));
        EXPECT_THAT(e.what(), ::testing::HasSubstr("not an ELF file"));
    }
}

// The module's bytes with the layout word of its manifest set to 7.
std::string WithDamagedManifest(TempDirectory& folder, const std::string& name) {
    // Binary mode keeps the bytes as they are, since the copy may differ from the module in one
    // byte only.
    std::ifstream in(Fixtures::ManifestAlphaBeta, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The search text is the name with its length before it: 0x0e is 14, the number of characters
    // in "Alpha and beta". The explicit 2 keeps the zero byte, at which a plain C string would
    // end. The name stands in a literal of its own because its "A" would otherwise be read as one
    // more hex digit of the escape.
    const std::string libraryName = std::string("\x0e\x00", 2) + "Alpha and beta";
    const std::size_t at = bytes.find(libraryName);
    // An EXPECT, because ASSERT needs a function that returns void. Without a match the failure is
    // recorded and the copy is written unchanged.
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) {
        // Counted back from the length bytes, not from the name. One byte is overwritten in place,
        // so the size and all other offsets stay, and "layout 7" is what the catalogue's reason
        // must then mention.
        bytes[at - 8] = 7;  // the layout word's low byte
    }
    return folder.AddFile(name, bytes);
}

// Makes it visible whether module code ran. The environment variable names a file that a fixture's
// constructor creates, and the tests look for that file. It lies beside the "plugins" directory
// and not in it, so it cannot turn up as a catalogue entry.
class CatalogueTest : public LoadingTestBase {
protected:
    void SetUp() override {
        LoadingTestBase::SetUp();
        mark_ = Folder().PathOf("constructed");
        // The environment belongs to the whole process, so TearDown has to unset this again or
        // later tests would inherit a path into this test's folder.
        setenv("ORVPLUGIN_TEST_CONSTRUCTOR_MARK", mark_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("ORVPLUGIN_TEST_CONSTRUCTOR_MARK");
        LoadingTestBase::TearDown();
    }
    // Once true this stays true for the rest of the test, as nothing here deletes the mark. A
    // check that no code ran must therefore come before the first Load that is meant to succeed.
    bool AnyConstructorRan() const { return std::filesystem::exists(mark_); }

    // A journal, made before the manager opens it, that holds `held` after
    // one death while creating and `pending` with a death of unknown cause.
    void OpenJournal(const std::string& held, const std::string& pending) {
        namespace journal = OrvPlugin::journal;
        journal::Entry quarantined;
        quarantined.path = held;
        quarantined.loadDeaths = 1;
        quarantined.load.step = journal::Step::Create;
        journal::Entry probed;
        probed.path = pending;
        probed.probeStep = journal::Step::Create;
        const std::vector<unsigned char> bytes = journal::Write({quarantined, probed});
        const std::string path = Folder().PathOf("host.journal");
        // The stream is a temporary that is destroyed at the end of this statement, which flushes
        // and closes the file before SetCrashJournal is given its path.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        Manager().SetCrashJournal(path, 1);
    }

    std::string mark_;
};

// Finds an entry by its exact path, so the tests need not rely on the catalogue's order. The
// result refers into `entries`, which must outlive it.
const PluginCatalogueEntry& EntryOf(const std::vector<PluginCatalogueEntry>& entries, const std::string& path) {
    for (const PluginCatalogueEntry& entry : entries) {
        if (entry.path == path) {
            return entry;
        }
    }
    // Static, so that the reference returned stays valid. ADD_FAILURE does not end the test, and
    // the caller goes on with this empty entry.
    static const PluginCatalogueEntry none;
    ADD_FAILURE() << path << " is not in the catalogue";
    return none;
}

TEST_F(CatalogueTest, JudgesEachFileAsALoadWouldWithoutRunningAnyOfIt) {
    TempDirectory& folder = Folder();
    const std::string plugins = folder.AddDirectory("plugins");
    // Returns the path of the copy, which is the key for EntryOf and the argument for Load further
    // down.
    const auto add = [&](const char* source, const std::string& name) {
        return folder.AddCopy(source, "plugins/" + name);
    };
    const std::string good = add(Fixtures::ManifestAlphaBeta, "RuxAppGood.so");
    const std::string bare = add(Fixtures::ManifestNone, "RuxAppWithoutManifest.so");
    const std::string held = add(Fixtures::ManifestBeta, "RuxAppHeld.so");
    const std::string pending = add(Fixtures::ManifestBeta, "RuxAppPending.so");
    const std::string newer = add(Fixtures::ManifestNewer, "RuxAppNewer.so");
    const std::string exposed = add(Fixtures::ManifestBeta, "RuxAppExposed.so");
    // With `add` the other permission bits stay. The default would replace them all and leave the
    // file without read permission for its owner.
    std::filesystem::permissions(exposed, std::filesystem::perms::others_write, std::filesystem::perm_options::add);
    const std::string damaged = WithDamagedManifest(folder, "plugins/RuxAppDamaged.so");
    // Comes after the copies, because the journal records their paths, and before Catalogue, which
    // has to take it into account.
    OpenJournal(held, pending);
    const PluginDirectoryScope directory(plugins);
    // Capturing starts before Catalogue, so the check for no messages covers the whole call.
    LogCapture log;

    const std::vector<PluginCatalogueEntry> entries = Manager().Catalogue(CheckMinimum);

    EXPECT_FALSE(AnyConstructorRan());
    EXPECT_EQ(Manager().Count(), 0u);
    EXPECT_THAT(log.Messages(), ::testing::IsEmpty());
    // Refused files are listed too: seven were put in and seven come back. The journal lies one
    // level up and is not counted.
    ASSERT_EQ(entries.size(), 7u);
    const PluginCatalogueEntry& goodEntry = EntryOf(entries, good);
    EXPECT_TRUE(goodEntry.loadable) << goodEntry.reason;
    EXPECT_EQ(goodEntry.reason, "");
    ASSERT_TRUE(goodEntry.manifest.has_value());
    EXPECT_EQ(goodEntry.manifest->libraryName, "Alpha and beta");
    EXPECT_EQ(goodEntry.manifest->hostVersion, "8.5.62.52");
    // A missing manifest is no ground for refusal: the entry is loadable and its manifest is
    // simply empty.
    EXPECT_TRUE(EntryOf(entries, bare).loadable);
    EXPECT_EQ(EntryOf(entries, bare).manifest, std::nullopt);
    EXPECT_TRUE(EntryOf(entries, newer).manifest.has_value()) << "a refused file still shows what it offers";

    // Checked apart from the table below, which demands that Load fail with the catalogue's very
    // words. Here the catalogue leaves the verdict to a probe.
    const PluginCatalogueEntry& pendingEntry = EntryOf(entries, pending);
    EXPECT_FALSE(pendingEntry.loadable);
    EXPECT_THAT(pendingEntry.reason, ::testing::HasSubstr("probe")) << "deciding it needs a probe";

    // Each file's verdict is the Load's: what the Load throws is the reason.
    struct Refused {
        std::string path;
        qStatus status;
        const char* words;
    };
    const std::vector<Refused> refused = {
        {held, StatusQuarantined, "is quarantined"},
        {newer, StatusVersion, "Check Minimum"},
        {exposed, StatusUntrusted, "writable by others"},
        {damaged, StatusError, "layout 7"},
    };
    for (const Refused& file : refused) {
        SCOPED_TRACE(file.path);
        const PluginCatalogueEntry& entry = EntryOf(entries, file.path);
        EXPECT_FALSE(entry.loadable);
        EXPECT_THAT(entry.reason, ::testing::HasSubstr(file.words));
        // CatchNested hands back the inner failure of the Load. Its text must equal the
        // catalogue's reason in full, whereas `words` is just a fragment that shows the expected
        // rule was the one applied.
        const NestedFailure failure = CatchNested([&] { Manager().Load(file.path.c_str(), CheckMinimum); });
        EXPECT_EQ(failure.innerStatus, file.status);
        EXPECT_EQ(failure.innerWhat, entry.reason);
    }
    // The two loadable files come last, because loading them runs their code. A count of 2
    // afterwards also shows that none of the refused loads left an entry behind.
    Manager().Load(good.c_str(), CheckMinimum);
    Manager().Load(bare.c_str(), CheckMinimum);
    EXPECT_EQ(Manager().Count(), 2u);
    // Without this the earlier check that no constructor ran would prove nothing, since it would
    // also pass with a fixture that never writes the mark.
    EXPECT_TRUE(AnyConstructorRan()) << "precondition: the fixture's constructor marks";
}

TEST_F(CatalogueTest, AnUnsignedFileUnderSignatureRequireIsNotLoadable) {
    const std::string plugins = Folder().AddDirectory("plugins");
    const std::string good = Folder().AddCopy(Fixtures::ManifestAlphaBeta, "plugins/RuxAppGood.so");
    const std::string keys = Folder().AddDirectory("keys");
    ASSERT_EQ(qDynamicLib_SetKeyDirectory(keys.c_str()), StatusOk);
    ASSERT_EQ(qDynamicLib_SetSignaturePolicy(SignatureRequire), StatusOk) << qError_Reason();
    const PluginDirectoryScope directory(plugins);
    const std::vector<PluginCatalogueEntry> entries = Manager().Catalogue(CheckMinimum);
    // Taken under the same policy as the catalogue, so that the two reasons can be compared.
    const NestedFailure failure = CatchNested([&] { Manager().Load(good.c_str(), CheckMinimum); });
    // The policy and key directory are put back before the ASSERT below, which returns from the
    // test when it fails and would skip these lines.
    qDynamicLib_SetSignaturePolicy(SignatureOff);
    qDynamicLib_SetKeyDirectory(nullptr);

    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].loadable);
    EXPECT_THAT(entries[0].reason, ::testing::HasSubstr("StatusUnsigned"));
    EXPECT_EQ(failure.innerWhat, entries[0].reason);
    EXPECT_TRUE(entries[0].manifest.has_value()) << "a refused file still shows what it offers";
    // This comes after the attempted Load as well, so the signature is judged before the module's
    // constructors get to run.
    EXPECT_FALSE(AnyConstructorRan());
}

TEST_F(CatalogueTest, UnderBlockAllNothingIsLoadableAndAModuleWithoutAHostVersionNoteOnlyUnderAllowAll) {
    const std::string plugins = Folder().AddDirectory("plugins");
    const std::string good = Folder().AddCopy(Fixtures::ManifestAlphaBeta, "plugins/RuxAppGood.so");
    const PluginDirectoryScope directory(plugins);
    const std::vector<PluginCatalogueEntry> blocked = Manager().Catalogue(OrvPlugin::BlockAll);
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_FALSE(blocked[0].loadable);
    EXPECT_THAT(blocked[0].reason, ::testing::HasSubstr("Block All"));

    // A module that defines the version entry point by hand has no note.
    std::filesystem::remove(good);
    // The first module has just been removed, so this one is alone in the directory and is the
    // entry that at(0) names below.
    const std::string unnoted = Folder().AddCopy(Fixtures::VersionOlder, "plugins/RuxAppUnnoted.so");
    ASSERT_EQ(OrvPlugin::ReadPluginManifest(unnoted), std::nullopt);
    EXPECT_FALSE(Manager().Catalogue(CheckMinimum).at(0).loadable);
    EXPECT_THAT(Manager().Catalogue(CheckMinimum).at(0).reason, ::testing::HasSubstr("known only by running it"));
    // The same file that Check Minimum turns down: Allow All does not depend on the version, so
    // not knowing it is no obstacle.
    EXPECT_TRUE(Manager().Catalogue(OrvPlugin::AllowAll).at(0).loadable);
}

TEST_F(CatalogueTest, LoadProvidingPicksByTypeKeepsWhatIsRegisteredAndLoadsAFileOnce) {
    const std::string plugins = Folder().AddDirectory("plugins");
    const std::string alphaBeta = Folder().AddCopy(Fixtures::ManifestAlphaBeta, "plugins/RuxAppAlphaBeta.so");
    const std::string beta = Folder().AddCopy(Fixtures::ManifestBeta, "plugins/RuxAppBeta.so");
    const std::string bare = Folder().AddCopy(Fixtures::AllEntryPoints, "plugins/RuxAppBare.so");
    const PluginDirectoryScope directory(plugins);
    // Sorted, so the result does not depend on the order of loading, and expected lists must be in
    // alphabetical order: AlphaBeta, Bare, Beta. A file registered twice would show up as a
    // repeated path.
    const auto registered = [&] {
        std::vector<std::string> paths;
        for (unsigned long long i = 0; i < Manager().Count(); ++i) {
            paths.push_back(Manager().InfoAt(i).path);
        }
        std::sort(paths.begin(), paths.end());
        return paths;
    };
    // Registered ahead of the calls by type, so that the calls below can show it is neither
    // dropped nor loaded a second time.
    Manager().Load(beta.c_str(), CheckMinimum);

    // Alpha: the one that lists it and the one that cannot tell; beta stays.
    EXPECT_TRUE(Manager().LoadProviding("alpha", CheckMinimum));
    EXPECT_EQ(registered(), (std::vector<std::string>{alphaBeta, bare, beta}));
    // Beta: every file that offers it is registered already.
    EXPECT_TRUE(Manager().LoadProviding("beta", CheckMinimum));
    EXPECT_EQ(Manager().Count(), 3u);
    // Nothing offers gamma: only what cannot tell is tried, and it is loaded.
    Manager().UnloadAll("");
    // The result is true although no manifest here lists gamma, so it is no proof that a plugin of
    // that type was found.
    EXPECT_TRUE(Manager().LoadProviding("gamma", CheckMinimum));
    EXPECT_EQ(registered(), std::vector<std::string>{bare});
}

TEST_F(CatalogueTest, EachDifferenceBetweenTheRecordAndItsManifestIsOneWarningAndTheLoadGoesOn) {
    LogCapture log;
    Manager().Load(Fixtures::ManifestMismatched, CheckMinimum);
    // At(0) below needs an entry, so the test stops here if the mismatch kept the module out.
    ASSERT_EQ(Manager().Count(), 1u);
    // Where the two disagree, the registered library goes by its record's name and not by the
    // manifest's.
    EXPECT_STREQ(Manager().At(0)->Name(), "Actual name");
    const std::string file = std::string("Plugin ") + Fixtures::ManifestMismatched + ": ";
    std::vector<std::string> warnings;
    for (const auto& record : log.Records()) {
        // Other records of the load, which are not under test, are passed over here.
        if (record.flags == Orv::Logging::LogWarning) {
            warnings.push_back(record.message);
        }
    }
    // Compares the number and order of the warnings as well as their text: library name, version,
    // what the record has beyond the manifest, then what the manifest has beyond the record.
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            file + "its manifest names the library \"Declared name\", its record \"Actual name\".",
                            file + "its manifest gives the version 1.0, its record 2.0.0.0.",
                            file + "its record holds a plugin of type \"delta\", which its manifest does not list.",
                            file + "its manifest lists a plugin of type \"gamma\" (\"Missing\"), which no plugin of "
                                   "its record has.",
                        }));

    // Drops the four warnings above, which would otherwise fail the loop below. The module loaded
    // next is the counterpart: its manifest and record agree, so it must cause no warning.
    log.Clear();
    Manager().Load(Fixtures::ManifestAlphaBeta, CheckMinimum);
    for (const auto& record : log.Records()) {
        EXPECT_NE(record.flags, Orv::Logging::LogWarning) << record.message;
    }
}

}  // namespace
}  // namespace LoadingTest

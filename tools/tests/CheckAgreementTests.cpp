// --check says whether a file will load, without running it: over the
// example plugins, the broken fixtures, the builds of a plugin by the
// linkers and options in use, and changed copies of a good module, it
// agrees with a load of the same file in a child of the inspector.
#include "check/ElfFile.h"
#include "ElfFixture.h"
#include "JsonValue.h"
#include "RunInspector.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

namespace {

using InspectorTest::Inspector;
using JsonTest::Value;

const std::string Examples = ORVPLUGIN_EXAMPLE_PLUGIN_DIR;
const std::string Broken = ORVPLUGIN_BROKEN_PLUGIN_DIR;

struct Verdicts {
    bool checkPassed;
    bool loaded;
    std::string checkOutput;
    std::string loadOutput;
};

Verdicts Judge(const std::string& path) {
    const InspectorTest::Result check = Inspector({"--check", "--json", path});
    const InspectorTest::Result load = Inspector({"--json", path});
    return {JsonTest::Parse(check.out)["success"].Bool(), JsonTest::Parse(load.out)["success"].Bool(), check.out,
            load.out};
}

void ExpectAgreement(const std::string& name, const std::string& path) {
    const Verdicts verdicts = Judge(path);
    EXPECT_EQ(verdicts.checkPassed, verdicts.loaded)
        << name << ": --check " << (verdicts.checkPassed ? "passed" : "failed") << " a file whose load "
        << (verdicts.loaded ? "succeeded" : "failed") << "\n--check: " << verdicts.checkOutput
        << "\nload: " << verdicts.loadOutput;
}

// The first undefined dynamic symbol's name, as the string table holds it.
std::size_t UndefinedSymbolName(const qapitest::ElfFixture& f) {
    const std::size_t strings = *f.FileOffset(f.DynamicValue(DT_STRTAB));
    const std::size_t symbols = *f.FileOffset(f.DynamicValue(DT_SYMTAB));
    for (std::size_t i = 1;; ++i) {
        const auto symbol = f.Get<Elf64_Sym>(symbols + i * sizeof(Elf64_Sym));
        if (symbol.st_shndx == SHN_UNDEF && ELF64_ST_BIND(symbol.st_info) == STB_GLOBAL) {
            return strings + symbol.st_name;
        }
    }
}

// The first version the module needs, as DT_VERNEED's first record holds
// it.
std::size_t FirstNeededVersion(const qapitest::ElfFixture& f) {
    const std::size_t need = f.TableOffset(DT_VERNEED);
    return need + f.Get<Elf64_Verneed>(need).vn_aux;
}

// The dynamic entry that names `library` as needed.
std::size_t NeededEntry(const qapitest::ElfFixture& f, const std::string& library) {
    const std::size_t strings = f.TableOffset(DT_STRTAB);
    for (std::size_t i = 0; i < f.DynamicCount(); ++i) {
        const Elf64_Dyn entry = f.DynamicEntry(i);
        if (entry.d_tag == DT_NEEDED && library == f.Bytes().data() + strings + entry.d_un.d_val) {
            return f.DynamicEntryOffset(i);
        }
    }
    throw std::runtime_error("the module does not need " + library);
}

struct GnuHashTable {
    std::size_t bloom;
    std::size_t bloomWords;
    std::size_t chains;
    std::uint32_t symbolOffset;
};

GnuHashTable GnuHash(const qapitest::ElfFixture& f) {
    const std::size_t table = f.TableOffset(DT_GNU_HASH);
    const auto buckets = f.Get<std::uint32_t>(table);
    const auto bloomWords = f.Get<std::uint32_t>(table + 8);
    return {table + 16, bloomWords, table + 16 + std::size_t{bloomWords} * 8 + std::size_t{buckets} * 4,
            f.Get<std::uint32_t>(table + 4)};
}

std::size_t SymbolIndex(const qapitest::ElfFixture& f, const std::string& name) {
    return (f.SymbolOffset(name) - f.TableOffset(DT_SYMTAB)) / sizeof(Elf64_Sym);
}

// The symbol's DT_VERSYM entry: a version index, with 0x8000 for hidden.
void SetSymbolVersion(qapitest::ElfFixture& f, const std::string& name, std::uint16_t version) {
    f.Set<std::uint16_t>(f.TableOffset(DT_VERSYM) + SymbolIndex(f, name) * 2, version);
}

struct Mutant {
    const char* name;
    std::function<void(qapitest::ElfFixture&)> edit;
};

std::vector<Mutant> Mutants() {
    return {
        // What strip-like tools and packers leave: the loader never reads
        // section headers.
        {"section headers zeroed",
         [](qapitest::ElfFixture& f) {
             Elf64_Ehdr header = f.Header();
             std::memset(f.Bytes().data() + header.e_shoff, 0, std::size_t{header.e_shnum} * header.e_shentsize);
             header.e_shoff = 0;
             header.e_shnum = 0;
             header.e_shstrndx = 0;
             f.Set(0, header);
         }},
        {"an undefined symbol renamed", [](qapitest::ElfFixture& f) { f.Bytes()[UndefinedSymbolName(f) + 1] ^= 0x20; }},
        {"nonzero padding in e_ident", [](qapitest::ElfFixture& f) { f.Bytes()[EI_PAD + 2] = 1; }},
        {"OS ABI", [](qapitest::ElfFixture& f) { f.Bytes()[EI_OSABI] = 9; }},
        {"DT_RELAENT 0", [](qapitest::ElfFixture& f) { f.SetDynamic(DT_RELAENT, 0); }},
        {"DT_SYMENT 23", [](qapitest::ElfFixture& f) { f.SetDynamic(DT_SYMENT, 23); }},
        {"DT_STRSZ 1", [](qapitest::ElfFixture& f) { f.SetDynamic(DT_STRSZ, 1); }},
        {"DT_PLTREL 7", [](qapitest::ElfFixture& f) { f.SetDynamic(DT_PLTREL, 7); }},
        // The loader matches a needed version by its hash and its name.
        {"a needed version's vna_hash changed",
         [](qapitest::ElfFixture& f) {
             const std::size_t aux = FirstNeededVersion(f) + offsetof(Elf64_Vernaux, vna_hash);
             f.Set<std::uint32_t>(aux, f.Get<std::uint32_t>(aux) ^ 0x100);
         }},
        // Every host has libOrvPlugin in its global scope, which the loader
        // searches first.
        {"DT_NEEDED of libOrvPlugin.so.1 made an unknown tag",
         [](qapitest::ElfFixture& f) { f.Set<std::int64_t>(NeededEntry(f, "libOrvPlugin.so.1"), 88); }},
        // dlsym finds the entry points through the hash table, not the
        // symbol table.
        {"GNU hash bloom filter cleared",
         [](qapitest::ElfFixture& f) {
             const GnuHashTable hash = GnuHash(f);
             std::memset(f.Bytes().data() + hash.bloom, 0, hash.bloomWords * 8);
         }},
        {"GNU hash chain word of OrvPlugin_HostVersion changed",
         [](qapitest::ElfFixture& f) {
             const GnuHashTable hash = GnuHash(f);
             const std::size_t word = hash.chains + (SymbolIndex(f, "OrvPlugin_HostVersion") - hash.symbolOffset) * 4;
             f.Set<std::uint32_t>(word, f.Get<std::uint32_t>(word) ^ 2);
         }},
        // A lookup without a version passes over a hidden one, and takes
        // the only other one.
        {"OrvPlugin_HostVersion given a hidden version",
         [](qapitest::ElfFixture& f) { SetSymbolVersion(f, "OrvPlugin_HostVersion", 0x8002); }},
        {"OrvPlugin_HostVersion given a version",
         [](qapitest::ElfFixture& f) { SetSymbolVersion(f, "OrvPlugin_HostVersion", 2); }},
        {"DT_NEEDED renamed",
         [](qapitest::ElfFixture& f) {
             const std::size_t strings = *f.FileOffset(f.DynamicValue(DT_STRTAB));
             f.Bytes()[strings + f.DynamicValue(DT_NEEDED) + 1] ^= 0x20;
         }},
        // The loader reserves the whole image, aligned, with one mmap.
        {"p_memsz beyond the address space",
         [](qapitest::ElfFixture& f) {
             std::size_t last = *f.FindSegment(PT_LOAD);
             while (const auto next = f.FindSegment(PT_LOAD, last + 1)) last = *next;
             Elf64_Phdr segment = f.Segment(last);
             segment.p_memsz = 0xe3000000000620;
             f.SetSegment(last, segment);
         }},
        {"p_align of a quarter of all addresses",
         [](qapitest::ElfFixture& f) {
             Elf64_Phdr segment = f.Segment(*f.FindSegment(PT_LOAD));
             segment.p_align = std::uint64_t{1} << 62;
             f.SetSegment(*f.FindSegment(PT_LOAD), segment);
         }},
    };
}

TEST(CheckAgreesWithALoad, OverTheExamplesAndTheFixtures) {
    for (const char* name : {"RuxAppWeather.so", "RuxAppFuture.so", "RuxAppClock.x.so"}) {
        ExpectAgreement(name, Examples + "/" + name);
    }
    for (const char* name : {"RuxAppNeedsGone.so", "RuxAppHiddenEntryPoints.so", "RuxAppHostInfo.so",
                             "RuxAppNotALibrary.so", "../noted/RuxAppVersionFromCMake.so"}) {
        ExpectAgreement(name, Broken + "/" + name);
    }
}

// "kind-name=path|...", as CMake lists the builds; those whose kind-name
// begins with `prefix`.
std::vector<std::string> Builds(const std::string& prefix) {
    std::vector<std::string> paths;
    std::istringstream in(ORVPLUGIN_MODULE_VARIANTS);
    for (std::string item; std::getline(in, item, '|');) {
        const std::size_t equals = item.find('=');
        if (item.rfind(prefix, 0) == 0 && equals != std::string::npos) {
            paths.push_back(item.substr(equals + 1));
        }
    }
    return paths;
}

std::vector<std::string> PluginBuilds() { return Builds("plugin-"); }

TEST(CheckAgreesWithALoad, OverEveryLegitimateBuildOfAPlugin) {
    const std::vector<std::string> builds = PluginBuilds();
    ASSERT_FALSE(builds.empty());
    for (const std::string& path : builds) {
        const Verdicts verdicts = Judge(path);
        EXPECT_TRUE(verdicts.checkPassed) << path << "\n" << verdicts.checkOutput;
        EXPECT_TRUE(verdicts.loaded) << path << "\n" << verdicts.loadOutput;
    }
}

// Each hash style and linker: a lookup of each name the module exports,
// walked as the loader walks it, reaches that name's definition.
TEST(CheckReadsTheHashTables, OfEveryLegitimateBuild) {
    const std::vector<std::string> builds = Builds("");
    ASSERT_FALSE(builds.empty());
    for (const std::string& path : builds) {
        Inspect::ElfReadError error;
        const std::optional<Inspect::ElfFacts> facts = Inspect::ReadElf(path, true, error);
        ASSERT_TRUE(facts && facts->symbolsRead) << path << ": " << error.message;
        std::size_t exported = 0;
        for (const Inspect::ElfSymbol& symbol : facts->dynamicSymbols) {
            if (symbol.defined && symbol.binding != STB_LOCAL) {
                ++exported;
                EXPECT_TRUE(symbol.hashed) << path << ": " << symbol.name;
            } else {
                EXPECT_FALSE(symbol.hashed) << path << ": " << symbol.name;
            }
        }
        EXPECT_GT(exported, 0u) << path;
    }
}

TEST(CheckAgreesWithALoad, OverChangedCopiesOfAGoodModule) {
    const qapitest::TemporaryDirectory directory;
    for (const Mutant& mutant : Mutants()) {
        qapitest::ElfFixture weather(qapitest::ReadFile(Examples + "/RuxAppWeather.so"));
        mutant.edit(weather);
        const std::string path = directory / "RuxAppMutant.so";
        qapitest::WriteFile(path, weather.Bytes());
        ExpectAgreement(mutant.name, path);
    }
}

TEST(CheckAgreesWithALoad, AVersionDeclaredThroughTheBuildIsInTheNote) {
    const InspectorTest::Result result =
        Inspector({"--check", "--policy", "exact", "--json", Broken + "/../noted/RuxAppVersionFromCMake.so"});
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_EQ(JsonTest::Parse(result.out)["files"][0]["declaredHostVersion"].Str(), "8.5.62.52");
}

// What stops a load is one finding; what a plugin author fixes is all of
// them.
TEST(CheckListsEveryFinding, OfAFileThatBreaksSeveralRules) {
    const qapitest::TemporaryDirectory directory;
    qapitest::ElfFixture weather(qapitest::ReadFile(Examples + "/RuxAppWeather.so"));
    weather.SetDynamic(DT_RELAENT, 0);
    const std::size_t stack = *weather.FindSegment(PT_GNU_STACK);
    Elf64_Phdr tls = weather.Segment(stack);
    tls.p_type = PT_TLS;
    tls.p_memsz = 8;  // a block the loader sets up
    tls.p_align = 3;
    weather.SetSegment(stack, tls);
    weather.Bytes()[EI_PAD + 1] = 7;
    const std::string path = directory / "RuxAppBroken.so";
    qapitest::WriteFile(path, weather.Bytes());

    const InspectorTest::Result result = Inspector({"--check", "--json", path});
    EXPECT_EQ(result.exitCode, 1);
    const Value report = JsonTest::Parse(result.out);
    std::vector<std::string> texts;
    for (const Value& problem : report["files"][0]["problems"].items) {
        texts.push_back(problem.Str());
    }
    // In the order a load meets them: the header before what it lists.
    const std::vector<std::string> expected{
        "nonzero padding in e_ident (rule HD7)",
        "the TLS segment: p_align 0x3 is not a power of two (rule SG8)",
        "DT_RELAENT is 0, not 24 (rule DY4)",
    };
    EXPECT_EQ(texts, expected);
}

}  // namespace

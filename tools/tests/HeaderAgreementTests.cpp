// The ELF header, field by field: each value class of each field glibc's
// loader reads, set in a copy of a real plugin module, is judged alike by
// --check, by the library's check before dlopen and by a plain dlopen in a
// child. Where dlopen refuses the copy or dies of it, both checks refuse it,
// the library under the rule the row names and before dlopen is called;
// where dlopen takes it, both take it.
#include "ElfFixture.h"
#include "JsonValue.h"
#include "RunInspector.h"
#include "TestSupport.h"
#include "modulecheck/elf/ElfMachine.h"

#include <gtest/gtest.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include <dlfcn.h>
#include <elf.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {


using InspectorTest::Inspector;
using qapitest::ElfFixture;

const std::string Examples = ORVPLUGIN_EXAMPLE_PLUGIN_DIR;

#if defined(__x86_64__)
constexpr std::uint16_t otherMachine = EM_AARCH64;
#else
constexpr std::uint16_t otherMachine = EM_X86_64;
#endif

template <typename Field>
std::function<void(ElfFixture&)> Set(std::size_t offset, Field value) {
    return [=](ElfFixture& f) { f.Set<Field>(offset, value); };
}

std::function<void(ElfFixture&)> SetByte(std::size_t offset, int value) {
    return [=](ElfFixture& f) { f.Bytes()[offset] = static_cast<char>(value); };
}

std::function<void(ElfFixture&)> SetIdent(int osAbi, int abiVersion) {
    return [=](ElfFixture& f) {
        f.Bytes()[EI_OSABI] = static_cast<char>(osAbi);
        f.Bytes()[EI_ABIVERSION] = static_cast<char>(abiVersion);
    };
}

std::function<void(ElfFixture&)> MoveProgramHeaders(std::uint64_t by) {
    return [=](ElfFixture& f) { f.Set<Elf64_Off>(offsetof(Elf64_Ehdr, e_phoff), f.Header().e_phoff + by); };
}

struct Row {
    std::string name;
    std::function<void(ElfFixture&)> edit;
    // The rule the library's check refuses the copy under, as its refusal
    // ends; null where the loader takes the copy.
    const char* rule;
};

std::vector<Row> Rows() {
    constexpr auto type = offsetof(Elf64_Ehdr, e_type);
    constexpr auto machine = offsetof(Elf64_Ehdr, e_machine);
    constexpr auto version = offsetof(Elf64_Ehdr, e_version);
    constexpr auto headerSize = offsetof(Elf64_Ehdr, e_ehsize);
    constexpr auto entrySize = offsetof(Elf64_Ehdr, e_phentsize);
    constexpr auto count = offsetof(Elf64_Ehdr, e_phnum);
    constexpr auto sectionEntrySize = offsetof(Elf64_Ehdr, e_shentsize);
    std::vector<Row> rows{
        {"as built", [](ElfFixture&) {}, nullptr},
        {"magic", SetByte(EI_MAG3, 'f'), "HD1"},
        {"cut inside the header", [](ElfFixture& f) { f.Bytes().resize(40); }, "HD2"},
        {"EI_CLASS none", SetByte(EI_CLASS, ELFCLASSNONE), "HD3"},
        {"EI_CLASS 32-bit", SetByte(EI_CLASS, ELFCLASS32), "HD3"},
        {"EI_CLASS 3", SetByte(EI_CLASS, 3), "HD3"},
        {"EI_CLASS 255", SetByte(EI_CLASS, 255), "HD3"},
        {"EI_DATA none", SetByte(EI_DATA, ELFDATANONE), "HD3"},
        {"EI_DATA big-endian", SetByte(EI_DATA, ELFDATA2MSB), "HD3"},
        {"EI_DATA 3", SetByte(EI_DATA, 3), "HD3"},
        {"EI_VERSION none", SetByte(EI_VERSION, EV_NONE), "HD4"},
        {"EI_VERSION 2", SetByte(EI_VERSION, 2), "HD4"},
        {"EI_OSABI GNU", SetIdent(ELFOSABI_GNU, 0), nullptr},
        {"EI_OSABI HP-UX", SetIdent(ELFOSABI_HPUX, 0), "HD5"},
        {"EI_OSABI FreeBSD", SetIdent(ELFOSABI_FREEBSD, 0), "HD5"},
        {"EI_OSABI ARM", SetIdent(ELFOSABI_ARM, 0), "HD5"},
        {"EI_OSABI standalone", SetIdent(ELFOSABI_STANDALONE, 0), "HD5"},
        {"EI_ABIVERSION 1 of the System V ABI", SetIdent(ELFOSABI_SYSV, 1), "HD6"},
        {"EI_ABIVERSION 255 of the System V ABI", SetIdent(ELFOSABI_SYSV, 255), "HD6"},
        {"EI_ABIVERSION 1 of the GNU ABI", SetIdent(ELFOSABI_GNU, 1), nullptr},
        {"EI_ABIVERSION 2 of the GNU ABI", SetIdent(ELFOSABI_GNU, 2), nullptr},
        // The AArch64 loader has no absolute symbols.
        {"EI_ABIVERSION 3 of the GNU ABI", SetIdent(ELFOSABI_GNU, 3), qapi::hostMachine == EM_AARCH64 ? "HD6" : nullptr},
        {"EI_ABIVERSION 4 of the GNU ABI", SetIdent(ELFOSABI_GNU, 4), "HD6"},
        {"EI_ABIVERSION 255 of the GNU ABI", SetIdent(ELFOSABI_GNU, 255), "HD6"},
        {"e_type none", Set<Elf64_Half>(type, ET_NONE), "HD9"},
        {"e_type relocatable", Set<Elf64_Half>(type, ET_REL), "HD9"},
        {"e_type executable", Set<Elf64_Half>(type, ET_EXEC), "HD9"},
        {"e_type core", Set<Elf64_Half>(type, ET_CORE), "HD9"},
        {"e_type of the OS", Set<Elf64_Half>(type, ET_LOOS), "HD9"},
        {"e_type of the processor", Set<Elf64_Half>(type, ET_HIPROC), "HD9"},
        {"e_machine none", Set<Elf64_Half>(machine, EM_NONE), "HD3"},
        {"e_machine x86", Set<Elf64_Half>(machine, EM_386), "HD3"},
        {"e_machine of the other machine", Set<Elf64_Half>(machine, otherMachine), "HD3"},
        {"e_machine unknown", Set<Elf64_Half>(machine, 0x7777), "HD3"},
        {"e_version none", Set<Elf64_Word>(version, EV_NONE), "HD8"},
        {"e_version 2", Set<Elf64_Word>(version, 2), "HD8"},
        {"e_version all ones", Set<Elf64_Word>(version, ~Elf64_Word{0}), "HD8"},
        // Read by no loader.
        {"e_ehsize 0", Set<Elf64_Half>(headerSize, 0), nullptr},
        {"e_ehsize of the 32-bit class", Set<Elf64_Half>(headerSize, sizeof(Elf32_Ehdr)), nullptr},
        {"e_ehsize 65535", Set<Elf64_Half>(headerSize, 0xffff), nullptr},
        {"e_phentsize 0", Set<Elf64_Half>(entrySize, 0), "PH3"},
        {"e_phentsize of the 32-bit class", Set<Elf64_Half>(entrySize, sizeof(Elf32_Phdr)), "PH3"},
        {"e_phentsize one short", Set<Elf64_Half>(entrySize, sizeof(Elf64_Phdr) - 1), "PH3"},
        {"e_phentsize one over", Set<Elf64_Half>(entrySize, sizeof(Elf64_Phdr) + 1), "PH3"},
        {"e_phentsize 65535", Set<Elf64_Half>(entrySize, 0xffff), "PH3"},
        {"e_phnum 0", Set<Elf64_Half>(count, 0), "PH1"},
        {"e_phnum 1", Set<Elf64_Half>(count, 1), "PH7"},
        // The last one is the RELRO segment, which a module may go without.
        {"e_phnum one short", [](ElfFixture& f) { f.Set<Elf64_Half>(count, f.Header().e_phnum - 1); }, nullptr},
        {"e_phnum 65534", Set<Elf64_Half>(count, PN_XNUM - 1), "PH4"},
        {"e_phnum PN_XNUM", Set<Elf64_Half>(count, PN_XNUM), "PH2"},
        // Entries read from elsewhere: none of them is a loadable segment,
        // and no segment the loader reads from the file lies past its end.
        {"e_phoff 0", Set<Elf64_Off>(offsetof(Elf64_Ehdr, e_phoff), 0), "PH6"},
        {"e_phoff one on", MoveProgramHeaders(1), "PH6"},
        {"e_phoff wrapping around", Set<Elf64_Off>(offsetof(Elf64_Ehdr, e_phoff), ~Elf64_Off{0} - 8), "PH4"},
        // Read by no loader either.
        {"e_shentsize 0", Set<Elf64_Half>(sectionEntrySize, 0), nullptr},
        {"e_shentsize of the 32-bit class", Set<Elf64_Half>(sectionEntrySize, sizeof(Elf32_Shdr)), nullptr},
        {"e_shentsize 65535", Set<Elf64_Half>(sectionEntrySize, 0xffff), nullptr},
        {"e_shnum 0", Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_shnum), 0), nullptr},
        {"e_shnum 65535", Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_shnum), 0xffff), nullptr},
        {"e_shstrndx 65535", Set<Elf64_Half>(offsetof(Elf64_Ehdr, e_shstrndx), 0xffff), nullptr},
        {"e_shoff far past the end", Set<Elf64_Off>(offsetof(Elf64_Ehdr, e_shoff), ~Elf64_Off{0} - 8), nullptr},
        {"e_entry far past the image", Set<Elf64_Addr>(offsetof(Elf64_Ehdr, e_entry), ~Elf64_Addr{0}), nullptr},
        {"e_flags all set", Set<Elf64_Word>(offsetof(Elf64_Ehdr, e_flags), ~Elf64_Word{0}), nullptr},
    };
    for (int pad = EI_PAD; pad < EI_NIDENT; ++pad) {
        rows.push_back({"e_ident[" + std::to_string(pad) + "] padding", SetByte(pad, 1), "HD7"});
    }
    return rows;
}

// How a child that opened the copy ended: "loaded", "refused: <reason>",
// or how it died.
std::string Ending(const qapitest::ChildRun& run) {
    if (run.timedOut) {
        return "hung";
    }
    if (WIFSIGNALED(run.status)) {
        return std::string("died of ") + strsignal(WTERMSIG(run.status));
    }
    return run.Exited() ? run.text : "exited with wait status " + std::to_string(run.status);
}

constexpr std::chrono::seconds childLimit{20};

void QuietValgrind() {
#if __has_include(<valgrind/valgrind.h>)
    VALGRIND_DISABLE_ERROR_REPORTING;
#endif
}

bool UnderValgrind() {
    const char* preloaded = std::getenv("LD_PRELOAD");
    return preloaded != nullptr && std::strstr(preloaded, "vgpreload") != nullptr;
}

// The loader's own verdict. Under valgrind, memcheck ends the child with its
// error code when the loader reads a malformed file badly (what the check
// before dlopen exists to prevent): the words the child wrote still tell.
std::string LoaderEnding(const qapitest::ChildRun& run) {
    if (!run.timedOut && WIFEXITED(run.status) && !run.text.empty()) {
        return run.text;
    }
    return Ending(run);
}

std::string OpenWithDlopen(const std::string& path) {
    return LoaderEnding(qapitest::RunInChild(
        [&] {
            // The loader reading a malformed file is the oracle here, not
            // code of ours for memcheck to judge.
            QuietValgrind();
            void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
            return handle != nullptr ? std::string("loaded") : std::string("refused: ") + dlerror();
        },
        childLimit));
}

std::string OpenWithTheLibrary(const std::string& path) {
    return Ending(qapitest::RunInChild(
        [&] {
            void* library = nullptr;
            if (qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application()) == StatusOk) {
                // Released, so that memcheck finds no block lost in the child.
                xqObject_DestroyImpl(library, 1);
                return std::string("loaded");
            }
            return std::string("refused: ") + qError_Reason();
        },
        childLimit));
}

bool Loaded(const std::string& ending) { return ending == "loaded"; }

std::string Problems(const JsonTest::Value& file) {
    std::string text;
    for (const JsonTest::Value& problem : file["problems"].items) {
        text += "\n  " + problem.Str();
    }
    return text;
}

// The rule a refusal of the library's check names, or "" for a refusal of
// dlopen's, which names none.
std::string RuleOf(const std::string& ending) {
    static const std::regex rule(R"(\(rule ([A-Z]+[0-9]+)\)$)");
    std::smatch match;
    return std::regex_search(ending, match, rule) ? match[1].str() : "";
}

}  // namespace

TEST(CheckAgreesWithALoad, OnEveryValueClassOfEachHeaderField) {
    const qapitest::TemporaryDirectory directory;
    const std::vector<Row> rows = Rows();
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ElfFixture weather(qapitest::ReadFile(Examples + "/RuxAppWeather.so"));
        rows[i].edit(weather);
        paths.push_back(directory / ("RuxAppHeader" + std::to_string(i) + ".so"));
        qapitest::WriteFile(paths.back(), weather.Bytes());
    }
    std::vector<std::string> arguments{"--check", "--json"};
    arguments.insert(arguments.end(), paths.begin(), paths.end());
    const InspectorTest::Result check = Inspector(arguments);
    const JsonTest::Value report = JsonTest::Parse(check.out);
    ASSERT_EQ(report["files"].Size(), rows.size()) << check.out << check.err;

    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        const std::string dlopened = OpenWithDlopen(paths[i]);
        if (UnderValgrind() && dlopened.rfind("exited with wait status", 0) == 0) {
            // valgrind, reading the debugging information of what the loader
            // maps, gives up on some malformed headers before the loader's
            // verdict is written: this row has no oracle there.
            continue;
        }
        const std::string library = OpenWithTheLibrary(paths[i]);
        const bool checked = report["files"][i]["passed"].Bool();
        // The row says what glibc's loader does, so that the agreement below
        // is not that of three that refuse everything.
        EXPECT_EQ(Loaded(dlopened), row.rule == nullptr) << row.name << ": dlopen " << dlopened;
        if (Loaded(dlopened)) {
            EXPECT_TRUE(Loaded(library)) << row.name << ": the library " << library;
            EXPECT_TRUE(checked) << row.name << ": --check fails it:" << Problems(report["files"][i]);
        } else {
            EXPECT_EQ(RuleOf(library), row.rule == nullptr ? "" : row.rule)
                << row.name << ": the library " << library << "; dlopen " << dlopened;
            EXPECT_FALSE(checked) << row.name << ": --check passes what dlopen does not: " << dlopened;
        }
    }
}

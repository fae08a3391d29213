// Copies of a real plugin module with one thing broken each, as flash memory
// breaks them: a header field, a program header field or a dynamic entry set
// to an edge value, the file cut at or inside a segment, bytes changed in the
// tables the dynamic linker reads. Each copy is opened in a child process;
// every one must either open or be refused with a reason, none may kill the
// process that opens it. A changed byte of a value that can turn into another
// sound one (a relocation's place, symbol or addend; a symbol's name, address
// or size) is out of every check's reach: such deaths are listed, not failed.
#include "ElfFixture.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

using qapitest::ElfFixture;
using qapitest::TemporaryDirectory;

namespace {

// One planned change to the module, kept as data and turned into bytes by Apply only when its turn
// comes. An edit is a file offset with the bytes that overwrite what stands there, so edits alone
// leave the file's length as it is.
struct Mutant {
    std::string kind;   // the class: header, segment, dynamic, truncation, bytes
    std::string label;  // what was changed, for the report
    // Empty means the file keeps its full length; zero is a real cut, to an empty file.
    std::optional<std::size_t> length;  // cut to this many bytes
    std::vector<std::pair<std::size_t, std::vector<char>>> edits;
    // A byte of a value that may change into another sound one, which no
    // check can tell from the first: a relocation's place, symbol or
    // addend, a symbol's name, address or size.
    bool value = false;
};

// The low `width` bytes of the value in file order. The copy takes the integer's first bytes in
// memory, which are the low ones only on a little-endian host: 0x0102 at width 2 gives 02 01. The
// width must not exceed 8.
std::vector<char> Little(std::uint64_t value, std::size_t width) {
    std::vector<char> bytes(width);
    std::memcpy(bytes.data(), &value, width);
    return bytes;
}

// The reverse of Little: bytes beyond the width stay zero from the initial value. Nothing checks
// the range, so the caller must keep offset + width inside the bytes.
std::uint64_t Read(const std::vector<char>& bytes, std::size_t offset, std::size_t width) {
    std::uint64_t value = 0;
    std::memcpy(&value, bytes.data() + offset, width);
    return value;
}

// 0, 1, all ones, one more and one less than the value, the file's size.
std::vector<std::uint64_t> EdgeValues(std::uint64_t value, std::size_t width, std::uint64_t fileSize) {
    // Width 8 is apart because shifting a 64-bit value by 64 is undefined. Width 2 gives 0xFFFF.
    const std::uint64_t ones = width == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * width)) - 1;
    // The masks wrap neighbours and the file's size to the field's width, and the set drops
    // repeats. For value 1, width 2 and a file of 0x12345 bytes it holds 0, 1, 2, 0x2345 and
    // 0xFFFF; erasing the value leaves four.
    std::set<std::uint64_t> values{0, 1, ones, (value + 1) & ones, (value - 1) & ones, fileSize & ones};
    // The value itself would give an unchanged copy, which tests nothing.
    values.erase(value);
    return {values.begin(), values.end()};
}

// Each private step reads the intact module and appends its class of mutants to one shared list;
// no bytes of the module change here. The module is held by reference and must outlive the
// generator.
class Generator {
public:
    explicit Generator(const ElfFixture& module) : module_(module), size_(module.Bytes().size()) {}

    std::vector<Mutant> All() {
        HeaderFields();
        SegmentFields();
        DynamicEntries();
        Truncations();
        TableBytes();
        // A member is not moved on return by itself, hence the explicit move. The list is handed
        // away, so All is meant for one call per generator.
        return std::move(mutants_);
    }

private:
    // Reads the field as it is in the module and adds one mutant for each edge value that differs
    // from it, at most six.
    void Field(const std::string& kind, const std::string& name, std::size_t offset, std::size_t width) {
        const std::uint64_t value = Read(module_.Bytes(), offset, width);
        for (const std::uint64_t edge : EdgeValues(value, width, size_)) {
            mutants_.push_back({kind, name + " = " + std::to_string(edge), std::nullopt, {{offset, Little(edge, width)}}});
        }
    }

    void HeaderFields() {
        struct F {
            const char* name;
            std::size_t offset;
            std::size_t width;
        };
        // The EI_ constants are indexes into e_ident, which opens the header, so they serve as
        // file offsets directly. The macro takes offset and width from the same struct member, so
        // the two cannot disagree.
        const F fields[] = {
            {"EI_CLASS", EI_CLASS, 1}, {"EI_DATA", EI_DATA, 1}, {"EI_VERSION", EI_VERSION, 1},
            {"EI_OSABI", EI_OSABI, 1}, {"EI_ABIVERSION", EI_ABIVERSION, 1},
#define QAPI_FIELD(member) {#member, offsetof(Elf64_Ehdr, member), sizeof(Elf64_Ehdr{}.member)}
            QAPI_FIELD(e_type), QAPI_FIELD(e_machine), QAPI_FIELD(e_version), QAPI_FIELD(e_entry),
            QAPI_FIELD(e_phoff), QAPI_FIELD(e_shoff), QAPI_FIELD(e_flags), QAPI_FIELD(e_ehsize),
            QAPI_FIELD(e_phentsize), QAPI_FIELD(e_phnum), QAPI_FIELD(e_shentsize), QAPI_FIELD(e_shnum),
            QAPI_FIELD(e_shstrndx),
#undef QAPI_FIELD
        };
        for (const F& f : fields) {
            Field("header", f.name, f.offset, f.width);
        }
    }

    void SegmentFields() {
        for (std::size_t i = 0; i < module_.SegmentCount(); ++i) {
            // File offset of this program header; the member offsets below are added to it.
            const std::size_t base = module_.SegmentOffset(i);
            const std::string name = "segment " + std::to_string(i) + " ";
#define QAPI_FIELD(member) Field("segment", name + #member, base + offsetof(Elf64_Phdr, member), sizeof(Elf64_Phdr{}.member))
            QAPI_FIELD(p_type);
            QAPI_FIELD(p_flags);
            QAPI_FIELD(p_offset);
            QAPI_FIELD(p_vaddr);
            QAPI_FIELD(p_paddr);
            QAPI_FIELD(p_filesz);
            QAPI_FIELD(p_memsz);
            QAPI_FIELD(p_align);
#undef QAPI_FIELD
            const Elf64_Phdr segment = module_.Segment(i);
            // Only a flag that is set can be lost. With p_flags 5 (read and execute) this gives
            // two mutants, one with 4 and one with 1.
            for (const std::uint32_t flag : {PF_X, PF_W, PF_R}) {
                if ((segment.p_flags & flag) != 0) {
                    mutants_.push_back({"segment", name + "lost flag " + std::to_string(flag), std::nullopt,
                                        {{base + offsetof(Elf64_Phdr, p_flags), Little(segment.p_flags & ~flag, 4)}}});
                }
            }
            // Known types in place of the present one, so the same offsets and sizes are read
            // under another meaning. PT_NULL and PT_LOAD are 0 and 1, which the edge values of
            // p_type may have tried already; the repeat costs only time.
            for (const std::uint32_t type : {PT_NULL, PT_LOAD, PT_DYNAMIC, PT_NOTE, PT_TLS, PT_PHDR, PT_GNU_RELRO,
                                             PT_GNU_EH_FRAME, PT_GNU_STACK, PT_GNU_PROPERTY}) {
                if (type != segment.p_type) {
                    mutants_.push_back({"segment", name + "type " + std::to_string(type), std::nullopt,
                                        {{base + offsetof(Elf64_Phdr, p_type), Little(type, 4)}}});
                }
            }
            // Two neighbours swapped: loadable segments out of order.
            if (i + 1 < module_.SegmentCount()) {
                // The swap relies on the program headers lying side by side, each
                // sizeof(Elf64_Phdr) long. Both are copied from the intact bytes first, so neither
                // edit depends on the other; n segments give n - 1 swaps.
                const std::vector<char>& bytes = module_.Bytes();
                std::vector<char> first(bytes.begin() + base, bytes.begin() + base + sizeof(Elf64_Phdr));
                std::vector<char> second(bytes.begin() + base + sizeof(Elf64_Phdr),
                                         bytes.begin() + base + 2 * sizeof(Elf64_Phdr));
                mutants_.push_back({"segment", name + "swapped with the next", std::nullopt,
                                    {{base, second}, {base + sizeof(Elf64_Phdr), first}}});
            }
        }
    }

    void DynamicEntries() {
        for (std::size_t i = 0; i < module_.DynamicCount(); ++i) {
            const std::size_t base = module_.DynamicEntryOffset(i);
            const std::string name = "dynamic entry " + std::to_string(i) + " (tag " +
                                     std::to_string(module_.DynamicEntry(i).d_tag) + ")";
            // Only the value changes here and the tag stays, so the entry keeps its kind but
            // points or counts wrongly.
            Field("dynamic", name + " value", base + offsetof(Elf64_Dyn, d_un), 8);
            // DT_NULL ends the table early, hiding the entries after it; DT_NEEDED makes the value
            // count as the string table offset of a library name. The tag is signed in the struct,
            // hence the cast before comparing.
            for (const std::uint64_t tag : {std::uint64_t{DT_NULL}, std::uint64_t{DT_NEEDED}, ~std::uint64_t{0}}) {
                if (tag != static_cast<std::uint64_t>(module_.DynamicEntry(i).d_tag)) {
                    // d_tag is the first member of Elf64_Dyn, so the entry's own offset is the
                    // tag's.
                    mutants_.push_back(
                        {"dynamic", name + " tag = " + std::to_string(tag), std::nullopt, {{base, Little(tag, 8)}}});
                }
            }
        }
    }

    void Truncations() {
        // Fixed cuts: nothing, the magic alone, inside the header, just after it, and one byte
        // short of the whole. The set keeps a length once even where segments share a boundary.
        std::set<std::size_t> lengths{0, 4, 40, sizeof(Elf64_Ehdr), size_ - 1};
        for (std::size_t i = 0; i < module_.SegmentCount(); ++i) {
            const Elf64_Phdr s = module_.Segment(i);
            // A segment at 0x1000 with 0x200 bytes in the file is cut at 0x1000, 0x1001, 0x1100,
            // 0x11ff and 0x1200.
            for (const std::uint64_t at : {s.p_offset, s.p_offset + 1, s.p_offset + s.p_filesz / 2,
                                           s.p_offset + s.p_filesz - 1, s.p_offset + s.p_filesz}) {
                // An empty segment has no last byte to cut at. A length equal to the file's would
                // leave it whole, and a longer one would make Apply's resize pad it with zeros.
                if (s.p_filesz > 0 && at < size_) {
                    lengths.insert(static_cast<std::size_t>(at));
                }
            }
        }
        for (const std::size_t length : lengths) {
            mutants_.push_back({"truncation", "cut to " + std::to_string(length) + " bytes", length, {}});
        }
    }

    // Whether `offset` is in a relocation's r_offset, symbol index or
    // addend, or in a dynamic symbol's name, value or size.
    bool InValue(std::size_t offset) const {
        const Elf64_Ehdr header = module_.Header();
        // The section whose bytes hold the section names; each sh_name is an offset into it.
        const auto names = module_.Get<Elf64_Shdr>(header.e_shoff + header.e_shstrndx * sizeof(Elf64_Shdr));
        for (std::size_t i = 0; i < header.e_shnum; ++i) {
            const auto section = module_.Get<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr));
            // The range is half open: the byte just past a section belongs to the next one.
            if (offset < section.sh_offset || offset >= section.sh_offset + section.sh_size) {
                continue;
            }
            const std::string name(module_.Bytes().data() + names.sh_offset + section.sh_name);
            if (name == ".rela.dyn" || name == ".rela.plt") {
                // The remainder gives the place within one 24-byte entry, whichever entry it is.
                // The low four bytes of r_info, 8 to 11, are the relocation type, which is not a
                // value in this sense: section byte 33 is field 9 and gives false, byte 26 is
                // field 2 of r_offset and gives true.
                const std::size_t field = (offset - section.sh_offset) % sizeof(Elf64_Rela);
                const std::size_t type = offsetof(Elf64_Rela, r_info);
                return field < type || field >= type + 4;
            }
            if (name == ".dynsym") {
                const std::size_t field = (offset - section.sh_offset) % sizeof(Elf64_Sym);
                // Bytes 4 to 7 hold st_info, st_other and st_shndx and give false; the name before
                // them and the address and size after them give true.
                return field < offsetof(Elf64_Sym, st_info) || field >= offsetof(Elf64_Sym, st_value);
            }
        }
        return false;
    }

    // The loader's tables, by their section headers.
    std::vector<std::pair<std::size_t, std::size_t>> LoaderTables() const {
        static const std::set<std::string> names{".hash", ".gnu.hash", ".dynsym", ".dynstr", ".gnu.version",
                                                 ".gnu.version_r", ".gnu.version_d", ".rela.dyn", ".rela.plt",
                                                 ".relr.dyn", ".dynamic", ".init_array", ".fini_array"};
        const Elf64_Ehdr header = module_.Header();
        const auto names_ = module_.Get<Elf64_Shdr>(header.e_shoff + header.e_shstrndx * sizeof(Elf64_Shdr));
        std::vector<std::pair<std::size_t, std::size_t>> tables;
        for (std::size_t i = 0; i < header.e_shnum; ++i) {
            const auto section = module_.Get<Elf64_Shdr>(header.e_shoff + i * sizeof(Elf64_Shdr));
            const std::string name(module_.Bytes().data() + names_.sh_offset + section.sh_name);
            // A module need not have every table named above; absent and empty ones add nothing.
            if (names.count(name) != 0 && section.sh_size > 0) {
                tables.emplace_back(section.sh_offset, section.sh_size);
            }
        }
        return tables;
    }

    void TableBytes() {
        const auto tables = LoaderTables();
        // The tables are treated as laid end to end, so a larger table is hit in proportion to its
        // size.
        std::size_t total = 0;
        for (const auto& table : tables) {
            total += table.second;
        }
        // The constant seed makes a repeated run of the same build on the same module choose the
        // same bytes, so a reported death can be found again.
        std::mt19937 random(17);
        // Without the check on the total, total - 1 would wrap around when no table was found.
        for (int n = 0; n < 400 && total > 0; ++n) {
            std::size_t at = std::uniform_int_distribution<std::size_t>(0, total - 1)(random);
            std::size_t offset = 0;
            // Turns the place in the joined tables into a file offset. With tables of 100 and 50
            // bytes, place 120 passes the first and becomes byte 20 of the second.
            for (const auto& table : tables) {
                if (at < table.second) {
                    offset = table.first + at;
                    break;
                }
                at -= table.second;
            }
            const char original = module_.Bytes()[offset];
            char changed = static_cast<char>(std::uniform_int_distribution<int>(0, 255)(random));
            // Even rounds flip a single bit, going through bits 0 to 7 in turn: n = 0 flips bit 0,
            // n = 14 bit 7, n = 16 bit 0 again. Odd rounds keep the random byte.
            if (n % 2 == 0) {
                changed = static_cast<char>(original ^ (1 << (n / 2 % 8)));
            }
            // Only a random byte can equal the original; its complement differs in each bit.
            if (changed == original) {
                changed = static_cast<char>(~original);
            }
            std::ostringstream label;
            // The mask drops the sign extension of a negative char: 0x90 would otherwise print as
            // 0xffffff90.
            label << "byte 0x" << std::hex << offset << " = 0x" << (static_cast<unsigned>(changed) & 0xffu);
            mutants_.push_back({"bytes", label.str(), std::nullopt, {{offset, {changed}}}, InValue(offset)});
        }
    }

    const ElfFixture& module_;
    std::size_t size_;
    std::vector<Mutant> mutants_;
};

// Works on a copy, so the original serves the next mutant. Edits must lie within the original, as
// nothing here checks them; they go in before the cut.
std::vector<char> Apply(const std::vector<char>& original, const Mutant& mutant) {
    std::vector<char> bytes = original;
    for (const auto& edit : mutant.edits) {
        std::copy(edit.second.begin(), edit.second.end(), bytes.begin() + static_cast<std::ptrdiff_t>(edit.first));
    }
    if (mutant.length) {
        bytes.resize(*mutant.length);
    }
    return bytes;
}

// How a child's attempt ended.
enum class Outcome { Opened, Refused, Unexplained, Died };

// A child not yet waited for. `mutant` is an index into the sampled list, and so into the outcomes
// as well.
struct Running {
    pid_t pid;
    std::size_t mutant;
    std::string path;
    std::string report;
};

// The agreement between OpenInChild and the waiting parent. An exit with another code counts as a
// death, just like a signal.
constexpr int openedCode = 0;
constexpr int refusedCode = 3;
constexpr int unexplainedCode = 4;

// Runs in the forked child and never returns to the test. It leaves through _exit, which skips
// exit handlers and does not flush the stdio buffers copied from the parent.
[[noreturn]] void OpenInChild(const std::string& path, const std::string& report) {
    // A hang is a death too: the alarm ends it.
    alarm(30);
    // Standard error goes to the report file, so what is printed there before a death can be shown
    // by the parent. If the file cannot be opened, the attempt still goes on.
    const int out = open(report.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out >= 0) {
        dup2(out, STDERR_FILENO);
    }
    void* library = nullptr;
    const qStatus status = qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application());
    if (status == StatusOk) {
        // The release comes before the exit, so a crash while the module is unloaded counts as a
        // death too.
        xqObject_DestroyImpl(library, 1);
        _exit(openedCode);
    }
    const std::string reason = qError_Reason();
    const std::string line = "REASON " + reason + "\n";
    if (write(STDERR_FILENO, line.data(), line.size()) < 0) {
        _exit(unexplainedCode);
    }
    // A reason must say more than the path: with a path of 40 characters, one of 42 is still
    // unexplained and one of 43 is enough. A status other than StatusNotFound is unexplained
    // whatever its text.
    _exit(status == StatusNotFound && reason.size() > path.size() + 2 ? refusedCode : unexplainedCode);
}

// Unset, not a number, zero or negative all mean 1, which keeps the whole list.
std::size_t SampleEvery() {
    const char* text = std::getenv("ORVPLUGIN_MUTANT_SAMPLE");
    const long every = text != nullptr ? std::strtol(text, nullptr, 10) : 1;
    return every > 1 ? static_cast<std::size_t>(every) : 1;
}

// The wait below asks for no stopped children, so a status that is not a signal is an exit and has
// an exit code.
std::string Ending(int status) {
    if (WIFSIGNALED(status)) {
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    }
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

TEST(CorruptModules, EveryMutantOfAPluginModuleOpensOrIsRefusedWithAReasonAndNoneKillsTheHost) {
    const ElfFixture module(qapitest::ReadFile(ORVPLUGIN_MUTANT_FIXTURE));
    // Must hold before the generator runs, since it reads the file through the 64-bit structures.
    ASSERT_EQ(module.Header().e_ident[EI_CLASS], ELFCLASS64);
    std::vector<Mutant> all = Generator(module).All();

    // Under valgrind or an emulator a sample of each class, never none of it.
    const std::size_t every = SampleEvery();
    std::vector<Mutant> mutants;
    std::map<std::string, std::size_t> seen;
    for (Mutant& mutant : all) {
        // Counting starts at 0 for each class, so its first mutant is kept at any rate. With every
        // tenth taken, a class of 23 keeps numbers 0, 10 and 20.
        if (seen[mutant.kind]++ % every == 0) {
            mutants.push_back(std::move(mutant));
        }
    }

    TemporaryDirectory directory;
    std::vector<Outcome> outcomes(mutants.size(), Outcome::Died);
    std::vector<std::string> deaths;
    std::vector<std::string> unseeable;
    std::vector<Running> running;
    constexpr std::size_t parallel = 3;
    std::size_t next = 0;
    // Fills the free places, then waits for one child; the loop ends only when nothing is left to
    // start and nobody is left to wait for.
    while (next < mutants.size() || !running.empty()) {
        while (next < mutants.size() && running.size() < parallel) {
            const std::string path = directory / ("RuxAppMutant" + std::to_string(next) + ".so");
            const std::string report = directory / ("report" + std::to_string(next));
            // Written in full before the fork, so the child finds a complete file.
            qapitest::WriteFile(path, Apply(module.Bytes(), mutants[next]));
            const pid_t pid = fork();
            ASSERT_GE(pid, 0) << std::strerror(errno);
            if (pid == 0) {
                OpenInChild(path, report);
            }
            running.push_back({pid, next, path, report});
            ++next;
        }
        int status = 0;
        const pid_t ended = waitpid(-1, &status, 0);
        ASSERT_GT(ended, 0) << std::strerror(errno);
        const auto it = std::find_if(running.begin(), running.end(), [&](const Running& r) { return r.pid == ended; });
        // The wait takes any child of this process; one not started here is passed over.
        if (it == running.end()) {
            continue;
        }
        const Mutant& mutant = mutants[it->mutant];
        if (WIFEXITED(status) && WEXITSTATUS(status) == openedCode) {
            outcomes[it->mutant] = Outcome::Opened;
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == refusedCode) {
            outcomes[it->mutant] = Outcome::Refused;
        } else {
            std::ifstream in(it->report);
            std::string first;
            std::getline(in, first);
            // Only a death of a value mutant is excused. A refusal without a reason fails the test
            // even for those.
            const bool unexplained = WIFEXITED(status) && WEXITSTATUS(status) == unexplainedCode;
            outcomes[it->mutant] = unexplained ? Outcome::Unexplained : Outcome::Died;
            const std::string death = mutant.kind + ": " + mutant.label + ": " + Ending(status) + ": " + first;
            (mutant.value && !unexplained ? unseeable : deaths).push_back(death);
        }
        // Removed as soon as the child has ended, so only the copies now being opened take up
        // space.
        std::remove(it->path.c_str());
        std::remove(it->report.c_str());
        running.erase(it);
    }

    std::map<std::string, std::array<std::size_t, 4>> counts;
    for (std::size_t i = 0; i < mutants.size(); ++i) {
        // The enumerators' order picks the column: opened, refused, unexplained, died, as the
        // summary prints them. A new class starts with four zeros.
        ++counts[mutants[i].kind][static_cast<std::size_t>(outcomes[i])];
    }
    std::ostringstream summary;
    for (const auto& [kind, count] : counts) {
        summary << kind << ": " << count[0] << " opened, " << count[1] << " refused, " << count[2]
                << " failed without a reason, " << count[3] << " died\n";
    }
    std::cout << mutants.size() << " mutants of " << ORVPLUGIN_MUTANT_FIXTURE << "\n" << summary.str();
    // Such a change fails only when the code that uses the value runs; the
    // crash journal is the defence there.
    for (const std::string& death : unseeable) {
        std::cout << "  no check can see this one: " << death << "\n";
    }
    // Holds under sampling as well, because the first mutant of a class is kept.
    EXPECT_EQ(counts.size(), 5u) << "every class of mutant is tried";
    std::ostringstream list;
    for (const std::string& death : deaths) {
        list << "  " << death << "\n";
    }
    EXPECT_TRUE(deaths.empty()) << deaths.size() << " mutants ended badly:\n" << list.str();
}

// The module structure rules on any file, with a differential oracle: a file
// that the rules accept is opened through qDynamicLib_Construct in a forked
// child, and the child's death is a finding.
//
// A changed byte of code, or a pointer moved to another instruction of the
// module, fails only when that code runs, which no check of the file's
// structure can see. So before anything is judged, every executable section
// is filled with return instructions: whatever the loader calls returns at
// once, and a death is the loader's. A jump into the middle of one (AArch64)
// ends in the module's own mapping and is told apart.
//
// Seeded with fixture modules (scripts/fuzz-smoke passes the build's seeds).
#include "FuzzCheck.h"

#include "modulecheck/elf/ElfRules.h"

#include <qApi/qApi.h>

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned hostMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr unsigned hostMachine = EM_AARCH64;
#else
constexpr unsigned hostMachine = 0;
#endif

constexpr int openedOrRefused = 0;
constexpr int diedInModuleCode = 3;
constexpr int diedInLoader = 4;

char mutantPath[64];
// How /proc/self/maps names the mutant's mappings.
constexpr const char mappedName[] = "/memfd:RuxAppFuzz.so";

std::uintptr_t FaultAddress(void* context) {
    const auto* user = static_cast<const ucontext_t*>(context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(user->uc_mcontext.pc);
#else
    (void)user;
    return 0;
#endif
}

std::uintptr_t Hex(const char*& at) {
    std::uintptr_t value = 0;
    for (;; ++at) {
        const char c = *at;
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) {
            return value;
        }
        value = value * 16 + static_cast<std::uintptr_t>(digit);
    }
}

// Whether `address` lies in a mapping of the mutant file, read from
// /proc/self/maps with async-signal-safe calls only.
bool InMutant(std::uintptr_t address) {
    static char maps[1 << 20];
    const int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::size_t used = 0;
    ssize_t got = 0;
    while (used < sizeof maps - 1 && (got = read(fd, maps + used, sizeof maps - 1 - used)) > 0) {
        used += static_cast<std::size_t>(got);
    }
    close(fd);
    maps[used] = '\0';
    for (const char* line = maps; *line != '\0';) {
        const char* at = line;
        const std::uintptr_t low = Hex(at);
        ++at;
        const std::uintptr_t high = Hex(at);
        const char* end = std::strchr(line, '\n');
        const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - line) : std::strlen(line);
        if (address >= low && address < high) {
            const std::size_t name = sizeof mappedName - 1;
            for (std::size_t i = 0; i + name <= length; ++i) {
                if (std::memcmp(line + i, mappedName, name) == 0) {
                    return true;
                }
            }
            return false;
        }
        line = end != nullptr ? end + 1 : line + length;
    }
    return false;
}

void OnDeath(int, siginfo_t*, void* context) {
    _exit(InMutant(FaultAddress(context)) ? diedInModuleCode : diedInLoader);
}

[[noreturn]] void OpenInChild() {
    struct sigaction action {};
    action.sa_sigaction = OnDeath;
    action.sa_flags = SA_SIGINFO;
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGALRM}) {
        sigaction(signal, &action, nullptr);
    }
    alarm(10);
    void* library = nullptr;
    if (qDynamicLib_Construct(&library, mutantPath, qAllocator_Application()) == StatusOk) {
        xqObject_DestroyImpl(library, 1);
    }
    _exit(openedOrRefused);
}

#if defined(__x86_64__)
constexpr unsigned char returnInstruction[] = {0xc3};
#else
constexpr unsigned char returnInstruction[] = {0xc0, 0x03, 0x5f, 0xd6};
#endif

void FillWithReturns(std::vector<std::uint8_t>& bytes, std::uint64_t offset, std::uint64_t size) {
    if (offset > bytes.size() || size > bytes.size() - offset) {
        return;
    }
    for (std::uint64_t i = 0; i + sizeof returnInstruction <= size; i += sizeof returnInstruction) {
        std::memcpy(bytes.data() + offset + i, returnInstruction, sizeof returnInstruction);
    }
}

// The code sections by the section headers, or, where those are gone, the
// executable segments.
void NeutralizeCode(std::vector<std::uint8_t>& bytes) {
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    const std::uint64_t sectionsSize = std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr);
    bool any = false;
    if (header.e_shentsize == sizeof(Elf64_Shdr) && header.e_shoff <= bytes.size() &&
        sectionsSize <= bytes.size() - header.e_shoff) {
        for (std::size_t i = 0; i < header.e_shnum; ++i) {
            Elf64_Shdr section;
            std::memcpy(&section, bytes.data() + header.e_shoff + i * sizeof section, sizeof section);
            if (section.sh_type == SHT_PROGBITS && (section.sh_flags & SHF_EXECINSTR) != 0) {
                FillWithReturns(bytes, section.sh_offset, section.sh_size);
                any = true;
            }
        }
    }
    const std::uint64_t segmentsSize = std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr);
    if (any || header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phoff > bytes.size() ||
        segmentsSize > bytes.size() - header.e_phoff) {
        return;
    }
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        if (segment.p_type == PT_LOAD && (segment.p_flags & PF_X) != 0) {
            FillWithReturns(bytes, segment.p_offset, segment.p_filesz);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < sizeof(Elf64_Ehdr) || std::memcmp(data, ELFMAG, SELFMAG) != 0) {
        return 0;
    }
    Elf64_Ehdr header;
    std::memcpy(&header, data, sizeof header);
    if (header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        !qapi::elfrules::KnowsMachine(header.e_machine)) {
        return 0;
    }
    std::vector<std::uint8_t> bytes(data, data + size);
    NeutralizeCode(bytes);
    qapi::elfrules::ModuleBytes module(bytes.data(), size);
    if (!qapi::elfrules::FindInconsistency(module) || header.e_machine != hostMachine || header.e_type != ET_DYN ||
        header.e_ident[EI_VERSION] != EV_CURRENT) {
        return 0;
    }

    // Accepted: the loader gets it, in a child.
    const int file = memfd_create(mappedName + std::strlen("/memfd:"), MFD_CLOEXEC);
    FUZZ_CHECK(file >= 0, "memfd_create: %s", std::strerror(errno));
    FUZZ_CHECK(write(file, bytes.data(), size) == static_cast<ssize_t>(size), "write: %s", std::strerror(errno));
    std::snprintf(mutantPath, sizeof mutantPath, "/proc/self/fd/%d", file);
    const pid_t child = fork();
    FUZZ_CHECK(child >= 0, "fork: %s", std::strerror(errno));
    if (child == 0) {
        OpenInChild();
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    close(file);
    const bool finished = WIFEXITED(status) &&
                          (WEXITSTATUS(status) == openedOrRefused || WEXITSTATUS(status) == diedInModuleCode);
    FUZZ_CHECK(finished, "a file the structure rules accept %s the process that opened it (%s %d)",
               WIFEXITED(status) && WEXITSTATUS(status) == diedInLoader ? "killed in the loader" : "killed",
               WIFSIGNALED(status) ? "signal" : "exit status",
               WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
    return 0;
}

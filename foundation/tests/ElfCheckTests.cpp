// The check before dlopen, on files that a plugin directory can hold but that
// must never reach the dynamic linker: none may hang, crash or run code.
#include "ElfFixture.h"
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>

using qapitest::TemporaryDirectory;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

#if defined(__x86_64__)
// Feeds qDynamicLib_Construct paths and files that must be refused before any of their code runs,
// with a few that must still load. Most cases take the bytes of the real test module, cut them or
// patch one header field, write them to a temporary directory through Copy and hand the path to
// Refusal or ExpectLoads. An environment variable set by the module's code tells the two outcomes
// apart, so it has to be cleared before each test. The machine names here are those the refusals
// print, and tests that need them are compiled only where they are defined.
constexpr const char* hostName = "x86-64";
constexpr std::uint16_t foreignMachine = EM_AARCH64;
constexpr const char* foreignName = "AArch64";
#elif defined(__aarch64__)
constexpr const char* hostName = "AArch64";
constexpr std::uint16_t foreignMachine = EM_X86_64;
constexpr const char* foreignName = "x86-64";
#else
#define QAPI_TEST_NO_MACHINE_NAMES
#endif

// Environment variable that shows whether the module's code ran: ExpectLoads wants it set after a
// load, Refusal wants it absent.
constexpr const char* ranMark = "QAPI_TEST_MODULE_RAN";

std::vector<char> ModuleBytes() { return qapitest::ReadFile(QAPI_TEST_MODULE); }

template <typename Field>
void Patch(std::vector<char>& bytes, std::size_t offset, Field value) {
    // Copied with memcpy because a field's place in a char buffer need not be aligned for its
    // type. Nothing checks the range, so the caller must keep offset plus field size inside the
    // buffer. The field's width comes from the template argument, which is why calls name it.
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

// Where the test module's last loadable byte ends, read from its own headers.
std::uint64_t SegmentsEnd(const std::vector<char>& bytes) {
    ElfW(Ehdr) header;
    std::memcpy(&header, bytes.data(), sizeof header);
    std::uint64_t end = 0;
    // Takes the largest file end over all program headers, not just the loadable ones. With
    // segments at offset 0 of 0x600 bytes and at 0x2df0 of 0x220 bytes, the result is 0x3010.
    for (std::size_t i = 0; i < header.e_phnum; ++i) {
        ElfW(Phdr) segment;
        std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
        end = std::max<std::uint64_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

class CheckBeforeLoad : public testing::Test {
protected:
    // The environment outlives a single test, so a mark left by a module that loaded earlier would
    // look like code of a refused file.
    void SetUp() override { unsetenv(ranMark); }

    // Opens `path`, expecting a refusal; returns the kept reason.
    std::string Refusal(const std::string& path) {
        // Non-null at the start, so the null check below proves that a refusal clears the output.
        void* library = &library;
        const qStatus status = qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application());
        EXPECT_EQ(status, StatusNotFound) << path;
        EXPECT_EQ(library, nullptr);
        EXPECT_EQ(qError_Status(), StatusNotFound);
        EXPECT_EQ(getenv(ranMark), nullptr) << "code of a refused file ran: " << path;
        // Should a file that ought to be refused open after all, the library is released here, so
        // that it does not stay loaded and disturb the tests that follow.
        if (status == StatusOk) {
            xqObject_DestroyImpl(library, 1);
        }
        const std::string reason = qError_Reason();
        // Every refusal has to begin with the path as the caller gave it. For a symbolic link that
        // is the link's own name, not the name of its target.
        EXPECT_THAT(reason, StartsWith(path + ": "));
        return reason;
    }

    void ExpectLoads(const std::string& path) {
        void* library = nullptr;
        ASSERT_EQ(qDynamicLib_Construct(&library, path.c_str(), qAllocator_Application()), StatusOk)
            << qError_Reason();
        // Finding the mark shows that the module's code ran, and the lookup after it shows that
        // the library is usable, so a success status alone does not pass.
        EXPECT_NE(getenv(ranMark), nullptr);
        void* answer = nullptr;
        EXPECT_EQ(qDynamicLib_FindFunction(library, "qApiTestModule_Answer", &answer), StatusOk);
        EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
    }

    std::string Copy(const std::string& name, const std::vector<char>& bytes) {
        const std::string path = directory / name;
        qapitest::WriteFile(path, bytes);
        return path;
    }

    // A fresh directory for each test, since the test framework builds a new fixture object every
    // time. File names therefore need to differ only within one test.
    TemporaryDirectory directory;
};

}  // namespace

TEST_F(CheckBeforeLoad, AFileThatIsNoRegularFileIsRefusedWithoutWaiting) {
    const std::string subdirectory = directory / "RuxAppDir.so";
    ASSERT_EQ(mkdir(subdirectory.c_str(), 0755), 0);
    EXPECT_THAT(Refusal(subdirectory), HasSubstr("is a directory, not a regular file"));

    // dlopen would block on a FIFO for ever, waiting for a writer.
    const std::string fifo = directory / "RuxAppFifo.so";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    EXPECT_THAT(Refusal(fifo), HasSubstr("is a FIFO, not a regular file"));

    // A device that exists on the system already, so the case needs no privilege to create one.
    EXPECT_THAT(Refusal("/dev/null"), HasSubstr("is a character device, not a regular file"));

    // A link is followed to what it names.
    const std::string linkToFifo = directory / "RuxAppLinkToFifo.so";
    std::filesystem::create_symlink(fifo, linkToFifo);
    EXPECT_THAT(Refusal(linkToFifo), HasSubstr("is a FIFO"));
}

TEST_F(CheckBeforeLoad, ABrokenLinkIsRefusedWithWhatIsWrongWithIt) {
    const std::string dangling = directory / "RuxAppDangling.so";
    std::filesystem::create_symlink(directory / "nothing-here.so", dangling);
    EXPECT_THAT(Refusal(dangling), HasSubstr("dangling symbolic link"));

    const std::string loopA = directory / "RuxAppLoopA.so";
    const std::string loopB = directory / "RuxAppLoopB.so";
    // The first link is made while its target does not exist yet, which symbolic links allow. The
    // second one closes the circle.
    std::filesystem::create_symlink(loopB, loopA);
    std::filesystem::create_symlink(loopA, loopB);
    EXPECT_THAT(Refusal(loopA), HasSubstr("Too many levels of symbolic links"));
}

TEST_F(CheckBeforeLoad, ALinkToAGoodModuleLoads) {
    const std::string link = directory / "RuxAppLink.so";
    std::filesystem::create_symlink(QAPI_TEST_MODULE, link);
    ExpectLoads(link);
}

TEST_F(CheckBeforeLoad, AFileThatIsNoELFFileIsRefused) {
    EXPECT_THAT(Refusal(Copy("RuxAppEmpty.so", {})), HasSubstr("not an ELF file"));
    qapitest::WriteFile(directory / "RuxAppText.so", "INPUT(libc.so.6)\nThis is a text file, not a library.\n");
    EXPECT_THAT(Refusal(directory / "RuxAppText.so"), HasSubstr("not an ELF file"));
    // Three of the four magic bytes: all of them match, but the file is too short to be
    // recognised. With the fourth byte present, the refusal becomes one about a truncated header
    // instead.
    EXPECT_THAT(Refusal(Copy("RuxAppThree.so", {'\x7f', 'E', 'L'})), HasSubstr("not an ELF file"));
}

TEST_F(CheckBeforeLoad, ACutELFHeaderIsRefusedAsTruncated) {
    const std::vector<char> module = ModuleBytes();
    // Four bytes are exactly the ELF magic, so the file counts as an ELF file and fails on its
    // length. On a 64-bit host the reason reads that the header ends at byte 64 of a file of 4
    // bytes.
    const std::string reason =
        Refusal(Copy("RuxAppMagicOnly.so", std::vector<char>(module.begin(), module.begin() + 4)));
    EXPECT_THAT(reason, HasSubstr("truncated: the ELF header ends at byte " + std::to_string(sizeof(ElfW(Ehdr))) +
                                  " of a file of 4 bytes"));
    EXPECT_THAT(Refusal(Copy("RuxAppHalfHeader.so", std::vector<char>(module.begin(), module.begin() + 40))),
                HasSubstr("truncated: the ELF header"));
}

TEST_F(CheckBeforeLoad, ATruncatedLibraryIsRefusedNotLeftToDieOfSIGBUS) {
    const std::vector<char> module = ModuleBytes();
    const std::uint64_t end = SegmentsEnd(module);
    // Written as less than size plus one, this means that the end is at most the file's size. The
    // cuts below copy up to that end and would otherwise run past the vector.
    ASSERT_LT(end, module.size() + 1);

    const std::string half = Copy("RuxAppHalf.so", std::vector<char>(module.begin(), module.begin() + end / 2));
    EXPECT_THAT(Refusal(half), HasSubstr("truncated: a segment ends at byte "));

    // One byte short of the last segment's end.
    const std::string shortByOne =
        Copy("RuxAppShortByOne.so", std::vector<char>(module.begin(), module.begin() + (end - 1)));
    EXPECT_THAT(Refusal(shortByOne), HasSubstr("truncated: a segment ends at byte " + std::to_string(end) +
                                               " of a file of " + std::to_string(end - 1) + " bytes"));

    // Everything after the segments (section headers, symbol names) is not
    // loaded, so a copy cut right there still loads.
    ExpectLoads(Copy("RuxAppSegmentsOnly.so", std::vector<char>(module.begin(), module.begin() + end)));
}

TEST_F(CheckBeforeLoad, ProgramHeadersPastTheEndAreRefused) {
    const std::vector<char> module = ModuleBytes();
    ElfW(Ehdr) header;
    std::memcpy(&header, module.data(), sizeof header);
    // Leaves the first program header whole and one byte of the second. With the table at offset
    // 64 and 56-byte entries, the cut is at 121, so the table starts inside the file and ends
    // outside it.
    const std::size_t cut = header.e_phoff + sizeof(ElfW(Phdr)) + 1;
    const std::string reason = Refusal(Copy("RuxAppCutHeaders.so", std::vector<char>(module.begin(), module.begin() + cut)));
    EXPECT_THAT(reason, HasSubstr("truncated: the program headers end at byte " +
                                  std::to_string(header.e_phoff + header.e_phnum * sizeof(ElfW(Phdr))) +
                                  " of a file of " + std::to_string(cut) + " bytes"));

    std::vector<char> farOffset = module;
    // An offset so high that adding the table's size wraps around. In 64 bits it is 2^64 - 9, and
    // one 56-byte entry added to it gives 47, which a plain sum would take for a place inside the
    // file.
    Patch<ElfW(Off)>(farOffset, offsetof(ElfW(Ehdr), e_phoff), ~ElfW(Off){0} - 8);
    EXPECT_THAT(Refusal(Copy("RuxAppFarHeaders.so", farOffset)), HasSubstr("truncated: the program headers end"));

    std::vector<char> noHeaders = module;
    Patch<ElfW(Half)>(noHeaders, offsetof(ElfW(Ehdr), e_phnum), 0);
    EXPECT_THAT(Refusal(Copy("RuxAppNoHeaders.so", noHeaders)), HasSubstr("no program headers"));
}

TEST_F(CheckBeforeLoad, ASegmentWhoseRangeWrapsAroundIsRefused) {
    std::vector<char> module = ModuleBytes();
    ElfW(Ehdr) header;
    std::memcpy(&header, module.data(), sizeof header);
    // The first segment's size reaches past 2^64 from its offset.
    Patch<decltype(ElfW(Phdr){}.p_filesz)>(module, header.e_phoff + offsetof(ElfW(Phdr), p_filesz),
                                           ~decltype(ElfW(Phdr){}.p_filesz){0});
    EXPECT_THAT(Refusal(Copy("RuxAppWrap.so", module)), HasSubstr("truncated: a segment ends at byte"));
}

// A segment placed where the one before it has zero-filled memory past its
// file contents: the loader would map it there and then clear it, or clear
// the other's tail over it. Its file contents come after the other's, so
// only their memory overlaps.
TEST_F(CheckBeforeLoad, ASegmentInTheZeroFilledTailOfTheOneBeforeIsRefused) {
    qapitest::ElfFixture f(ModuleBytes());
    // The segment count serves as "not found", which the assertion below checks. The loop does not
    // stop at a match, so the last writable loadable segment is the one used.
    std::size_t writable = f.SegmentCount();
    for (std::size_t i = 0; i < f.SegmentCount(); ++i) {
        if (f.Segment(i).p_type == PT_LOAD && (f.Segment(i).p_flags & PF_W) != 0) {
            writable = i;
        }
    }
    const std::optional<std::size_t> spare = f.FindSegment(PT_GNU_STACK);
    ASSERT_LT(writable, f.SegmentCount());
    // The spare entry has to come after the writable one, because loadable segments must be in
    // address order and the new segment lies higher. Otherwise the order would be refused, not the
    // overlap.
    ASSERT_TRUE(spare && *spare > writable) << "the test module's headers are not laid out as expected";
    Elf64_Phdr data = f.Segment(writable);
    // Gives the segment 0x100 bytes of zero-filled memory after its file contents. The new segment
    // takes bytes 0x40 to 0x50 of that tail. Its address and its offset are moved by the same
    // amount, so they still agree modulo the page and only the overlap is left to refuse.
    data.p_memsz = data.p_filesz + 0x100;
    f.SetSegment(writable, data);
    Elf64_Phdr tail = data;
    tail.p_vaddr = data.p_vaddr + data.p_filesz + 0x40;
    tail.p_offset = data.p_offset + data.p_filesz + 0x40;
    tail.p_filesz = tail.p_memsz = 16;
    // Keeps the new segment's contents inside the file; past its end, the refusal would be about
    // truncation.
    ASSERT_LE(tail.p_offset + tail.p_filesz, f.Bytes().size());
    f.SetSegment(*spare, tail);
    EXPECT_THAT(Refusal(Copy("RuxAppInTheTail.so", f.Bytes())),
                HasSubstr("loadable segment " + std::to_string(*spare) + " overlaps segment " +
                          std::to_string(writable) + " (rule PH16)"));
}

TEST_F(CheckBeforeLoad, AFileOfAnotherKindThanASharedObjectIsRefused) {
    std::vector<char> executable = ModuleBytes();
    // Only the type field changes. The contents are still those of a loadable module, so the
    // refusal can come from nothing but e_type.
    Patch<ElfW(Half)>(executable, offsetof(ElfW(Ehdr), e_type), ET_EXEC);
    EXPECT_THAT(Refusal(Copy("RuxAppExec.so", executable)), HasSubstr("not a shared object: an executable"));
    std::vector<char> object = ModuleBytes();
    Patch<ElfW(Half)>(object, offsetof(ElfW(Ehdr), e_type), ET_REL);
    EXPECT_THAT(Refusal(Copy("RuxAppObject.so", object)), HasSubstr("not a shared object: a relocatable"));
}

#ifndef QAPI_TEST_NO_MACHINE_NAMES

TEST_F(CheckBeforeLoad, ALibraryForAnotherMachineIsRefusedNamingBothMachines) {
    std::vector<char> foreign = ModuleBytes();
    Patch<ElfW(Half)>(foreign, offsetof(ElfW(Ehdr), e_machine), foreignMachine);
    EXPECT_THAT(Refusal(Copy("RuxAppForeign.so", foreign)),
                HasSubstr(std::string("built for ") + foreignName + ", this host runs " + hostName));

    std::vector<char> unknown = ModuleBytes();
    // 0x7777 is 30583 in decimal, the form in which a machine without a known name is printed.
    Patch<ElfW(Half)>(unknown, offsetof(ElfW(Ehdr), e_machine), 0x7777);
    EXPECT_THAT(Refusal(Copy("RuxAppUnknown.so", unknown)),
                HasSubstr(std::string("built for machine 30583, this host runs ") + hostName));
}

TEST_F(CheckBeforeLoad, ALibraryOfAnotherClassOrByteOrderIsRefusedSayingWhichDiffers) {
    const bool host64 = sizeof(void*) == 8;
    std::vector<char> otherClass = ModuleBytes();
    // The class byte alone is changed. The machine is the same on both sides of the message, so
    // the word size has to be added to each for the difference to show.
    otherClass[EI_CLASS] = host64 ? ELFCLASS32 : ELFCLASS64;
    EXPECT_THAT(Refusal(Copy("RuxAppOtherClass.so", otherClass)),
                HasSubstr(std::string("built for ") + hostName + (host64 ? " (32-bit)" : " (64-bit)") +
                          ", this host runs " + hostName + (host64 ? " (64-bit)" : " (32-bit)")));

    std::vector<char> otherOrder = ModuleBytes();
    const bool hostLittle = otherOrder[EI_DATA] == ELFDATA2LSB;
    otherOrder[EI_DATA] = hostLittle ? ELFDATA2MSB : ELFDATA2LSB;
    // The machine number written in the other byte order too, as a real
    // file of that order holds it.
    std::swap(otherOrder[offsetof(ElfW(Ehdr), e_machine)], otherOrder[offsetof(ElfW(Ehdr), e_machine) + 1]);
    EXPECT_THAT(Refusal(Copy("RuxAppOtherOrder.so", otherOrder)),
                HasSubstr(std::string("built for ") + hostName + (hostLittle ? " (big-endian)" : " (little-endian)") +
                          ", this host runs " + hostName + (hostLittle ? " (little-endian)" : " (big-endian)")));
}

#endif

#ifdef QAPI_TEST_FOREIGN_MODULE
TEST_F(CheckBeforeLoad, AModuleReallyBuiltForAnotherMachineIsRefusedNamingBothMachines) {
    // The path can be configured without the module having been built, so its absence skips the
    // test instead of failing it.
    if (!std::filesystem::exists(QAPI_TEST_FOREIGN_MODULE)) {
        GTEST_SKIP() << QAPI_TEST_FOREIGN_MODULE << " is not built";
    }
    EXPECT_THAT(Refusal(QAPI_TEST_FOREIGN_MODULE),
                HasSubstr(std::string("built for ") + QAPI_TEST_FOREIGN_MACHINE + ", this host runs " + hostName));
}
#endif

TEST_F(CheckBeforeLoad, AnUnreadableFileIsRefusedWithTheSystemsReason) {
    const std::string locked = Copy("RuxAppLocked.so", ModuleBytes());
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    // Gathers its failures as text, so the same checks can run directly here or through RunAsUser,
    // whose result is compared as text too. An empty string means that every check held.
    const auto refused = [&] {
        qapitest::ChildChecks checks;
        void* library = nullptr;
        const qStatus status = qDynamicLib_Construct(&library, locked.c_str(), qAllocator_Application());
        checks.Expect(status == StatusNotFound, std::string("status ") + qStatus_Name(status));
        const std::string reason = qError_Reason();
        checks.Expect(reason.rfind(locked + ": ", 0) == 0 && reason.find("Permission denied") != std::string::npos,
                      "reason: " + reason);
        checks.Expect(library == nullptr && getenv(ranMark) == nullptr, "the module was opened");
        return checks.Failures();
    };
    // For an ordinary user the mode of 0 already denies reading, so the checks run in this
    // process.
    if (geteuid() != 0) {
        EXPECT_EQ(refused(), "");
        return;
    }
    // Permissions do not bind root, so the test runs as another user, who may
    // pass through the directory but not read the file.
    ASSERT_EQ(chmod(directory.Path().c_str(), 0755), 0);
    EXPECT_EQ(qapitest::RunAsUser(qapitest::nobody, refused), "");
}

// Reading files ahead: which files are opened for it, and that their pages
// do arrive.
#include "TestSupport.h"

#include "platform/FileStatus.h"

#include <gmock/gmock.h>

#include <fcntl.h>

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <chrono>
#include <thread>

using qapitest::TemporaryDirectory;
using testing::HasSubstr;

namespace {

class ReadAheadTest : public testing::Test {
protected:
    void TearDown() override { qDynamicLib_SetTrustCheck(1); }
    TemporaryDirectory directory;
};

struct ReadAheadCase {
    const char* what;
    // Makes the path to read ahead inside `directory`.
    std::string (*make)(const TemporaryDirectory& directory);
    bool trustCheck;
    qStatus status;
    const char* reason;  // part of the kept reason; "" for success
};

std::string Module(const TemporaryDirectory& directory) {
    const std::string path = directory / "RuxAppA.so";
    qapitest::WriteFile(path, qapitest::ReadFile(QAPI_TEST_MODULE));
    chmod(path.c_str(), 0644);
    return path;
}

std::string OthersMayWrite(const TemporaryDirectory& directory) {
    const std::string path = Module(directory);
    chmod(path.c_str(), 0666);
    return path;
}

const ReadAheadCase cases[] = {
    {"a module", Module, true, StatusOk, ""},
    {"an empty file", [](const TemporaryDirectory& d) { qapitest::WriteFile(d / "empty", ""); return d / "empty"; },
     true, StatusOk, ""},
    {"a missing file", [](const TemporaryDirectory& d) { return d / "missing"; }, true, StatusNotFound,
     "No such file"},
    // Opening a FIFO for reading would wait for a writer.
    {"a FIFO", [](const TemporaryDirectory& d) { mkfifo((d / "fifo").c_str(), 0600); return d / "fifo"; }, true,
     StatusNotFound, "not a regular file"},
    {"a directory", [](const TemporaryDirectory& d) { return d.Path().string(); }, true, StatusNotFound,
     "not a regular file"},
    {"a link to a module",
     [](const TemporaryDirectory& d) {
         symlink(Module(d).c_str(), (d / "link").c_str());
         return d / "link";
     },
     true, StatusNotFound, "a link is not followed"},
    {"a module others may write to", OthersMayWrite, true, StatusUntrusted, "others could have written it"},
    {"the same with the trust check off", OthersMayWrite, false, StatusOk, ""},
};

TEST_F(ReadAheadTest, OpensOnlyWhatTheTrustCheckCouldLetThrough) {
    for (const ReadAheadCase& cell : cases) {
        SCOPED_TRACE(cell.what);
        TemporaryDirectory folder;
        const std::string path = cell.make(folder);
        qDynamicLib_SetTrustCheck(cell.trustCheck ? 1 : 0);
        std::uint64_t bytes = 1;
        EXPECT_EQ(qFile_ReadAhead(path.c_str(), &bytes), cell.status);
        EXPECT_THAT(qError_Reason(), HasSubstr(cell.reason));
        if (cell.status != StatusOk) {
            EXPECT_THAT(qError_Reason(), HasSubstr(path));
            EXPECT_EQ(bytes, 0u) << "nothing was asked for";
        }
    }
    std::uint64_t bytes = 1;
    EXPECT_EQ(qFile_ReadAhead(nullptr, &bytes), StatusInvalidArgument);
    EXPECT_EQ(bytes, 0u);
}

// qemu-user backs a mapping that allows no access with no file at all, so
// mincore sees none of its pages; under emulation, where valgrind does not
// run, the mapping may be read.
constexpr int ResidencyProtection() {
#ifdef ORVPLUGIN_TESTS_UNDER_EMULATOR
    return PROT_READ;
#else
    return PROT_NONE;
#endif
}

// Pages of the file that are in the page cache, by mincore over a mapping
// (mapping alone brings none in). The mapping allows no access: under
// valgrind, a readable one makes it read the file's first pages to look for
// debugging information, which brings them in.
std::size_t ResidentPages(const std::string& path, std::size_t size) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    void* mapped = file >= 0 ? mmap(nullptr, size, ResidencyProtection(), MAP_SHARED, file, 0) : MAP_FAILED;
    std::size_t resident = 0;
    if (mapped != MAP_FAILED) {
        const auto pageSize = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> pages((size + pageSize - 1) / pageSize);
        if (mincore(mapped, size, pages.data()) == 0) {
            for (const unsigned char page : pages) {
                resident += page & 1u;
            }
        }
        munmap(mapped, size);
    }
    if (file >= 0) {
        close(file);
    }
    return resident;
}

// Whether cachestat(2) answers for the file (Linux 6.5 on; 451 on every
// architecture).
bool KernelTellsCachedPages(const std::string& path) {
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    std::uint64_t range[2] = {0, 0};
    std::uint64_t status[5] = {};
    const bool answered = file >= 0 && syscall(451, file, range, status, 0u) == 0;
    if (file >= 0) {
        close(file);
    }
    return answered;
}

TEST_F(ReadAheadTest, BringsTheWholeFileIntoThePageCache) {
    const std::string path = directory / "RuxAppBig.so";
    const std::size_t size = 1024 * 1024;
    qapitest::WriteFile(path, std::string(size, 'x'));
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    ASSERT_EQ(fdatasync(file), 0);
    ASSERT_EQ(posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED), 0);
    close(file);
    if (ResidentPages(path, size) != 0) {
        GTEST_SKIP() << "the file system of " << directory.Path() << " keeps dropped pages (tmpfs?)";
    }

    std::uint64_t bytes = 0;
    ASSERT_EQ(qFile_ReadAhead(path.c_str(), &bytes), StatusOk);
    EXPECT_EQ(bytes, size);
    const std::size_t pages = size / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // The reads finish after the call returns; a loaded machine may take a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ResidentPages(path, size) < pages && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(ResidentPages(path, size), pages);
}

// A file whole in the page cache: nothing more to ask for, where the kernel
// can tell (cachestat, Linux 6.5 on).
TEST_F(ReadAheadTest, AsksForNothingWhenTheFileIsWholeInThePageCache) {
    const std::string path = directory / "RuxAppCached.so";
    const std::size_t size = 1024 * 1024;
    qapitest::WriteFile(path, std::string(size, 'x'));
    ASSERT_EQ(qapitest::ReadFile(path).size(), size);
    const std::size_t pages = size / static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    ASSERT_EQ(ResidentPages(path, size), pages) << "the file just written and read is not in the page cache";
    if (!KernelTellsCachedPages(path)) {
        GTEST_SKIP() << "cachestat(2) does not answer here (a kernel before 6.5, or valgrind, which lacks it)";
    }
    std::uint64_t bytes = 1;
    ASSERT_EQ(qFile_ReadAhead(path.c_str(), &bytes), StatusOk);
    EXPECT_EQ(bytes, 0u);
}

}  // namespace

// Whether a file is still the one seen before, unchanged: what the signature
// cache takes a verified file again by.
namespace {

struct StampCase {
    const char* what;
    // Changes the file at `path` (of "abcd") in some way, or not at all.
    void (*change)(const std::string& path);
    bool unchanged;
};

struct stat StatusOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status;
}

void SetTimesOf(const std::string& path, const struct stat& before) {
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(FileStamp, AFileIsTheSameOnlyWhileNothingAboutItHasChanged) {
    const StampCase stampCases[] = {
        {"untouched", [](const std::string&) {}, true},
        {"rewritten in place, its size and modification time kept",
         [](const std::string& path) {
             const struct stat before = StatusOf(path);
             qapitest::WriteFile(path, std::string("abce"));
             SetTimesOf(path, before);
         },
         false},
        {"made writable by others", [](const std::string& path) { ASSERT_EQ(chmod(path.c_str(), 0666), 0); }, false},
        {"replaced by a copy with its size and times",
         [](const std::string& path) {
             const struct stat before = StatusOf(path);
             qapitest::WriteFile(path + ".new", std::string("abcd"));
             SetTimesOf(path + ".new", before);
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         },
         false},
    };
    for (const StampCase& entry : stampCases) {
        SCOPED_TRACE(entry.what);
        const TemporaryDirectory directory;
        const std::string path = directory / "RuxAppA.so";
        qapitest::WriteFile(path, std::string("abcd"));
        const struct stat before = StatusOf(path);
        // Past a tick of the coarse clock that file times come from, so that
        // a change now moves them.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        entry.change(path);
        EXPECT_EQ(qapi::FileStamp::Of(before) == qapi::FileStamp::Of(StatusOf(path)), entry.unchanged);
    }
}

}  // namespace

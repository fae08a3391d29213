// The inspector's libelf and zlib are not the build machine's in a cross
// build: they come from Debian's packages unpacked beside the build, and the
// C library stays the cross toolchain's. With a second C library in reach,
// emulated programs that start threads hung; so a child of this process,
// which has libelf loaded, starts threads and must finish in time.
#include <gelf.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// The child's exit status, or -1 when it had to be killed after `limit`.
int WaitWithLimit(pid_t child, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

[[noreturn]] void StartAndJoinThreads() {
    if (elf_version(EV_CURRENT) == EV_NONE) {
        _exit(2);
    }
    std::atomic<int> ran{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&ran] { ran.fetch_add(1); });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    _exit(ran.load() == 4 ? 0 : 3);
}

TEST(InspectLibelf, ThreadsRunBesideLibelf) {
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        StartAndJoinThreads();
    }
    EXPECT_EQ(WaitWithLimit(child, std::chrono::seconds(30)), 0)
        << "0: threads ran and joined; -1: the child hung and was killed";
}

}  // namespace

// Shared helpers of the foundation tests.
#pragma once

#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qapitest {

// A fresh directory under the system's temporary folder, removed with all it
// holds when the test ends.
class TemporaryDirectory {
public:
    TemporaryDirectory() {
        std::string pattern = (std::filesystem::temp_directory_path() / "qApiTests.XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed for " + pattern);
        }
        path_ = pattern;
    }
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory() {
        std::error_code ignored;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(path_, ignored);
    }

    const std::filesystem::path& Path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::vector<char> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

inline void WriteFile(const std::string& path, const std::string& text) {
    WriteFile(path, std::vector<char>(text.begin(), text.end()));
}

// The status and reason that the calling thread keeps.
struct Kept {
    qStatus status;
    std::string reason;
};

inline Kept KeptFailure() { return {qError_Status(), qError_Reason()}; }

// A string list from the application allocator, released at scope end.
class ListHandle {
public:
    ListHandle() {
        if (qArrayList_Construct(&list_, qItemType_String, 0, qAllocator_Application()) != StatusOk) {
            throw std::runtime_error("qArrayList_Construct failed");
        }
    }
    ListHandle(const ListHandle&) = delete;
    ListHandle& operator=(const ListHandle&) = delete;
    ~ListHandle() { xqObject_DestroyImpl(list_, 1); }

    void* Get() const { return list_; }
    std::vector<std::string> Items() const {
        std::vector<std::string> items;
        for (std::size_t i = 0; i < qArrayList_Count(list_); ++i) {
            items.emplace_back(qArrayList_StringAt(list_, i));
        }
        return items;
    }

private:
    void* list_ = nullptr;
};

// Appends what `descriptor` gives to `text` until its writers close it;
// false when `limit` passed first.
inline bool ReadUntilClosed(int descriptor, std::chrono::seconds limit, std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd wait{descriptor, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[4096];
        const ssize_t got = read(descriptor, buffer, sizeof buffer);
        if (got <= 0) {
            return true;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// The user that tests switch to in a child process to see the rules that bind
// everyone but root.
inline constexpr uid_t nobody = 65534;

// How a child process run by RunInChild ended.
struct ChildRun {
    std::string text;       // what the body gave back, as far as it came
    bool timedOut = false;  // killed at the time limit
    int status = 0;         // its wait status
    bool Exited() const { return !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs `body` in a forked child process and returns the text it gave back.
// A child that does not end within `limit` is killed.
inline ChildRun RunInChild(const std::function<std::string()>& body, std::chrono::seconds limit) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        return {"pipe failed", false, -1};
    }
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return {"fork failed", false, -1};
    }
    if (child == 0) {
        close(channel[0]);
        const std::string text = body();
        const char* at = text.data();
        std::size_t left = text.size();
        while (left > 0) {
            const ssize_t written = write(channel[1], at, left);
            if (written <= 0) {
                break;
            }
            at += written;
            left -= static_cast<std::size_t>(written);
        }
        _exit(0);
    }
    close(channel[1]);
    ChildRun run;
    run.timedOut = !ReadUntilClosed(channel[0], limit, run.text);
    close(channel[0]);
    if (run.timedOut) {
        kill(child, SIGKILL);
    }
    waitpid(child, &run.status, 0);
    return run;
}

// Runs `body` in a forked child process that has switched to `user` (group
// `user`, no supplementary groups) and returns the text it gave back, which
// lists what failed; "" means all held. A child that does not end within the
// time limit is killed, and any end but a clean exit is named in the text.
// Needs root.
inline std::string RunAsUser(uid_t user, const std::function<std::string()>& body) {
    const ChildRun run = RunInChild(
        [&] {
            if (setgroups(0, nullptr) != 0 || setgid(user) != 0 || setuid(user) != 0) {
                return "cannot switch to uid " + std::to_string(user);
            }
            return body();
        },
        std::chrono::seconds(60));
    if (run.timedOut) {
        return run.text + "\nthe child did not finish within 60 s";
    }
    if (!run.Exited()) {
        return run.text + "\nthe child ended with wait status " + std::to_string(run.status);
    }
    return run.text;
}

// Writes `bytes` to `path` as `user`, in a child switched to it: "" when it
// did, else why not.
inline std::string WriteFileAsUser(uid_t user, const std::string& path, const std::vector<char>& bytes) {
    return RunAsUser(user, [&] {
        try {
            WriteFile(path, bytes);
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string();
    });
}

inline constexpr int loadedExit = 42;
inline constexpr int refusedExit = 43;
inline constexpr unsigned loaderSeconds = 20;

// What the dynamic linker makes of the file at `path`, opened with RTLD_NOW
// in a child of its own process group under a time limit: "" when it loads
// it, else its words, or how the child ended.
inline std::string LoaderRefusal(const std::string& path) {
    int channel[2];
    if (pipe2(channel, O_CLOEXEC) != 0) {
        return "(pipe failed)";
    }
    const pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        close(channel[0]);
        alarm(loaderSeconds);
        const bool loaded = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
        const char* reason = loaded ? "" : dlerror();
        const std::size_t length = reason == nullptr ? 0 : std::strlen(reason);
        if (length > 0 && write(channel[1], reason, length) < 0) {
            _exit(1);
        }
        _exit(loaded ? loadedExit : refusedExit);
    }
    close(channel[1]);
    if (child < 0) {
        close(channel[0]);
        return "(fork failed)";
    }
    std::string words;
    const bool ended = ReadUntilClosed(channel[0], std::chrono::seconds(loaderSeconds + 10), words);
    close(channel[0]);
    if (!ended) {
        kill(-child, SIGKILL);
        kill(child, SIGKILL);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        return "the loader's process died of " + std::string(strsignal(WTERMSIG(status)));
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == refusedExit) {
        return words.empty() ? "(dlopen failed without a reason)" : words;
    }
    return "";
}

// Collects, in a child, what did not hold.
class ChildChecks {
public:
    void Expect(bool held, const std::string& what) {
        if (!held) {
            failures_ += what + "\n";
        }
    }
    std::string Failures() const { return failures_; }

private:
    std::string failures_;
};

}  // namespace qapitest

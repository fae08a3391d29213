/*
 * Runs a program as a child process and returns its exit code with all it wrote to standard output
 * and standard error. Both Inspector overloads lead to RunProgram, which builds the argument and
 * environment arrays, spawns the child, waits for it and reads its output back from two scratch
 * files. TempFile owns those files and deletes them on every way out, exceptions included.
 */
#include "RunInspector.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace InspectorTest {
namespace {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

const char* TempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

// A scratch file removed when the run is over.
class TempFile {
public:
    explicit TempFile(const char* tag) {
        std::string pattern = std::string(TempDirectory()) + "/inspect-" + tag + "-XXXXXX";
        // mkstemp replaces the X's in place, so pattern holds the real name afterwards. The
        // descriptor is not kept, because the child opens the file by name.
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0) {
            throw std::runtime_error("mkstemp failed");
        }
        ::close(fd);
        path_ = pattern;
    }
    ~TempFile() { ::unlink(path_.c_str()); }
    // A copy would unlink the same file when it went away, while the other still used it.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

Result Inspector(const std::vector<std::string>& arguments) {
    return Inspector(arguments, {});
}

Result Inspector(const std::vector<std::string>& arguments, const std::vector<std::string>& extraEnvironment) {
    // Under emulation the inspector starts its children through the same
    // emulator.
    std::vector<std::string> environment = extraEnvironment;
    const std::string emulator = ORVPLUGIN_INSPECTOR_EMULATOR;
    if (!emulator.empty()) {
        environment.push_back("ORVPLUGIN_INSPECT_EMULATOR=" + emulator);
    }
    return RunProgram(ORVPLUGIN_INSPECTOR, arguments, environment);
}

Result RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& extraEnvironment) {
    // With files the child cannot block on a full pipe while the parent sits in waitpid.
    TempFile out("out");
    TempFile err("err");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.Path().c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.Path().c_str(), O_WRONLY | O_TRUNC, 0);

    // Under a cross build: the emulator's words, joined by '|', first.
    std::vector<std::string> words;
    const std::string emulator = ORVPLUGIN_INSPECTOR_EMULATOR;
    for (std::size_t begin = 0; begin < emulator.size();) {
        // A missing bar gives npos, which min clamps to the end: "a|b" yields "a" and "b", then
        // begin is 4 and the loop stops. An empty emulator adds no words, so the program itself
        // becomes argv[0].
        const std::size_t bar = std::min(emulator.find('|', begin), emulator.size());
        words.push_back(emulator.substr(begin, bar - begin));
        begin = bar + 1;
    }
    words.push_back(program);
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers refer to the strings in words, which must not change or grow before the spawn.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    // A later entry of the same name wins over an earlier one for getenv
    // only in some C libraries: the extra ones replace theirs.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        // The name keeps its '=' so that the prefix test for "PATH=" does not match "PATHS=x".
        const std::string name = variable.substr(0, variable.find('=') + 1);
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                          [&](const std::string& extra) { return extra.rfind(name, 0) == 0; });
        if (!replaced) {
            environment.push_back(variable);
        }
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    std::vector<char*> envp;
    for (std::string& variable : environment) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);

    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself; zero means success.
    if (spawned != 0) {
        throw std::runtime_error("cannot start " + program);
    }
    int status = 0;
    // A signal caught by this process can interrupt the wait, which is then simply repeated.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::runtime_error("waitpid failed");
        }
    }
    Result result;
    // A child ended by a signal has no exit status and is reported as -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = ReadFile(out.Path());
    result.err = ReadFile(err.Path());
    return result;
}

}  // namespace InspectorTest

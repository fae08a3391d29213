// Shared helpers of the foundation tests.
#pragma once

#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <cstdlib>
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

}  // namespace qapitest

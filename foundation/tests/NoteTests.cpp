// Reading a module's notes without running it: found, missing, doubled, too
// large for the buffer, and from files that are no module or whose notes
// are damaged, each with its own status and reason.
#include "TestSupport.h"

#include <qApi/qApi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using qapitest::ReadFile;
using qapitest::TemporaryDirectory;
using qapitest::WriteFile;

// WithDescriptionSize searches for this same text through an array of its own, so the two must be
// changed together.
constexpr const char* Owner = "qApiTest";

struct Read {
    qStatus status;
    std::string bytes;
    // Kept apart from `bytes` because it also matters on failure: a buffer that is too small
    // leaves `bytes` empty while this tells the size needed.
    std::size_t size;
    std::string reason;
};

// One call with a buffer of exactly `capacity` bytes, so a case can force the too-small path, with
// its outcome gathered for the checks.
Read ReadNote(const std::string& path, std::uint32_t type, std::size_t capacity = 64) {
    std::vector<char> buffer(capacity);
    std::size_t size = 0;
    const qStatus status = qDynamicLib_ReadNote(path.c_str(), Owner, type, buffer.data(), capacity, &size);
    // The explicit length keeps zero bytes in the description, which a plain C string would end
    // at.
    return {status, status == StatusOk ? std::string(buffer.data(), size) : std::string(), size, qError_Reason()};
}

// The module's bytes with the description size of its first note of `type`
// set to `descriptionSize`.
std::vector<char> WithDescriptionSize(std::uint32_t type, std::uint32_t descriptionSize) {
    std::vector<char> bytes = ReadFile(QAPI_TEST_NOTES_MODULE);
    // The array's size of 9 includes the terminating zero, so a longer name that merely starts
    // with this text does not match.
    const char name[] = "qApiTest";
    for (auto at = bytes.begin(); (at = std::search(at, bytes.end(), name, name + sizeof name)) != bytes.end(); ++at) {
        const std::size_t nameAt = static_cast<std::size_t>(at - bytes.begin());
        std::uint32_t found = 0;
        // In an ELF note the name follows three 4-byte words: name size, description size and
        // type. The type is thus 4 bytes before the name and the description size 8 before it.
        std::memcpy(&found, &bytes[nameAt - 4], sizeof found);
        if (nameAt >= 12 && found == type) {
            std::memcpy(&bytes[nameAt - 8], &descriptionSize, sizeof descriptionSize);
            return bytes;
        }
    }
    // This marks the test as failed but does not stop it, so the caller goes on with the unchanged
    // bytes.
    ADD_FAILURE() << "no note of type " << type << " in " << QAPI_TEST_NOTES_MODULE;
    return bytes;
}

TEST(ReadNote, ReadsTheDescriptionOfTheOneNoteOfItsOwnerAndType) {
    const Read read = ReadNote(QAPI_TEST_NOTES_MODULE, 8);
    ASSERT_EQ(read.status, StatusOk) << read.reason;
    EXPECT_EQ(read.size, 8u);
    // The count of 8 takes in the literal's terminating zero, matching the size of 8 checked
    // above.
    EXPECT_EQ(read.bytes, std::string("1234567", 8));
    EXPECT_EQ(std::getenv("QAPI_TEST_NOTES_RAN"), nullptr);
}

TEST(ReadNote, EachFailureHasItsStatusAndAReasonNamingIt) {
    TemporaryDirectory directory;
    const std::string text = directory / "text.so";
    WriteFile(text, std::string("no module at all\n"));
    const std::string pastSegment = directory / "past-segment.so";
    // 0x10000 is the 65536 that the last case expects in its reason.
    WriteFile(pastSegment, WithDescriptionSize(8, 0x10000));
    struct Case {
        const char* what;
        std::string path;
        std::uint32_t type;
        std::size_t capacity;
        qStatus status;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no such note", QAPI_TEST_NOTES_MODULE, 9, 64, StatusNotFound, "no note \"qApiTest\" of type 9"},
        {"two such notes", QAPI_TEST_NOTES_MODULE, 7, 64, StatusError, "two notes \"qApiTest\" of type 7"},
        {"buffer too small", QAPI_TEST_NOTES_MODULE, 8, 4, StatusBufferTooSmall, "8"},
        {"no module", text, 8, 64, StatusError, "not an ELF file"},
        {"a missing file", directory / "missing.so", 8, 64, StatusError, "No such file"},
        {"a description past its segment", pastSegment, 8, 64, StatusError,
         "its description of 65536 bytes (n_descsz) runs past the segment"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Read read = ReadNote(c.path, c.type, c.capacity);
        EXPECT_EQ(read.status, c.status) << qStatus_Name(read.status) << ": " << read.reason;
        // Each expected reason is only a part of the full text, so wording around it may change
        // freely.
        EXPECT_NE(read.reason.find(c.reason), std::string::npos) << read.reason;
        EXPECT_TRUE(read.bytes.empty());
    }
    // The size is reported even when the call fails, so a caller can allocate that much and ask
    // again.
    EXPECT_EQ(ReadNote(QAPI_TEST_NOTES_MODULE, 8, 4).size, 8u) << "the size it needs";
}

// The notes of the file just checked are not read again, but a file
// rewritten since is.
TEST(ReadNote, AFileRewrittenAfterItsCheckIsReadAgain) {
    TemporaryDirectory directory;
    const std::string module = directory / "module.so";
    WriteFile(module, ReadFile(QAPI_TEST_NOTES_MODULE));
    // The file has to pass its check and give up its note first, or the read after the rewrite
    // would prove nothing about notes remembered from before.
    ASSERT_EQ(qDynamicLib_Check(module.c_str()), StatusOk) << qError_Reason();
    ASSERT_EQ(ReadNote(module, 8).status, StatusOk);

    // Only the four bytes of the size field differ, so path and file length stay the same and
    // neither can reveal the rewrite.
    WriteFile(module, WithDescriptionSize(8, 0x10000));
    const Read read = ReadNote(module, 8);
    EXPECT_EQ(read.status, StatusError);
    EXPECT_NE(read.reason.find("runs past the segment"), std::string::npos) << read.reason;
}

TEST(ReadNote, NullArgumentsAreInvalid) {
    // Starts at 1 so that the 0 expected below shows that the refused call itself wrote it.
    std::size_t size = 1;
    char buffer[8];
    EXPECT_EQ(qDynamicLib_ReadNote(nullptr, Owner, 8, buffer, sizeof buffer, &size), StatusInvalidArgument);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(qDynamicLib_ReadNote(QAPI_TEST_NOTES_MODULE, nullptr, 8, buffer, sizeof buffer, &size),
              StatusInvalidArgument);
    EXPECT_EQ(qDynamicLib_ReadNote(QAPI_TEST_NOTES_MODULE, Owner, 8, nullptr, 8, &size), StatusInvalidArgument);
}

}  // namespace

// The plugin directory and directory listings, on real directories.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

using qapitest::ListHandle;
using qapitest::TemporaryDirectory;
using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::HasSubstr;

namespace {

// Checks the replaceable plugin directory and the listing of real directories into a string list.
// The plugin tests set a directory and read it back through one helper, and their fixture resets
// it because the setting outlives a single test. The listing tests fill a temporary directory,
// list it and compare the items in order with the expected names. Failure tests look at the status
// first and then at the reason text, which belongs to the call just made.
std::string PluginDirectory() {
    char buffer[512];
    // An ASSERT_ macro returns without a value and so cannot be used in a function that returns a
    // string; EXPECT_EQ records the failure and carries on.
    EXPECT_EQ(qDirectory_Plugin(buffer, sizeof buffer), StatusOk);
    return buffer;
}

class PluginDirectoryTest : public testing::Test {
protected:
    // Null brings the built-in default back. This also runs when an ASSERT_ ends a test early, so
    // no test starts with another's directory.
    void TearDown() override { qDirectory_SetPlugin(nullptr); }
};

}  // namespace

TEST_F(PluginDirectoryTest, IsTheBuiltInDefaultUntilReplacedAndAgainAfterNull) {
    EXPECT_EQ(PluginDirectory(), QAPI_TEST_DEFAULT_PLUGIN_DIR);
    ASSERT_EQ(qDirectory_SetPlugin("/tmp/elsewhere"), StatusOk);
    EXPECT_EQ(PluginDirectory(), "/tmp/elsewhere");
    ASSERT_EQ(qDirectory_SetPlugin("/tmp/again"), StatusOk);
    EXPECT_EQ(PluginDirectory(), "/tmp/again");
    ASSERT_EQ(qDirectory_SetPlugin(nullptr), StatusOk);
    EXPECT_EQ(PluginDirectory(), QAPI_TEST_DEFAULT_PLUGIN_DIR);
}

TEST_F(PluginDirectoryTest, AnEmptyDirectoryIsRefusedAndTheOldOneStays) {
    ASSERT_EQ(qDirectory_SetPlugin("/tmp/kept"), StatusOk);
    // An empty text is not a reset: only null restores the default, and a refused call leaves the
    // earlier directory in force.
    EXPECT_EQ(qDirectory_SetPlugin(""), StatusInvalidArgument);
    EXPECT_EQ(PluginDirectory(), "/tmp/kept");
}

TEST_F(PluginDirectoryTest, ABufferTooSmallFailsWithoutACutDirectory) {
    const std::string directory = "/a/plugin/directory";
    ASSERT_EQ(qDirectory_SetPlugin(directory.c_str()), StatusOk);
    // The directory has 19 characters and needs 20 bytes with its terminator. The first call below
    // is told 19, one too few, and the second gets all 20. The '#' filling makes it visible that
    // the failing call wrote to the buffer.
    std::vector<char> buffer(directory.size() + 1, '#');
    EXPECT_EQ(qDirectory_Plugin(buffer.data(), directory.size()), StatusBufferTooSmall);
    EXPECT_STREQ(qError_Reason(), "buffer too small for 20 bytes");
    // A caller that ignores the status reads an empty text, not a shortened directory that might
    // name some other place.
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(qDirectory_Plugin(buffer.data(), buffer.size()), StatusOk);
    EXPECT_EQ(std::string(buffer.data()), directory);
}

TEST(ListFiles, ListsEveryEntryButDotAndDotDotInByteOrder) {
    TemporaryDirectory directory;
    // Capitals sort before small letters, bytes above 127 after them all,
    // whatever the file system's own order or the locale says.
    const std::vector<std::string> names = {"b.so", "B.so", "a", "RuxAppZ.so", "\xc3\xa9t\xc3\xa9.so",
                                            ".hidden", "_under", "10", "9", "subdirectory"};
    for (const std::string& name : names) {
        // One entry is a directory, because a listing has to name subdirectories as well as files.
        if (name == "subdirectory") {
            std::filesystem::create_directory(directory / name);
        } else {
            qapitest::WriteFile(directory / name, "x");
        }
    }
    ListHandle list;
    ASSERT_EQ(qDirectory_ListFiles(directory.Path().c_str(), list.Get()), StatusOk);
    // "10" comes before "9" because bytes are compared, not numbers: '1' is less than '9'. The
    // underscore falls between the capitals and the small letters.
    EXPECT_THAT(list.Items(), ElementsAre(".hidden", "10", "9", "B.so", "RuxAppZ.so", "_under", "a", "b.so",
                                          "subdirectory", "\xc3\xa9t\xc3\xa9.so"));
}

// Names alike for many bytes, ending or differing on either side of every
// eight-byte step, and bytes above 127 deep inside: still strcmp's order.
TEST(ListFiles, NamesAlikeInTheirFirstBytesStillListInByteOrder) {
    TemporaryDirectory directory;
    const std::string stem = "RuxAppCamera0123456789abcdef";
    std::vector<std::string> names;
    // Each length from 1 to 28 gives the bare prefix and six variants with the last byte replaced
    // and ".so" added. Length 3 gives "Rux", then names such as "Ru0.so" and "RuZ.so".
    for (std::size_t length = 1; length <= stem.size(); ++length) {
        names.push_back(stem.substr(0, length));
        // The values 0x7f and 0x80 lie on either side of the point where a signed char turns
        // negative. A signed comparison would put 0x80 before 0x01.
        for (const char last : {'\x01', '0', 'Z', '\x7f', '\x80', '\xff'}) {
            std::string name = stem.substr(0, length);
            name.back() = last;
            if (name != "." && name != "..") {
                names.push_back(name + ".so");
            }
        }
    }
    // std::string compares its characters as unsigned bytes, so for names without a zero byte this
    // is strcmp's order.
    std::sort(names.begin(), names.end());
    // unique drops only neighbouring equals, so it has to follow the sort. A repeated name would
    // be one file on disk but two expected items.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    for (const std::string& name : names) {
        qapitest::WriteFile(directory / name, "");
    }
    ListHandle list;
    ASSERT_EQ(qDirectory_ListFiles(directory.Path().c_str(), list.Get()), StatusOk);
    EXPECT_THAT(list.Items(), ElementsAreArray(names));
}

TEST(ListFiles, AppendsToWhatTheListHolds) {
    TemporaryDirectory directory;
    qapitest::WriteFile(directory / "z", "");
    qapitest::WriteFile(directory / "y", "");
    ListHandle list;
    ASSERT_EQ(qArrayList_AddString(list.Get(), "kept"), StatusOk);
    ASSERT_EQ(qDirectory_ListFiles(directory.Path().c_str(), list.Get()), StatusOk);
    // Index 1 is the first listed name, as "kept" holds index 0. The pointer is held across
    // another listing and another add.
    const char* firstListed = qArrayList_StringAt(list.Get(), 1);
    ASSERT_EQ(qDirectory_ListFiles(directory.Path().c_str(), list.Get()), StatusOk);
    ASSERT_EQ(qArrayList_AddString(list.Get(), "last"), StatusOk);
    // Each call sorts only the names it adds. Sorting the whole list would give y, y, z, z instead
    // of y, z, y, z.
    EXPECT_THAT(list.Items(), ElementsAre("kept", "y", "z", "y", "z", "last"));
    // What was read before the list grew is still there.
    EXPECT_EQ(qArrayList_StringAt(list.Get(), 1), firstListed);
    EXPECT_STREQ(firstListed, "y");
}

TEST(ListFiles, AnEmptyDirectoryAddsNothing) {
    TemporaryDirectory directory;
    ListHandle list;
    // A directory with no entries of its own is a success, not a missing directory, and its dot
    // entries do not count.
    ASSERT_EQ(qDirectory_ListFiles(directory.Path().c_str(), list.Get()), StatusOk);
    EXPECT_EQ(qArrayList_Count(list.Get()), 0u);
}

TEST(ListFiles, AManyEntryDirectoryIsListedWhole) {
    TemporaryDirectory directory;
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        // Starting at 1000 gives every number four digits, so creation order is already byte
        // order. Counting from 0 would put "file10" before "file2".
        expected.push_back("file" + std::to_string(1000 + i));
        qapitest::WriteFile(directory / expected.back(), "");
    }
    ListHandle list;
    ASSERT_EQ(qDirectory_ListFiles(directory.Path().c_str(), list.Get()), StatusOk);
    EXPECT_THAT(list.Items(), ElementsAreArray(expected));
}

// Far more name bytes than one of the listing's blocks holds, with names that
// differ only near their ends, so the sort compares names from many blocks.
TEST(ListFiles, ALongListingOfLongNamesIsListedWholeInByteOrder) {
    TemporaryDirectory directory;
    std::vector<std::string> expected;
    for (int i = 0; i < 1200; ++i) {
        // 7919 and 1200 share no factor, so the 1200 remainders are all different and no name
        // repeats. They also come out of order: i = 1 gives 719 and so the number 100719.
        std::string number = std::to_string(100000 + (i * 7919) % 1200);
        // A name is 1 + 200 + 6 + 3 = 210 bytes, about 252000 for the whole listing. Names with
        // the same first letter differ only in the six digits after the long run of n.
        expected.push_back(std::string(1, static_cast<char>('a' + i % 3)) + std::string(200, 'n') + number + ".so");
        qapitest::WriteFile(directory / expected.back(), "");
    }
    std::sort(expected.begin(), expected.end());
    ListHandle list;
    ASSERT_EQ(qDirectory_ListFiles(directory.Path().c_str(), list.Get()), StatusOk);
    EXPECT_THAT(list.Items(), ElementsAreArray(expected));
}

TEST(ListFiles, AMissingDirectoryOrAFileIsNotFoundWithTheSystemsReason) {
    TemporaryDirectory directory;
    qapitest::WriteFile(directory / "file", "");
    ListHandle list;
    const std::string missing = directory / "missing";
    EXPECT_EQ(qDirectory_ListFiles(missing.c_str(), list.Get()), StatusNotFound);
    EXPECT_THAT(qError_Reason(), HasSubstr("No such file or directory"));
    EXPECT_THAT(qError_Reason(), HasSubstr(missing));
    // A plain file gives the same status as a missing path, so only the reason text tells the two
    // apart.
    EXPECT_EQ(qDirectory_ListFiles((directory / "file").c_str(), list.Get()), StatusNotFound);
    EXPECT_THAT(qError_Reason(), HasSubstr("Not a directory"));
    EXPECT_EQ(qArrayList_Count(list.Get()), 0u);
}

TEST(ListFiles, AnUnreadableDirectoryIsAnErrorWithTheSystemsReason) {
    TemporaryDirectory directory;
    const std::string locked = directory / "locked";
    // Mode 0 grants nobody access, not even the owner, so opening the directory fails for any user
    // whom permissions bind.
    ASSERT_EQ(mkdir(locked.c_str(), 0), 0);
    // Failures are gathered as text because this may run in a child process, where a failed gtest
    // check would not reach the parent's results. An empty text means that all the checks held.
    const auto refused = [&] {
        qapitest::ChildChecks checks;
        ListHandle list;
        const qStatus status = qDirectory_ListFiles(locked.c_str(), list.Get());
        checks.Expect(status == StatusError, std::string("status ") + qStatus_Name(status));
        checks.Expect(std::string(qError_Reason()).find("Permission denied") != std::string::npos,
                      std::string("reason: ") + qError_Reason());
        checks.Expect(qArrayList_Count(list.Get()) == 0, "the list was filled");
        return checks.Failures();
    };
    if (geteuid() != 0) {
        EXPECT_EQ(refused(), "");
    } else {
        // Permissions do not bind root: another user, who may pass through
        // the temporary directory, tries.
        ASSERT_EQ(chmod(directory.Path().c_str(), 0755), 0);
        EXPECT_EQ(qapitest::RunAsUser(qapitest::nobody, refused), "");
    }
    // The owner gets access back before the temporary directory goes out of scope, since removing
    // a tree means opening the directories in it.
    chmod(locked.c_str(), 0700);
}

TEST(ListFiles, RefusesAMissingDirectoryTextOrSomethingThatIsNoList) {
    TemporaryDirectory directory;
    ListHandle list;
    EXPECT_EQ(qDirectory_ListFiles(nullptr, list.Get()), StatusInvalidArgument);
    EXPECT_EQ(qDirectory_ListFiles(directory.Path().c_str(), nullptr), StatusInvalidArgument);
    // The directory is valid here and the handle is a live object, so the refusal can only come
    // from the handle being of the wrong kind.
    void* library = nullptr;
    ASSERT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_MODULE, qAllocator_Application()), StatusOk);
    EXPECT_EQ(qDirectory_ListFiles(directory.Path().c_str(), library), StatusInvalidArgument);
    EXPECT_THAT(qError_Reason(), HasSubstr("not a list"));
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

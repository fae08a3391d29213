// Dynamic libraries on real modules: opening, finding symbols, closing.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using qapitest::TemporaryDirectory;
using testing::HasSubstr;

namespace {

// Follows a library object through its life: constructed from a path, asked for functions by name,
// and closed with its last reference. Most tests open the module through Open, and several look at
// it from outside through IsLoaded, because dlopen with RTLD_NOLOAD gives a handle only for what
// is already loaded. That probe takes a reference of its own, so it closes the handle at once;
// otherwise the module would stay loaded through the test's own question. The last test asks
// whether two addresses lie in one module.
bool IsLoaded(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) {
        dlclose(handle);
    }
    return handle != nullptr;
}

// A failed construction is recorded as a test failure but does not stop the test, so the caller
// can receive null. A test that goes on to call into the module asserts on the pointer first.
void* Open(const char* path) {
    void* library = nullptr;
    EXPECT_EQ(qDynamicLib_Construct(&library, path, qAllocator_Application()), StatusOk) << qError_Reason();
    return library;
}

using AnswerFunction = int (*)();

}  // namespace

TEST(DynamicLib, OpensAModuleAndFindsItsExportedFunction) {
    void* library = Open(QAPI_TEST_MODULE);
    ASSERT_NE(library, nullptr);
    EXPECT_TRUE(IsLoaded(QAPI_TEST_MODULE));
    void* function = nullptr;
    ASSERT_EQ(qDynamicLib_FindFunction(library, "qApiTestModule_Answer", &function), StatusOk);
    EXPECT_EQ(reinterpret_cast<AnswerFunction>(function)(), 42);
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

TEST(DynamicLib, TheModuleIsUnloadedWhenTheLastReferenceGoes) {
    void* library = Open(QAPI_TEST_MODULE);
    // Two references exist from here on. The first DestroyImpl call leaves the module loaded, and
    // the second one, which drops the last reference, unloads it.
    xqObject_AddRef(library);
    EXPECT_EQ(xqObject_DestroyImpl(library, 0), StatusOk);
    EXPECT_TRUE(IsLoaded(QAPI_TEST_MODULE)) << "a shared reference keeps it open";
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
    EXPECT_FALSE(IsLoaded(QAPI_TEST_MODULE));
}

// The dynamic linker hands back what it loaded under a name before,
// whatever file the name leads to now; a plugin replaced by a rename while
// a reference keeps the old one open must still open as the new file.
TEST(DynamicLib, APathReplacedWhileItsLibraryIsOpenOpensTheNewFileAndOnlyOnce) {
    TemporaryDirectory directory;
    const std::string path = directory / "module.so";
    std::filesystem::copy_file(QAPI_TEST_MODULE, path);
    void* old = Open(path.c_str());
    // The new file is written under another name and then renamed over the path. Copying straight
    // onto the path would rewrite the file that the old library still has mapped, while a rename
    // only points the name at another file and leaves the old one's contents alone.
    std::filesystem::copy_file(QAPI_TEST_VERSIONED_MODULE, path + ".new");
    std::filesystem::rename(path + ".new", path);
    void* fresh = Open(path.c_str());
    void* again = Open(path.c_str());
    ASSERT_TRUE(old != nullptr && fresh != nullptr && again != nullptr);

    void* oldAnswer = nullptr;
    void* freshAnswer = nullptr;
    void* againAnswer = nullptr;
    ASSERT_EQ(qDynamicLib_FindFunction(old, "qApiTestModule_Answer", &oldAnswer), StatusOk);
    ASSERT_EQ(qDynamicLib_FindFunction(fresh, "qApiTestModule_Answer", &freshAnswer), StatusOk);
    ASSERT_EQ(qDynamicLib_FindFunction(again, "qApiTestModule_Answer", &againAnswer), StatusOk);
    // One symbol name looked up in two mappings gives two addresses, so unequal addresses prove
    // that the new file was mapped separately. Equal addresses in the next check prove that the
    // second opening shared the first one's mapping.
    EXPECT_NE(freshAnswer, oldAnswer) << "the old file's mapping came back for the new one";
    EXPECT_EQ(againAnswer, freshAnswer) << "the new file, opened twice, is mapped twice";
    for (void* library : {again, fresh, old}) {
        EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
    }
}

TEST(DynamicLib, AMissingSymbolIsNotFoundAndTheReasonNamesIt) {
    void* library = Open(QAPI_TEST_MODULE);
    // Any non-null value would do here: the null check below then proves that a failed lookup
    // clears its output instead of leaving it as it was.
    void* function = &library;
    EXPECT_EQ(qDynamicLib_FindFunction(library, "OrvPlugin_Create", &function), StatusNotFound);
    EXPECT_EQ(function, nullptr);
    EXPECT_THAT(qError_Reason(), HasSubstr("OrvPlugin_Create"));
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

TEST(DynamicLib, AMissingDependencyIsNotFoundAndTheReasonNamesTheMissingLibrary) {
    // Starts out non-null, so that the null check below shows the failed construction cleared it.
    void* library = &library;
    EXPECT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_NEEDS_MISSING, qAllocator_Application()), StatusNotFound);
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(qError_Status(), StatusNotFound);
    EXPECT_THAT(qError_Reason(), HasSubstr("libqApiTestNeverInstalled.so"));
    EXPECT_FALSE(IsLoaded(QAPI_TEST_NEEDS_MISSING));
}

TEST(DynamicLib, AMissingFileIsNotFoundWithTheSystemsReason) {
    TemporaryDirectory directory;
    const std::string missing = directory / "RuxAppMissing.so";
    void* library = nullptr;
    EXPECT_EQ(qDynamicLib_Construct(&library, missing.c_str(), qAllocator_Application()), StatusNotFound);
    EXPECT_THAT(qError_Reason(), HasSubstr(missing));
    EXPECT_THAT(qError_Reason(), HasSubstr("No such file or directory"));
    EXPECT_EQ(qDynamicLib_Construct(&library, "", qAllocator_Application()), StatusNotFound)
        << "an empty path must not open the program itself";
    EXPECT_EQ(library, nullptr);
}

TEST(DynamicLib, ABareNameIsAFileInTheWorkingDirectoryNotASearchOfTheLinkersPath) {
    TemporaryDirectory directory;
    const std::filesystem::path before = std::filesystem::current_path();
    // The working directory belongs to the whole process, so it is put back before the test ends.
    // Later tests and the removal of the temporary directory then do not depend on it.
    std::filesystem::current_path(directory.Path());
    void* library = nullptr;
    // libc is loaded and on the linker's path, but not a file here.
    EXPECT_EQ(qDynamicLib_Construct(&library, "libc.so.6", qAllocator_Application()), StatusNotFound);
    std::filesystem::copy_file(QAPI_TEST_MODULE, directory / "RuxAppHere.so");
    EXPECT_EQ(qDynamicLib_Construct(&library, "RuxAppHere.so", qAllocator_Application()), StatusOk)
        << qError_Reason();
    std::filesystem::current_path(before);
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

TEST(DynamicLib, NullArgumentsAreInvalidNotACrash) {
    void* library = nullptr;
    void* function = nullptr;
    EXPECT_EQ(qDynamicLib_Construct(nullptr, QAPI_TEST_MODULE, qAllocator_Application()), StatusInvalidArgument);
    EXPECT_EQ(qDynamicLib_Construct(&library, nullptr, qAllocator_Application()), StatusInvalidArgument);
    EXPECT_EQ(qDynamicLib_FindFunction(nullptr, "name", &function), StatusInvalidArgument);
    library = Open(QAPI_TEST_MODULE);
    EXPECT_EQ(qDynamicLib_FindFunction(library, nullptr, &function), StatusInvalidArgument);
    EXPECT_EQ(qDynamicLib_FindFunction(library, "qApiTestModule_Answer", nullptr), StatusInvalidArgument);
    // A live object of another kind, not a null: the lookup has to tell the kinds of object apart
    // before it uses one as a library.
    qapitest::ListHandle list;
    EXPECT_EQ(qDynamicLib_FindFunction(list.Get(), "qApiTestModule_Answer", &function), StatusInvalidArgument);
    EXPECT_THAT(qError_Reason(), HasSubstr("not a dynamic library"));
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

TEST(SameModule, TellsWhetherTwoAddressesLieInOneModule) {
    void* library = Open(QAPI_TEST_MODULE);
    void* answer = nullptr;
    ASSERT_EQ(qDynamicLib_FindFunction(library, "qApiTestModule_Answer", &answer), StatusOk);
    // Neither answer is -1, so a call that reported success without writing a result would show up
    // in the comparison.
    int same = -1;
    ASSERT_EQ(qAddress_SameModule(answer, answer, &same), StatusOk);
    EXPECT_EQ(same, 1);
    // The exported function lies in the opened module and qStrEquals outside it, which makes this
    // the pair that must differ. The pair after it takes both addresses from the library under
    // test.
    ASSERT_EQ(qAddress_SameModule(answer, reinterpret_cast<void*>(&qStrEquals), &same), StatusOk);
    EXPECT_EQ(same, 0);
    ASSERT_EQ(qAddress_SameModule(reinterpret_cast<void*>(&qStrEquals), reinterpret_cast<void*>(&qStatus_Name), &same),
              StatusOk);
    EXPECT_EQ(same, 1);
    // Equal addresses are not enough for a yes: two nulls are equal, yet the answer is 0.
    ASSERT_EQ(qAddress_SameModule(nullptr, nullptr, &same), StatusOk);
    EXPECT_EQ(same, 0) << "an address in no module is in none";
    EXPECT_EQ(qAddress_SameModule(answer, answer, nullptr), StatusInvalidArgument);
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

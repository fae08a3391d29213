// The test-only fault switch: the n-th next call of a named function returns
// a chosen status instead of doing its work.
#include "TestSupport.h"

#include <qApi/qFault.h>

#include <gmock/gmock.h>

#include <dlfcn.h>

#include <functional>
#include <thread>

using qapitest::ListHandle;
using testing::HasSubstr;

namespace {

// Each test arms one function by name with a count and a status, calls it, and compares the
// returned status with the one qError_Status and qError_Reason keep. The armed fault and the
// plugin directory are shared by the whole process, so TearDown resets both for the next test.
// EveryFaultableCall builds a table that the first test walks row by row: arm, call faulted, call
// again for real, clean up. The other tests arm by hand to pin down counting, replacing, refusal
// of unknown names and use across threads.
class FaultTest : public testing::Test {
protected:
    void TearDown() override {
        // Disarm first: a fault still armed on qDirectory_SetPlugin would make the next line
        // return the injected status and leave the directory unchanged.
        qFault_Clear();
        // Null brings back the default directory. The table sets "/tmp", and a later test expects
        // the default.
        qDirectory_SetPlugin(nullptr);
    }
};

struct FaultableCall {
    const char* function;
    // Runs twice per row, so it must be repeatable and succeed whenever nothing is armed.
    std::function<qStatus()> call;
    // Releases what a successful call made.
    std::function<void()> cleanUp = [] {};
};

// One call of every function that returns a status, each of which would
// succeed unarmed.
std::vector<FaultableCall> EveryFaultableCall(void* list, void* library) {
    // Static because the lambdas run after this function has returned; locals on the stack would
    // be gone by then. The captured list and library must outlive the returned table.
    static char buffer[512];
    static std::uint32_t version;
    static void* out;
    static int same;
    return {
        {"qDynamicLib_Construct",
         [] { return qDynamicLib_Construct(&out, QAPI_TEST_MODULE, qAllocator_Application()); },
         [] { xqObject_DestroyImpl(out, 1); }},
        {"qDynamicLib_FindFunction",
         [library] { return qDynamicLib_FindFunction(library, "qApiTestModule_Answer", &out); }},
        {"qAddress_SameModule", [] { return qAddress_SameModule(buffer, buffer, &same); }},
        {"qPath_Extension", [] { return qPath_Extension("a.so", buffer, sizeof buffer); }},
        {"qPath_BaseName", [] { return qPath_BaseName("/a.so", buffer, sizeof buffer); }},
        {"qPath_StripExtension", [] { return qPath_StripExtension("a.so", buffer, sizeof buffer); }},
        {"qPath_Combine", [] { return qPath_Combine("/a", "b", buffer, sizeof buffer); }},
        {"qDirectory_Plugin", [] { return qDirectory_Plugin(buffer, sizeof buffer); }},
        {"qDirectory_SetPlugin", [] { return qDirectory_SetPlugin("/tmp"); }},
        {"qDirectory_ListFiles", [list] { return qDirectory_ListFiles("/", list); }},
        {"qArrayList_Construct",
         [] { return qArrayList_Construct(&out, qItemType_String, 0, qAllocator_Application()); },
         [] { xqObject_DestroyImpl(out, 1); }},
        {"qArrayList_AddString", [list] { return qArrayList_AddString(list, "x"); }},
        {"qVersion_Parse", [] { return qVersion_Parse(&version, "1.2"); }},
        {"qVersion_Format", [] { return qVersion_Format(1u, buffer, sizeof buffer); }},
        {"qDynamicLib_CheckTrust", [] { return qDynamicLib_CheckTrust(QAPI_TEST_MODULE); }},
        {"qFile_ReadAhead", [] { return qFile_ReadAhead(QAPI_TEST_MODULE, nullptr); }},
    };
}

}  // namespace

TEST_F(FaultTest, EveryStatusFunctionReturnsTheInjectedStatusWithItsReasonThenWorksAgain) {
    ListHandle list;
    void* library = nullptr;
    ASSERT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_MODULE, qAllocator_Application()), StatusOk);
    for (const FaultableCall& faultable : EveryFaultableCall(list.Get(), library)) {
        SCOPED_TRACE(faultable.function);
        qFault_Set(faultable.function, 1, StatusIncomplete);
        // Arming reports a refused name only through the kept error, so this catches a row whose
        // name the switch does not know.
        ASSERT_EQ(qError_Status(), StatusOk) << "the switch knows the function";
        EXPECT_EQ(faultable.call(), StatusIncomplete);
        EXPECT_EQ(qError_Status(), StatusIncomplete);
        EXPECT_STREQ(qError_Reason(), "injected fault");
        EXPECT_EQ(faultable.call(), StatusOk) << "a fault fires once";
        // Only the second call made an object, so one clean-up is enough. It has to run before the
        // next row, because the rows share one out pointer.
        faultable.cleanUp();
    }
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

TEST_F(FaultTest, AnInjectedFaultDoesNoneOfTheWork) {
    ListHandle list;
    qFault_Set("qDirectory_ListFiles", 1, StatusNotFound);
    EXPECT_EQ(qDirectory_ListFiles("/", list.Get()), StatusNotFound);
    // A count of zero shows that the listing never reached the list.
    EXPECT_EQ(qArrayList_Count(list.Get()), 0u);

    qFault_Set("qDirectory_SetPlugin", 1, StatusError);
    EXPECT_EQ(qDirectory_SetPlugin("/nowhere"), StatusError);
    char buffer[512];
    // The default directory is still reported, so "/nowhere" was not stored although the call went
    // through the switch.
    ASSERT_EQ(qDirectory_Plugin(buffer, sizeof buffer), StatusOk);
    EXPECT_STREQ(buffer, QAPI_TEST_DEFAULT_PLUGIN_DIR);
}

TEST_F(FaultTest, TheNthCallFailsAndTheCallsBeforeItWork) {
    char buffer[512];
    // With a count of 3, calls one and two work, the third returns StatusOutOfMemory and the
    // fourth works again.
    qFault_Set("qPath_Combine", 3, StatusOutOfMemory);
    EXPECT_EQ(qPath_Combine("a", "b", buffer, sizeof buffer), StatusOk);
    EXPECT_EQ(qPath_Combine("a", "b", buffer, sizeof buffer), StatusOk);
    EXPECT_EQ(qPath_Combine("a", "b", buffer, sizeof buffer), StatusOutOfMemory);
    EXPECT_EQ(qPath_Combine("a", "b", buffer, sizeof buffer), StatusOk);
}

TEST_F(FaultTest, OnlyTheNamedFunctionCounts) {
    char buffer[512];
    qFault_Set("qPath_Extension", 2, StatusError);
    // Calls of other functions do not use up the count of 2, so the first qPath_Extension call
    // below still works and the second one fails.
    EXPECT_EQ(qPath_BaseName("a.so", buffer, sizeof buffer), StatusOk);
    EXPECT_EQ(qPath_StripExtension("a.so", buffer, sizeof buffer), StatusOk);
    EXPECT_EQ(qPath_Extension("a.so", buffer, sizeof buffer), StatusOk);
    EXPECT_EQ(qPath_Extension("a.so", buffer, sizeof buffer), StatusError);
}

TEST_F(FaultTest, ArmingAgainReplacesAndClearOrNthZeroDisarms) {
    std::uint32_t version = 0;
    qFault_Set("qVersion_Parse", 1, StatusError);
    // Had the first arming stayed in force, the first parse below would return StatusError instead
    // of working.
    qFault_Set("qVersion_Parse", 2, StatusIncomplete);
    EXPECT_EQ(qVersion_Parse(&version, "1"), StatusOk);
    EXPECT_EQ(qVersion_Parse(&version, "1"), StatusIncomplete);

    qFault_Set("qVersion_Parse", 1, StatusError);
    qFault_Set("qVersion_Parse", 0, StatusError);
    EXPECT_EQ(qVersion_Parse(&version, "1"), StatusOk);

    qFault_Set("qVersion_Parse", 1, StatusError);
    qFault_Set("qVersion_Format", 1, StatusError);
    qFault_Clear();
    char buffer[64];
    EXPECT_EQ(qVersion_Parse(&version, "1"), StatusOk);
    EXPECT_EQ(qVersion_Format(version, buffer, sizeof buffer), StatusOk);
}

TEST_F(FaultTest, AnUnknownOrStatuslessFunctionIsRefusedSoATypoCannotPassUnnoticed) {
    // The first name lacks its final "s"; qStrEquals and qArrayList_Count exist but return no
    // status that could be replaced.
    for (const char* name : {"qDirectory_ListFile", "qStrEquals", "qArrayList_Count", ""}) {
        qFault_Set(name, 1, StatusError);
        EXPECT_EQ(qError_Status(), StatusInvalidArgument) << name;
        EXPECT_THAT(qError_Reason(), HasSubstr(std::string("\"") + name + "\""));
    }
    // There is no name to quote in the reason here, so only the status is checked.
    qFault_Set(nullptr, 1, StatusError);
    EXPECT_EQ(qError_Status(), StatusInvalidArgument);
}

TEST_F(FaultTest, DestroyStillReleasesTheObjectUnderAFault) {
    void* library = nullptr;
    ASSERT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_MODULE, qAllocator_Application()), StatusOk);
    qFault_Set("xqObject_DestroyImpl", 1, StatusError);
    // Destroying is the exception to skipping the work: the injected status comes back, yet the
    // reference is dropped and the module closed.
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusError);
    EXPECT_STREQ(qError_Reason(), "injected fault");
    // RTLD_NOLOAD loads nothing and gives a handle only for a module already in the process, so
    // null proves it was unloaded.
    EXPECT_EQ(dlopen(QAPI_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the module stayed loaded";
}

TEST_F(FaultTest, AnInjectedOkSkipsTheWorkAndClearsTheKeptFailure) {
    std::uint32_t version = 7;
    // Leaves StatusVersion as the kept failure, which the injected StatusOk must then clear.
    ASSERT_EQ(qVersion_Parse(&version, "bad"), StatusVersion);
    qFault_Set("qVersion_Parse", 1, StatusOk);
    // Real parsing would reject this text, so StatusOk together with the untouched 7 shows that no
    // parsing took place.
    EXPECT_EQ(qVersion_Parse(&version, "also bad"), StatusOk);
    EXPECT_EQ(version, 7u);
    EXPECT_EQ(qError_Status(), StatusOk);
}

TEST_F(FaultTest, CallsOnAnyThreadCount) {
    char buffer[64];
    qFault_Set("qVersion_Format", 2, StatusError);
    // The join fixes the order: the thread makes call one, which works, and the main thread makes
    // call two, which gets the fault.
    std::thread([] {
        char inner[64];
        EXPECT_EQ(qVersion_Format(1u, inner, sizeof inner), StatusOk);
    }).join();
    EXPECT_EQ(qVersion_Format(1u, buffer, sizeof buffer), StatusError);
}

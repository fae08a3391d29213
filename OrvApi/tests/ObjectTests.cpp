/*
 * Checks how the Orv::Object handle owns a reference to a foundation object through moves, copies,
 * Reset and destruction, using real string lists as the held objects. Identity is checked by
 * comparing raw pointers and survival by reading the list's strings. To see how failed destruction
 * is reported, a test injects a fault after its lists are built, so that the next destroy is the
 * one that fails. Reset and move assignment report it as an exception, while the destructor keeps
 * it to itself.
 */
#include <OrvApi/Exception.h>
#include <OrvApi/Object.h>
#include <qApi/qApi.h>
#include <qApi/qFault.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

using List = Orv::Object<void*>;

// A real foundation object: a list of strings holding `items`.
List MakeList(std::initializer_list<const char*> items = {}) {
    List list;
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot be
    // used in a function that returns a List.
    EXPECT_EQ(qArrayList_Construct(list.Receive(), qItemType_String, 0, qAllocator_Application()), StatusOk);
    for (const char* item : items) {
        EXPECT_EQ(qArrayList_AddString(list.Get(), item), StatusOk);
    }
    return list;
}

// Affects a destroy anywhere in the process, so no other object may be destroyed between this call
// and the operation under test.
void FailNextDestroy(qStatus status) {
    qFault_Set("xqObject_DestroyImpl", 1, status);
}

class ObjectTest : public ::testing::Test {
protected:
    // Keeps an unused destroy fault from striking an object of a later test.
    void TearDown() override { qFault_Clear(); }
};

TEST_F(ObjectTest, MovingTransfersOwnershipAndEmptiesTheSource) {
    List source = MakeList({"a"});
    void* const object = source.Get();

    List constructed(std::move(source));
    EXPECT_FALSE(source);
    EXPECT_EQ(constructed.Get(), object);

    List assigned;
    assigned = std::move(constructed);
    EXPECT_FALSE(constructed);
    EXPECT_EQ(assigned.Get(), object);
    // Reading the string shows that the list itself survived both moves, not just its address.
    EXPECT_STREQ(qArrayList_StringAt(assigned.Get(), 0), "a");
}

TEST_F(ObjectTest, CopyingSharesTheObjectByAReference) {
    List original = MakeList({"shared"});
    List copy(original);
    EXPECT_EQ(copy.Get(), original.Get());

    // Each handle holds its own reference: the object outlives the first
    // release (a missing reference would show as a use after free).
    original.Reset();
    EXPECT_FALSE(original);
    ASSERT_EQ(qArrayList_Count(copy.Get()), 1u);
    EXPECT_STREQ(qArrayList_StringAt(copy.Get(), 0), "shared");

    // Already holds a list of its own, so the assignment has to release that one as well as take a
    // reference to the shared one.
    List assigned = MakeList({"replaced"});
    assigned = copy;
    EXPECT_EQ(assigned.Get(), copy.Get());
    // Assigning an empty handle gives up the second reference; `assigned` now holds the last one
    // and must still reach the string.
    copy = List();
    EXPECT_STREQ(qArrayList_StringAt(assigned.Get(), 0), "shared");
}

TEST_F(ObjectTest, ResetEmptiesTheHandleAndReportsAFailedDestroy) {
    List list = MakeList({"a", "b"});
    list.Reset();
    EXPECT_FALSE(list);
    EXPECT_NO_THROW(list.Reset());  // nothing held, nothing to destroy

    // Comes before the fault is set and also shows that a handle emptied by Reset can be filled
    // again.
    list = MakeList({"c"});
    FailNextDestroy(StatusError);
    try {
        list.Reset();
        FAIL() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), StatusError);
        EXPECT_STREQ(e.Operation(), "Reset");
        EXPECT_STREQ(e.what(), "Reset: StatusError: injected fault");
    }
    // The handle is empty although Reset threw, so a second Reset or the destructor does not
    // destroy the same object again.
    EXPECT_FALSE(list);
}

TEST_F(ObjectTest, MoveAssignmentDestroysTheHeldObjectFirstAndReportsAFailure) {
    List target = MakeList({"old"});
    List source = MakeList({"new"});
    void* const sourceObject = source.Get();

    FailNextDestroy(StatusOutOfMemory);
    try {
        target = std::move(source);
        FAIL() << "no exception";
    } catch (const Orv::Exception& e) {
        EXPECT_EQ(e.Status(), StatusOutOfMemory);
        EXPECT_STREQ(e.Operation(), "operator=");
    }
    // The held object is gone whatever the status; the source keeps its own.
    EXPECT_FALSE(target);
    // The failure is thrown before the source is touched, so the caller loses nothing and can
    // repeat the assignment.
    EXPECT_EQ(source.Get(), sourceObject);

    // The repeat succeeds: the target is empty by now, so there is nothing to destroy first.
    target = std::move(source);
    EXPECT_EQ(target.Get(), sourceObject);
    EXPECT_FALSE(source);
}

TEST_F(ObjectTest, SelfMoveAssignmentKeepsTheObject) {
    List list = MakeList({"self"});
    void* const object = list.Get();
    List& alias = list;
    // Move assignment destroys the held object first, so without a check for self-assignment it
    // would destroy the very object it is about to take.
    list = std::move(alias);
    EXPECT_EQ(list.Get(), object);
}

TEST_F(ObjectTest, TheDestructorSwallowsAFailedDestroy) {
    // The list dies at the end of this block, after the fault was set, so its destroy is the one
    // that fails. An exception leaving a destructor would normally end the process.
    EXPECT_NO_THROW({
        List list = MakeList({"a"});
        FailNextDestroy(StatusError);
    });
}

}  // namespace

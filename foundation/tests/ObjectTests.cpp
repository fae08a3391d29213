// Reference counting, destruction and the allocators constructors take.
#include "TestSupport.h"

#include <gmock/gmock.h>

#include <dlfcn.h>

#include <cstdlib>

using testing::HasSubstr;

namespace {

// An allocator that counts, and can be told to have no memory.
struct CountingAllocator {
    // Must stay the first member: Of casts a pointer to it back to the whole struct.
    qAllocator base{Allocate, Release};
    int allocations = 0;
    int releases = 0;
    bool exhausted = false;

    static CountingAllocator& Of(qAllocator* self) { return *reinterpret_cast<CountingAllocator*>(self); }
    static void* Allocate(qAllocator* self, std::size_t size) {
        CountingAllocator& counting = Of(self);
        // A refused request returns before the counter, so allocations leaves it out.
        if (counting.exhausted) {
            return nullptr;
        }
        ++counting.allocations;
        return std::malloc(size);
    }
    static void Release(qAllocator* self, void* memory) {
        ++Of(self).releases;
        std::free(memory);
    }
};
// In a standard-layout type the first member shares the address of the struct, which the cast in
// Of relies on. A virtual function, for example, would break that and fail here.
static_assert(std::is_standard_layout_v<CountingAllocator>);

// The caller owns the one reference returned and must destroy it. EXPECT is used because ASSERT
// needs a function returning void.
void* NewList(qAllocator* allocator) {
    void* list = nullptr;
    EXPECT_EQ(qArrayList_Construct(&list, qItemType_String, 0, allocator), StatusOk);
    return list;
}

}  // namespace

TEST(ApplicationAllocator, IsOneProcessWideObjectThatAllocates) {
    qAllocator* allocator = qAllocator_Application();
    ASSERT_NE(allocator, nullptr);
    EXPECT_EQ(qAllocator_Application(), allocator);
    void* memory = allocator->allocate(allocator, 32);
    ASSERT_NE(memory, nullptr);
    allocator->release(allocator, memory);
}

TEST(Object, ComesFromTheAllocatorPassedAndGoesBackAtTheLastReference) {
    CountingAllocator counting;
    void* list = NewList(&counting.base);
    EXPECT_EQ(counting.allocations, 1);

    // One reference from construction plus two makes three. The two destroy calls leave one,
    // whatever their second argument, so nothing is released until the third.
    xqObject_AddRef(list);
    xqObject_AddRef(list);
    EXPECT_EQ(xqObject_DestroyImpl(list, 1), StatusOk);
    EXPECT_EQ(xqObject_DestroyImpl(list, 0), StatusOk);
    EXPECT_EQ(counting.releases, 0);
    // A shared reference still reads the object.
    ASSERT_EQ(qArrayList_AddString(list, "still here"), StatusOk);
    EXPECT_EQ(qArrayList_Count(list), 1u);

    EXPECT_EQ(xqObject_DestroyImpl(list, 1), StatusOk);
    // Still one release after a string was added, so only the object itself came from this
    // allocator, not the storage for its items.
    EXPECT_EQ(counting.releases, 1);
}

TEST(Object, AListFreesItsStringsWhicheverWayItIsDestroyed) {
    // The leak checker of the sanitizer build sees any string left behind.
    for (const int dispose : {0, 1}) {
        // Each pass makes a fresh list with a single reference, so the one destroy call below is
        // also the last.
        void* list = NewList(qAllocator_Application());
        for (const char* text : {"a string long enough to live on the heap, not inside", "b"}) {
            ASSERT_EQ(qArrayList_AddString(list, text), StatusOk);
        }
        EXPECT_EQ(xqObject_DestroyImpl(list, dispose), StatusOk);
    }
}

TEST(Object, ConstructorsRefuseAMissingOrIncompleteAllocator) {
    void* list = nullptr;
    EXPECT_EQ(qArrayList_Construct(&list, qItemType_String, 0, nullptr), StatusInvalidArgument);
    EXPECT_THAT(qError_Reason(), HasSubstr("allocator"));
    // One missing function is enough for refusal, even with a usable release.
    qAllocator incomplete{nullptr, CountingAllocator::Release};
    EXPECT_EQ(qArrayList_Construct(&list, qItemType_String, 0, &incomplete), StatusInvalidArgument);
    // Starts non-null so that the null check below proves the failed constructor cleared it.
    void* library = &list;
    EXPECT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_MODULE, nullptr), StatusInvalidArgument);
    EXPECT_EQ(library, nullptr);
    EXPECT_EQ(list, nullptr);
}

TEST(Object, AnAllocatorWithoutMemoryGivesOutOfMemoryAndNoObject) {
    CountingAllocator counting;
    counting.exhausted = true;
    void* list = nullptr;
    EXPECT_EQ(qArrayList_Construct(&list, qItemType_String, 0, &counting.base), StatusOutOfMemory);
    EXPECT_EQ(list, nullptr);
    EXPECT_THAT(qError_Reason(), HasSubstr("no memory"));

    // The module opened for the handle is closed again.
    void* library = nullptr;
    EXPECT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_MODULE, &counting.base), StatusOutOfMemory);
    EXPECT_EQ(library, nullptr);
    // RTLD_NOLOAD finds only modules already loaded, so null means the failed constructor kept no
    // handle open.
    EXPECT_EQ(dlopen(QAPI_TEST_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST(Object, AnInitialCapacityBeyondMemoryIsOutOfMemoryNotACrash) {
    void* list = nullptr;
    // About 9.2e18 items with a 64-bit size_t, more than can be reserved; the failure has to come
    // back as a status and leave the pointer null.
    EXPECT_EQ(qArrayList_Construct(&list, qItemType_String, SIZE_MAX / 2, qAllocator_Application()),
              StatusOutOfMemory);
    EXPECT_EQ(list, nullptr);
}

TEST(Object, DestroyRefusesWhatIsNoObject) {
    EXPECT_EQ(xqObject_DestroyImpl(nullptr, 1), StatusInvalidArgument);
    // Aligned and sized so that the library can look for an object's marks inside it without a
    // misaligned read.
    alignas(std::max_align_t) unsigned char notAnObject[64] = {};
    EXPECT_EQ(xqObject_DestroyImpl(notAnObject, 1), StatusInvalidArgument);
    EXPECT_THAT(qError_Reason(), HasSubstr("not a foundation object"));
    xqObject_AddRef(nullptr);
    // AddRef returns no status to check, so the first byte staying zero stands as the sign that no
    // count was written there.
    xqObject_AddRef(notAnObject);
    EXPECT_EQ(notAnObject[0], 0);
}

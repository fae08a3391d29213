// Lists of strings read by count and index.
#include "TestSupport.h"

#include <gmock/gmock.h>

using qapitest::ListHandle;
using testing::HasSubstr;

// Exercises the string list through its C-style calls and reads the outcome from status codes,
// counts and returned pointers. Adding reports a status, while the two reading calls have none and
// answer a bad index or a bad handle with zero or null. Lists and libraries constructed by hand
// here are also destroyed by hand. The closing test needs no list and compares pairs of texts.
TEST(ArrayList, StartsEmptyAndKeepsCopiesInOrder) {
    ListHandle list;
    EXPECT_EQ(qArrayList_Count(list.Get()), 0u);
    EXPECT_EQ(qArrayList_StringAt(list.Get(), 0), nullptr);
    std::string text = "first";
    ASSERT_EQ(qArrayList_AddString(list.Get(), text.c_str()), StatusOk);
    // If the list had kept the pointer instead of the bytes, index 0 could no longer be relied on
    // to read "first" after this assignment.
    text = "changed";
    ASSERT_EQ(qArrayList_AddString(list.Get(), ""), StatusOk);
    ASSERT_EQ(qArrayList_AddString(list.Get(), "third"), StatusOk);
    ASSERT_EQ(qArrayList_Count(list.Get()), 3u);
    EXPECT_STREQ(qArrayList_StringAt(list.Get(), 0), "first");
    EXPECT_STREQ(qArrayList_StringAt(list.Get(), 1), "");
    EXPECT_STREQ(qArrayList_StringAt(list.Get(), 2), "third");
    EXPECT_EQ(qArrayList_StringAt(list.Get(), 3), nullptr);
    // Three items make 0 to 2 valid. SIZE_MAX would slip past a bounds check that adds one to the
    // index, because the sum wraps to 0.
    EXPECT_EQ(qArrayList_StringAt(list.Get(), SIZE_MAX), nullptr);
}

// Callers keep the texts they read while they add more, so a text must not
// move when the list grows, whether it is short, longer than the list's
// blocks, or one of thousands.
TEST(ArrayList, ATextStaysWhereItIsWhileTheListGrows) {
    ListHandle list;
    const std::string longText(10000, 'x');
    const std::vector<std::string> firsts = {"short", longText, "", "after the long one"};
    std::vector<const char*> handedOut;
    for (const std::string& text : firsts) {
        ASSERT_EQ(qArrayList_AddString(list.Get(), text.c_str()), StatusOk);
        // The size is taken before push_back grows the vector, so it is the index of the text just
        // added: 0 on the first pass, 3 on the last.
        handedOut.push_back(qArrayList_StringAt(list.Get(), handedOut.size()));
    }
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(qArrayList_AddString(list.Get(), ("text number " + std::to_string(i)).c_str()), StatusOk);
    }
    ASSERT_EQ(qArrayList_Count(list.Get()), firsts.size() + 5000);
    for (std::size_t index = 0; index < firsts.size(); ++index) {
        // This compares addresses, so a text that moved with its content intact still fails here.
        // The next check reads the characters through the old pointer.
        EXPECT_EQ(qArrayList_StringAt(list.Get(), index), handedOut[index]);
        EXPECT_EQ(handedOut[index], firsts[index]);
    }
    // Four first texts plus 4999 gives index 5003, the last of 5004.
    EXPECT_STREQ(qArrayList_StringAt(list.Get(), firsts.size() + 4999), "text number 4999");
}

TEST(ArrayList, AnInitialCapacityIsRoomNotItems) {
    void* list = nullptr;
    ASSERT_EQ(qArrayList_Construct(&list, qItemType_String, 16, qAllocator_Application()), StatusOk);
    EXPECT_EQ(qArrayList_Count(list), 0u);
    EXPECT_EQ(xqObject_DestroyImpl(list, 1), StatusOk);
}

TEST(ArrayList, HoldsStringsOnly) {
    void* list = nullptr;
    EXPECT_EQ(qArrayList_Construct(&list, static_cast<qItemType>(2), 0, qAllocator_Application()),
              StatusInvalidArgument);
    // The message has to carry the rejected number, and the handle stays null, so there is nothing
    // to destroy.
    EXPECT_THAT(qError_Reason(), HasSubstr("item type 2"));
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(qArrayList_Construct(nullptr, qItemType_String, 0, qAllocator_Application()), StatusInvalidArgument);
}

TEST(ArrayList, RefusesANullTextOrAHandleThatIsNoList) {
    ListHandle list;
    EXPECT_EQ(qArrayList_AddString(list.Get(), nullptr), StatusInvalidArgument);
    EXPECT_EQ(qArrayList_Count(list.Get()), 0u);
    EXPECT_EQ(qArrayList_AddString(nullptr, "text"), StatusInvalidArgument);

    // A library is a live object of another kind, so a null test alone cannot refuse it; the list
    // calls have to tell the kinds apart.
    void* library = nullptr;
    ASSERT_EQ(qDynamicLib_Construct(&library, QAPI_TEST_MODULE, qAllocator_Application()), StatusOk);
    EXPECT_EQ(qArrayList_AddString(library, "text"), StatusInvalidArgument);
    EXPECT_EQ(qArrayList_Count(library), 0u);
    EXPECT_EQ(qArrayList_StringAt(library, 0), nullptr);
    EXPECT_EQ(qArrayList_Count(nullptr), 0u);
    EXPECT_EQ(qArrayList_StringAt(nullptr, 0), nullptr);
    EXPECT_EQ(xqObject_DestroyImpl(library, 1), StatusOk);
}

TEST(StrEquals, ComparesWholeTextsByteForByte) {
    // The third value is the expected equality. Two nulls are equal, but null and an empty text
    // are not.
    const std::tuple<const char*, const char*, int> cases[] = {
        {"so", "so", 1},   {"so", "SO", 0}, {"so", "so ", 0}, {"", "", 1},
        {"", "a", 0},      {"a", "", 0},    {nullptr, nullptr, 1}, {nullptr, "", 0},
        {"", nullptr, 0},  {"\xe9", "\xe9", 1},
    };
    for (const auto& [first, second, equal] : cases) {
        // Any nonzero result counts as equal. The message replaces null with a word, since a null
        // char pointer must not be streamed.
        EXPECT_EQ(qStrEquals(first, second) != 0, equal != 0)
            << (first ? first : "(null)") << " vs " << (second ? second : "(null)");
    }
}

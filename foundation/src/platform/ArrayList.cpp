// Lists of strings.
#include "platform/Failure.h"
#include "platform/StringList.h"

#include <cstring>

namespace qapi {

namespace {

// Small texts share blocks of this size; a larger one gets a block of its own.
constexpr std::size_t blockBytes = 4096;

}  // namespace

char* StringList::Room(std::size_t bytes) {
    if (bytes > blockBytes) {
        // Alone in its block, so the room left in the shared one stays usable.
        blocks_.emplace_back(bytes);
        return blocks_.back().data();
    }
    if (bytes > room_) {
        blocks_.emplace_back(blockBytes);
        free_ = blocks_.back().data();
        room_ = blockBytes;
    }
    char* room = free_;
    free_ += bytes;
    room_ -= bytes;
    return room;
}

void StringList::Add(std::string_view text) {
    // Room for the item first, so that nothing after the copy can fail.
    if (items_.size() == items_.capacity()) {
        items_.reserve(items_.empty() ? 8 : 2 * items_.size());
    }
    char* copy = Room(text.size() + 1);
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    items_.push_back(copy);
}

}  // namespace qapi

extern "C" qStatus qArrayList_Construct(void** list, qItemType itemType, std::size_t capacity,
                                        qAllocator* allocator) {
    using namespace qapi;
    return Call("qArrayList_Construct", [&] {
        if (list == nullptr) {
            return Fail(StatusInvalidArgument, "no place for the list");
        }
        if (itemType != qItemType_String) {
            return Fail(StatusInvalidArgument,
                        Format("item type %d is not supported; lists hold strings only", static_cast<int>(itemType)));
        }
        return Keep(MakeObject<StringList>(allocator, list, capacity));
    });
}

extern "C" qStatus qArrayList_AddString(void* list, const char* text) {
    using namespace qapi;
    return Call("qArrayList_AddString", [&] {
        StringList* strings = As<StringList>(list);
        if (strings == nullptr) {
            return Fail(StatusInvalidArgument, "not a list of strings");
        }
        if (text == nullptr) {
            return Fail(StatusInvalidArgument, "no text");
        }
        strings->Add(text);
        return StatusOk;
    });
}

extern "C" std::size_t qArrayList_Count(const void* list) {
    const auto* strings = qapi::As<qapi::StringList>(list);
    return strings != nullptr ? strings->Count() : 0;
}

extern "C" const char* qArrayList_StringAt(const void* list, std::size_t index) {
    const auto* strings = qapi::As<qapi::StringList>(list);
    return strings != nullptr ? strings->At(index) : nullptr;
}

// Lists of strings.
#include "Failure.h"
#include "StringList.h"

#include <iterator>

namespace qapi {

// Appends after the items already there. The vector comes by value, so a caller that passes it
// with std::move, as qDirectory_ListFiles does, hands the strings over uncopied. Reserving first
// means that running out of memory throws before the first string has moved, which leaves the list
// as it was.
void StringList::AddAll(std::vector<std::string> texts) {
    items_.reserve(items_.size() + texts.size());
    items_.insert(items_.end(), std::make_move_iterator(texts.begin()), std::make_move_iterator(texts.end()));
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
        return MakeObject<StringList>(allocator, list, capacity);
    });
}

extern "C" qStatus qArrayList_AddString(void* list, const char* text) {
    using namespace qapi;
    return Call("qArrayList_AddString", [&] {
        // The handle is judged before the text, so a wrong handle with a null text is reported as
        // the wrong handle.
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

// There is no status here: 0 stands both for an empty list and for a handle that is no list of
// strings.
extern "C" std::size_t qArrayList_Count(const void* list) {
    const auto* strings = qapi::As<qapi::StringList>(list);
    return strings != nullptr ? strings->Count() : 0;
}

extern "C" const char* qArrayList_StringAt(const void* list, std::size_t index) {
    const auto* strings = qapi::As<qapi::StringList>(list);
    return strings != nullptr ? strings->At(index) : nullptr;
}

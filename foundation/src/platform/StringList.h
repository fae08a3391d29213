// The foundation's list of strings (qArrayList with qItemType_String).
#pragma once

#include "platform/Object.h"

#include <string_view>
#include <vector>

namespace qapi {

// The texts live side by side in blocks that are never moved or resized, so
// a text handed out by At stays where it is for as long as the list lives,
// and a list of many names costs a few blocks rather than a string each.
class StringList final : public Object {
public:
    static constexpr ObjectKind kind = ObjectKind::StringList;

    explicit StringList(std::size_t capacity) : Object(kind) { items_.reserve(capacity); }

    std::size_t Count() const noexcept { return items_.size(); }
    const char* At(std::size_t index) const noexcept { return index < items_.size() ? items_[index] : nullptr; }

    // Appends a copy of `text`; when memory runs out the list is unchanged.
    void Add(std::string_view text);

    // Takes over `blocks`, each holding NUL-terminated texts side by side,
    // and appends the text that `textOf` gives for each item of `order`, in
    // that order: all of them or, when memory runs out, none.
    template <typename Order, typename TextOf>
    void Adopt(std::vector<std::vector<char>> blocks, const Order& order, TextOf textOf) {
        items_.reserve(items_.size() + order.size());
        blocks_.reserve(blocks_.size() + blocks.size());
        // Moving a block moves its storage, not the texts in it.
        for (std::vector<char>& block : blocks) {
            blocks_.push_back(std::move(block));
        }
        for (const auto& item : order) {
            items_.push_back(textOf(item));
        }
    }

    // The list owns copies of its strings, so they go with it whatever the
    // dispose flag says.
    qStatus Close(int) noexcept { return StatusOk; }

private:
    char* Room(std::size_t bytes);

    std::vector<const char*> items_;
    std::vector<std::vector<char>> blocks_;
    // What is left of the last block that Add filled from.
    char* free_ = nullptr;
    std::size_t room_ = 0;
};

}  // namespace qapi

// The foundation's list of strings (qArrayList with qItemType_String).
#pragma once

#include "Object.h"

#include <string>
#include <vector>

namespace qapi {

class StringList final : public Object {
public:
    static constexpr ObjectKind kind = ObjectKind::StringList;

    explicit StringList(std::size_t capacity) : Object(kind) { items_.reserve(capacity); }

    std::size_t Count() const noexcept { return items_.size(); }
    const char* At(std::size_t index) const noexcept {
        return index < items_.size() ? items_[index].c_str() : nullptr;
    }
    void Add(std::string text) { items_.push_back(std::move(text)); }
    // Appends all of `texts` or, when memory runs out, none of them.
    void AddAll(std::vector<std::string> texts);

    // The list owns copies of its strings, so they go with it whatever the
    // dispose flag says.
    qStatus Close(int) noexcept { return StatusOk; }

private:

    std::vector<std::string> items_;
};

}  // namespace qapi

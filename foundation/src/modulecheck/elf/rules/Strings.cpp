// The dynamic string table and the names the dynamic section gives in it.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

Problem Checker::CheckStrings() {
    if (!dynamic_.Has(DT_STRTAB)) {
        return Problem();
    }
    stringsSize_ = dynamic_[DT_STRSZ];
    Result<const unsigned char*> table = Table("string table (DT_STRTAB)", dynamic_[DT_STRTAB], stringsSize_);
    if (!table) {
        return table.TakeFailure();
    }
    strings_ = *table;
    // Every name the loader reads runs to a NUL; one at the very end keeps
    // each of them inside the table.
    if (stringsSize_ == 0 || strings_[stringsSize_ - 1] != 0) {
        return REFUSE(rules::stringsEnd,
                    static_cast<Wide>(stringsSize_));
    }
    for (std::size_t i = 0; i < dynamic_.needed.Size(); ++i) {
        if (dynamic_.needed[i] >= stringsSize_) {
            return REFUSE(rules::neededName, dynamic_.needed[i],
                        static_cast<Wide>(stringsSize_));
        }
    }
    for (const std::size_t tag : {std::size_t{DT_SONAME}, std::size_t{DT_RPATH}, std::size_t{DT_RUNPATH}}) {
        if (dynamic_.Has(tag) && dynamic_[tag] >= stringsSize_) {
            return REFUSE(rules::nameInStrings, StringTagName(tag),
                        static_cast<Wide>(dynamic_[tag]), static_cast<Wide>(stringsSize_));
        }
    }
    for (std::size_t i = 0; i < dynamic_.otherNames.Size(); ++i) {
        const Dynamic::Name& name = dynamic_.otherNames[i];
        if (name.offset >= stringsSize_) {
            return REFUSE(rules::nameInStrings, StringTagName(name.tag),
                        static_cast<Wide>(name.offset), static_cast<Wide>(stringsSize_));
        }
    }
    return Problem();
}

}  // namespace elfrules
}  // namespace qapi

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

namespace {

// The modules of one directory mostly need the same libraries through the
// same run path: a text that is already there is left as it is.
void WriteOver(std::string& into, const char* text) {
    // The same text up to and with the NUL; names hold no NUL of their own.
    if (std::strncmp(into.c_str(), text, into.size() + 1) != 0) {
        into.assign(text);
    }
}

}  // namespace

// Read while the string table is at hand; CheckStrings has kept every
// offset inside it and the table ends in a NUL. The search's texts are
// written over in place, so that facts used for one module after another
// keep their room and a LoadAll allocates none for them.
void Checker::NoteFacts() const {
    if (facts_ == nullptr) {
        return;
    }
    if (allFacts_) {
        *facts_ = ModuleFacts();
    }
    facts_->noDefaultLibraries = dynamic_.Has(slotFlags1) && (dynamic_[slotFlags1] & DF_1_NODEFLIB) != 0;
    const auto text = [this](std::uint64_t offset) { return reinterpret_cast<const char*>(strings_ + offset); };
    const std::size_t needed = strings_ == nullptr ? 0 : dynamic_.needed.Size();
    facts_->needed.resize(needed);
    for (std::size_t i = 0; i < needed; ++i) {
        WriteOver(facts_->needed[i], text(dynamic_.needed[i]));
    }
    const auto note = [&](std::size_t tag, std::string& into, bool& has) {
        has = strings_ != nullptr && dynamic_.Has(tag);
        if (has) {
            WriteOver(into, text(dynamic_[tag]));
        } else {
            into.clear();
        }
    };
    note(DT_SONAME, facts_->soname, facts_->hasSoname);
    note(DT_RPATH, facts_->rpath, facts_->hasRpath);
    note(DT_RUNPATH, facts_->runpath, facts_->hasRunpath);
}

}  // namespace elfrules
}  // namespace qapi

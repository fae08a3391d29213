// The version needs, definitions and every symbol's version.
#include "modulecheck/elf/rules/Checker.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace qapi {
namespace elfrules {

// ---- Versions ----

Problem Checker::CheckVersions() {
    std::uint64_t highest = 1;
    if (dynamic_.Has(slotVerneed)) {
        if (Problem problem = CheckVersionNeeds(highest)) {
            return problem;
        }
    }
    if (dynamic_.Has(slotVerdef)) {
        if (Problem problem = CheckVersionDefinitions(highest)) {
            return problem;
        }
    }
    if (!dynamic_.Has(slotVersym)) {
        return Problem();
    }
    // The loader indexes its version array with each entry unchecked.
    Result<const unsigned char*> table = Table("symbol version table (DT_VERSYM)", dynamic_[slotVersym], symbolCount_ * 2);
    if (!table) {
        return table.TakeFailure();
    }
    const unsigned char* versions = *table;
    // The highest entry first, in a loop without exits; the one to name
    // only when it is too high.
    unsigned top = 0;
    for (std::uint64_t i = 0; i < symbolCount_; ++i) {
        const unsigned version = Load<std::uint16_t>(versions + i * 2) & 0x7fffu;
        top = version > top ? version : top;
    }
    if (top <= highest) {
        return Problem();
    }
    for (std::uint64_t i = 0;; ++i) {
        const unsigned version = Load<std::uint16_t>(versions + i * 2) & 0x7fffu;
        if (version > highest) {
            return REFUSE(rules::versionInRange,
                        static_cast<Wide>(i), version, static_cast<Wide>(highest));
        }
    }
}

// A version table's records, as the loader walks them in the mapped image
// from the table's address: within the file contents of the loadable
// segment holding that address, past which lie zeros or nothing.
class VersionRecords {
public:
    // Where the table lies in the file, its bytes to the segment's end read,
    // or why they cannot be: its address outside every loadable segment's
    // file contents, or a failed read.
    Outcome Open(ModuleBytes& file, const Image& image, std::uint64_t address, const char* what) {
        const Segment* holder = image.Holding(address);
        if (holder == nullptr || address >= holder->vaddr + holder->filesz) {
            return Refuse(StatusNotFound, REFUSE(rules::versionTableInFile, what, static_cast<Wide>(address)));
        }
        const std::uint64_t offset = holder->offset + (address - holder->vaddr);
        const std::uint64_t reach = holder->vaddr + holder->filesz - address;
        Result<const unsigned char*> bytes = file.At(offset, reach);
        if (!bytes) {
            return Refuse(StatusNotFound, ReadFailure((std::string("the ") + what).c_str(), bytes.Reason()));
        }
        bytes_ = *bytes;
        reach_ = reach;
        return Outcome();
    }

    // The `size` bytes at `at` in the table, or null when they lie past the
    // segment's file contents.
    const unsigned char* At(std::uint64_t at, std::uint64_t size) const {
        return Within(at, size, 0, reach_) ? bytes_ + at : nullptr;
    }

private:
    const unsigned char* bytes_ = nullptr;
    std::uint64_t reach_ = 0;
};

inline Problem Checker::CheckVersionNeeds(std::uint64_t& highest) {
    VersionRecords records;
    if (Outcome opened = records.Open(file_, image_, dynamic_[slotVerneed], "version needs (DT_VERNEED)"); !opened) {
        return opened.TakeFailure();
    }
    std::uint64_t at = 0;
    for (std::uint64_t record = 0;; ++record) {
        const unsigned char* needAt = records.At(at, sizeof(Elf64_Verneed));
        if (needAt == nullptr) {
            return REFUSE(rules::needInTable, static_cast<Wide>(record), static_cast<Wide>(at));
        }
        const auto need = Load<Elf64_Verneed>(needAt);
        if (need.vn_version != VER_NEED_CURRENT) {
            return REFUSE(rules::needVersion, static_cast<Wide>(record), need.vn_version,
                        VER_NEED_CURRENT);
        }
        if (need.vn_file >= stringsSize_) {
            return REFUSE(rules::needFileName,
                        static_cast<Wide>(record), need.vn_file, static_cast<Wide>(stringsSize_));
        }
        // glibc asserts that every file a version is needed from is loaded,
        // that is, one of DT_NEEDED.
        const char* file = reinterpret_cast<const char*>(strings_ + need.vn_file);
        bool needed = false;
        // A linker writes the name once, so mostly the offsets are equal.
        for (std::size_t i = 0; i < dynamic_.needed.Size() && !needed; ++i) {
            needed = need.vn_file == dynamic_.needed[i];
        }
        for (std::size_t i = 0; i < dynamic_.needed.Size() && !needed; ++i) {
            needed = std::strcmp(file, reinterpret_cast<const char*>(strings_ + dynamic_.needed[i])) == 0;
        }
        if (!needed) {
            return REFUSE(rules::needFromNeeded, static_cast<Wide>(record),
                        file);
        }
        // The loader follows vna_next until it is 0, whatever vn_cnt says;
        // each step moves forward, so the walk ends at the table's end.
        std::uint64_t auxAt = at + need.vn_aux;
        for (std::uint32_t i = 0;; ++i) {
            const unsigned char* auxBytes = records.At(auxAt, sizeof(Elf64_Vernaux));
            if (auxBytes == nullptr) {
                return REFUSE(rules::needEntryInTable, static_cast<Wide>(record), i);
            }
            const auto aux = Load<Elf64_Vernaux>(auxBytes);
            if (aux.vna_name >= stringsSize_) {
                return REFUSE(rules::needEntryName,
                            static_cast<Wide>(record), i, aux.vna_name, static_cast<Wide>(stringsSize_));
            }
            const unsigned index = aux.vna_other & 0x7fffu;
            highest = index > highest ? index : highest;
            if (aux.vna_next == 0) {
                break;
            }
            auxAt += aux.vna_next;
        }
        if (need.vn_next == 0) {
            break;
        }
        at += need.vn_next;
    }
    return Problem();
}

Problem Checker::CheckVersionDefinitions(std::uint64_t& highest) {
    VersionRecords records;
    if (Outcome opened = records.Open(file_, image_, dynamic_[slotVerdef], "version definitions (DT_VERDEF)");
        !opened) {
        return opened.TakeFailure();
    }
    std::uint64_t at = 0;
    for (std::uint64_t record = 0;; ++record) {
        const unsigned char* definitionAt = records.At(at, sizeof(Elf64_Verdef));
        if (definitionAt == nullptr) {
            return REFUSE(rules::definitionInTable, static_cast<Wide>(record), static_cast<Wide>(at));
        }
        const auto definition = Load<Elf64_Verdef>(definitionAt);
        if (definition.vd_version != VER_DEF_CURRENT) {
            return REFUSE(rules::definitionVersion, static_cast<Wide>(record),
                        definition.vd_version, VER_DEF_CURRENT);
        }
        const unsigned index = definition.vd_ndx & 0x7fffu;
        highest = index > highest ? index : highest;
        // The loader reads the name of every definition but the base one,
        // whatever vd_cnt says.
        if (definition.vd_cnt > 0 || (definition.vd_flags & VER_FLG_BASE) == 0) {
            const unsigned char* auxBytes = records.At(at + definition.vd_aux, sizeof(Elf64_Verdaux));
            if (auxBytes == nullptr) {
                return REFUSE(rules::definitionNameInTable, static_cast<Wide>(record));
            }
            const auto aux = Load<Elf64_Verdaux>(auxBytes);
            if (aux.vda_name >= stringsSize_) {
                return REFUSE(rules::definitionName,
                            static_cast<Wide>(record), aux.vda_name, static_cast<Wide>(stringsSize_));
            }
        }
        if (definition.vd_next == 0) {
            break;
        }
        at += definition.vd_next;
    }
    return Problem();
}

// ---- What a tool reads of them ----

// Read once CheckVersions has found both chains sound: each record lies
// inside its table's segment, and each step of a walk moves forward.
void Checker::NoteVersionFacts(std::vector<std::string>& names) {
    const auto name = [&](std::uint64_t offset) { return StringAt(offset); };
    const auto nameVersion = [&](unsigned index, std::string text) {
        if (index >= names.size()) {
            names.resize(index + 1);
        }
        names[index] = std::move(text);
    };
    if (dynamic_.Has(slotVerdef)) {
        VersionRecords records;
        if (records.Open(file_, image_, dynamic_[slotVerdef], "version definitions (DT_VERDEF)")) {
            for (std::uint64_t at = 0;;) {
                const unsigned char* bytes = records.At(at, sizeof(Elf64_Verdef));
                if (bytes == nullptr) {
                    break;
                }
                const auto definition = Load<Elf64_Verdef>(bytes);
                const unsigned char* aux =
                    definition.vd_cnt == 0 ? nullptr : records.At(at + definition.vd_aux, sizeof(Elf64_Verdaux));
                if (aux != nullptr) {
                    std::string text = name(Load<Elf64_Verdaux>(aux).vda_name);
                    facts_->definedVersions.push_back({text, definition.vd_hash, false});
                    nameVersion(definition.vd_ndx & 0x7fffu, std::move(text));
                }
                if (definition.vd_next == 0) {
                    break;
                }
                at += definition.vd_next;
            }
        }
    }
    if (dynamic_.Has(slotVerneed)) {
        VersionRecords records;
        if (records.Open(file_, image_, dynamic_[slotVerneed], "version needs (DT_VERNEED)")) {
            for (std::uint64_t at = 0;;) {
                const unsigned char* bytes = records.At(at, sizeof(Elf64_Verneed));
                if (bytes == nullptr) {
                    break;
                }
                const auto need = Load<Elf64_Verneed>(bytes);
                VersionNeed versions;
                versions.file = name(need.vn_file);
                for (std::uint64_t auxAt = at + need.vn_aux;;) {
                    const unsigned char* aux = records.At(auxAt, sizeof(Elf64_Vernaux));
                    if (aux == nullptr) {
                        break;
                    }
                    const auto version = Load<Elf64_Vernaux>(aux);
                    versions.versions.push_back(
                        {name(version.vna_name), version.vna_hash, (version.vna_flags & VER_FLG_WEAK) != 0});
                    nameVersion(version.vna_other & 0x7fffu, versions.versions.back().name);
                    if (version.vna_next == 0) {
                        break;
                    }
                    auxAt += version.vna_next;
                }
                facts_->versionNeeds.push_back(std::move(versions));
                if (need.vn_next == 0) {
                    break;
                }
                at += need.vn_next;
            }
        }
    }
}

}  // namespace elfrules
}  // namespace qapi

// The structure rules, each listed once: its id, the message a refusal
// under it gives (a printf format, filled in where the rule is applied) and
// what the loader does that makes it a rule. A refusal ends in its rule's
// id, "(rule DY4)", so that a report can be traced to the rule.
#pragma once

#include "platform/Result.h"

#include <string>
#include <utility>

namespace qapi {
namespace elfrules {

struct Rule {
    const char* id;
    const char* message;
    const char* guards;
};

// A refusal under a rule, as a step that can fail gives it back: the file
// is not one that can be loaded.
inline Error Refusal(std::string reason) { return Refuse(StatusNotFound, std::move(reason)); }

namespace rules {

// ---- The ELF header ----

// glibc's loader (2.36) reads the file's first bytes and checks the header
// before it maps anything; each rule says what it does with such a header.
// The loader reads neither e_ehsize nor the section header fields
// (e_shoff, e_shentsize, e_shnum, e_shstrndx), nor e_entry and e_flags of a
// module, so any value passes there; the rules read section headers only
// for hints, where e_shentsize is that of the class.
inline constexpr Rule elfMagic{"HD1", "not an ELF file",
    "glibc refuses it: \"invalid ELF header\", or \"file too short\" when it is shorter than a header"};
inline constexpr Rule headerInFile{"HD2", "truncated: the ELF header ends at byte %zu of a file of %llu bytes",
    "glibc refuses it: \"file too short\""};
inline constexpr Rule builtForHost{"HD3", "built for %s, this host runs %s",
    "glibc passes over a file of another class, whatever value the class byte holds (\"wrong ELF class: "
    "ELFCLASS32\"), and of another machine (\"cannot open shared object file\"), as if it were not there, and "
    "refuses any other byte order (\"ELF file data encoding not little-endian\"); a class or byte order of no "
    "defined value is no machine's"};
inline constexpr Rule identVersion{"HD4", "unknown ELF version %u",
    "glibc refuses an EI_VERSION other than EV_CURRENT: \"ELF file version ident does not match current one\""};
inline constexpr Rule osAbi{"HD5", "ELF file OS ABI invalid",
    "glibc refuses an EI_OSABI other than ELFOSABI_SYSV and ELFOSABI_GNU in these words"};
inline constexpr Rule abiVersion{"HD6", "ELF file ABI version invalid",
    "glibc refuses in these words an EI_ABIVERSION other than 0 and, under ELFOSABI_GNU, the 1 to 3 it "
    "implements (unique symbols, indirect functions, absolute symbols)"};
inline constexpr Rule identPadding{"HD7", "nonzero padding in e_ident",
    "glibc refuses it in these words"};
inline constexpr Rule headerVersion{"HD8", "ELF file version does not match current one",
    "glibc refuses an e_version other than EV_CURRENT in these words"};
inline constexpr Rule sharedObject{"HD9", "not a shared object: %s",
    "glibc refuses an executable (\"cannot dynamically load executable\") and any type but ET_DYN and ET_EXEC "
    "(\"only ET_DYN and ET_EXEC can be loaded\")"};

// ---- The machines the rules know, and reading ----

inline constexpr Rule machineKnown{
    "EH1", "e_machine %u: the structure rules know 64-bit little-endian x86-64 and AArch64 only",
    "the loader's relocation code is the machine's own; the rules know two machines' loaders"};
inline constexpr Rule readable{"RD1", "cannot read %s: %s",
    "every table the loader reads in memory must come from the file; a short file faults the mapping"};

// ---- Program headers and loadable segments ----

// The first four are the header's too: e_phnum, e_phentsize and e_phoff.
inline constexpr Rule programHeadersPresent{"PH1", "no program headers",
    "the loader maps what the program headers list and nothing else: glibc refuses \"object file has no "
    "loadable segments\""};
inline constexpr Rule programHeadersCounted{"PH2", "too many program headers",
    "the loader takes e_phnum as the count; PN_XNUM moves it to a section header it does not read, and glibc "
    "reads 65535 entries (\"cannot read file data\" past the end of the file)"};
inline constexpr Rule programHeaderSize{"PH3", "program headers of %u bytes, expected %zu",
    "glibc refuses an e_phentsize other than its own entry's: \"ELF file's phentsize not the expected size\""};
inline constexpr Rule programHeadersInFile{
    "PH4", "truncated: the program headers end at byte %llu of a file of %llu bytes",
    "the loader reads the table from the file: glibc refuses \"cannot read file data\", and an e_phoff that "
    "wraps its bound around reads before its buffer"};
inline constexpr Rule segmentInFile{"PH5", "truncated: a segment ends at byte %llu of a file of %llu bytes",
    "the loader maps every segment's file range; a page past the file's end raises SIGBUS when touched"};
inline constexpr Rule loadableSegment{"PH6", "no loadable segment",
    "the loader maps the module from its PT_LOAD segments"};
inline constexpr Rule oneDynamicSegment{"PH7", "no dynamic segment (PT_DYNAMIC)",
    "the loader reads the dynamic section through PT_DYNAMIC, the last one it meets"};
inline constexpr Rule onlyOneDynamicSegment{"PH8", "%zu dynamic segments (PT_DYNAMIC), not one",
    "the loader reads the dynamic section through PT_DYNAMIC, the last one it meets"};
inline constexpr Rule memoryHoldsFile{"PH9", "loadable segment %zu: p_memsz 0x%llx is smaller than p_filesz 0x%llx",
    "the loader maps p_filesz bytes into p_memsz and zero-fills the rest, writing past the mapping "
    "otherwise"};
inline constexpr Rule alignmentPowerOfTwo{"PH10", "loadable segment %zu: p_align 0x%llx is not a power of two",
    "the loader masks addresses with p_align - 1"};
inline constexpr Rule alignmentAtLeastPage{
    "PH11", "loadable segment %zu: p_align 0x%llx is smaller than the %s page of 0x%llx bytes",
    "mmap maps whole pages; a smaller alignment maps bytes of the file to other addresses"};
inline constexpr Rule offsetMatchesAddress{
    "PH12", "loadable segment %zu: p_offset 0x%llx and p_vaddr 0x%llx differ modulo p_align 0x%llx",
    "mmap maps file pages to memory pages; the loader rounds both down alike"};
inline constexpr Rule addressNoWrap{"PH13", "loadable segment %zu: p_vaddr 0x%llx plus p_memsz 0x%llx wraps around",
    "the loader reserves the image's whole span at once"};
inline constexpr Rule codeNotZeroFilled{
    "PH14", "executable loadable segment %zu: p_filesz 0x%llx is not its p_memsz 0x%llx",
    "code past p_filesz would be zeros; no linker writes that"};
inline constexpr Rule segmentsAscend{
    "PH15", "loadable segment %zu at 0x%llx comes before segment %zu at 0x%llx: loadable segments ascend",
    "the loader takes the image's span from the first and last segment"};
inline constexpr Rule segmentsApart{"PH16", "loadable segment %zu overlaps segment %zu",
    "a later mapping replaces the earlier one's pages"};
inline constexpr Rule fileContentsApart{
    "PH17", "loadable segment %zu's file contents at 0x%llx overlap or precede those of segment %zu at 0x%llx",
    "each byte of the file is loaded once; overlapping contents show bytes that belong elsewhere"};
inline constexpr Rule spanFits{
    "PH18", "the loadable segments span 0x%llx bytes from 0x%llx, more than the %s user address space of 0x%llx bytes",
    "the loader reserves the span of the loadable segments, first page to last, with one mmap"};
inline constexpr Rule alignedSpanFits{
    "PH19",
    "loadable segment %zu: p_align 0x%llx leaves no room to align the span of 0x%llx bytes in the %s user address "
    "space of 0x%llx bytes",
    "to align the image glibc's loader reserves its span plus the largest p_align above the page, or twice "
    "that alignment when it is the larger, with one mmap"};

// ---- Special segments ----

inline constexpr Rule dynamicAligned{"SG1", "the dynamic segment at 0x%llx is not aligned to its 8-byte entries",
    "the loader reads the entries in place, as words"};
inline constexpr Rule dynamicInFile{
    "SG2", "the dynamic segment at 0x%llx (0x%llx bytes) is outside every loadable segment's file contents",
    "the loader reads the dynamic section in the mapped image"};
inline constexpr Rule dynamicWritableWhereMapped{
    "SG3", "the dynamic segment is writable, but loadable segment %zu holding it is not",
    "the loader relocates a writable dynamic section's entries in place"};
inline constexpr Rule oneRelro{"SG4", "more than one RELRO segment (PT_GNU_RELRO)",
    "the loader protects one RELRO range"};
inline constexpr Rule relroWritable{
    "SG5", "the RELRO segment at 0x%llx (0x%llx bytes) is not inside a writable loadable segment",
    "the loader makes the range read-only after relocating it, page by page"};
inline constexpr Rule oneTls{"SG6", "more than one TLS segment (PT_TLS)",
    "the loader sets up one TLS block per module"};
inline constexpr Rule tlsMemoryHoldsFile{"SG7", "the TLS segment: p_memsz 0x%llx is smaller than p_filesz 0x%llx",
    "every thread's block copies p_filesz bytes and zero-fills to p_memsz"};
inline constexpr Rule tlsAlignment{"SG8", "the TLS segment: p_align 0x%llx is not a power of two",
    "the loader rounds TLS offsets with p_align - 1"};
inline constexpr Rule programHeaderSegment{
    "SG9", "the PT_PHDR segment holds 0x%llx bytes, not the 0x%llx of the program headers",
    "the loader and the C library read the program headers through PT_PHDR"};

// ---- Tables in the image ----

inline constexpr Rule tableInSegment{"TB1", "the %s at 0x%llx is outside every loadable segment",
    "the loader reads the table at its address in the image"};
inline constexpr Rule tableInFileContents{
    "TB2", "the %s at 0x%llx (0x%llx bytes) runs past the file contents of loadable segment %zu",
    "past the file contents lie zeros, not the table"};
inline constexpr Rule tableReadable{"TB3", "the %s at 0x%llx is in loadable segment %zu, which is not readable",
    "the loader reads the table where the segment is mapped"};

// ---- The dynamic section ----

inline constexpr Rule neededInRange{"DY1", "DT_NEEDED 0x%llx is beyond any string table",
    "the loader reads every needed name from the string table"};
inline constexpr Rule dynamicEnds{"DY2", "the dynamic section of 0x%llx bytes has no DT_NULL entry ending it",
    "the loader reads entries up to DT_NULL, past the segment otherwise"};
inline constexpr Rule pltRelIsRela{"DY3", "DT_PLTREL is %llu, not DT_RELA (%d): %s relocations are RELA",
    "glibc asserts on DT_PLTREL: a wrong value ends the process"};
inline constexpr Rule relaEntrySize{"DY4", "DT_RELAENT is %llu, not %zu",
    "glibc asserts on DT_RELAENT"};
inline constexpr Rule relaEntrySizeGiven{"DY5", "DT_RELA without DT_RELAENT",
    "glibc asserts that DT_RELAENT is present with DT_RELA"};
inline constexpr Rule noRel{"DY6", "%s: the loader ignores DT_REL tables, %s relocations are RELA",
    "the machine's loader applies RELA tables only; REL entries would be left unapplied"};
inline constexpr Rule symbolEntrySize{"DY7", "DT_SYMENT is %llu, not %zu",
    "glibc asserts on DT_SYMENT"};
inline constexpr Rule relrEntrySize{"DY8", "DT_RELRENT is %llu, not %zu",
    "glibc asserts on DT_RELRENT"};
inline constexpr Rule relrEntrySizeGiven{"DY9", "DT_RELR without DT_RELRENT",
    "glibc asserts that DT_RELRENT is present with DT_RELR"};
inline constexpr Rule tableWithSize{"DY10", "%s without %s",
    "the loader reads a table's size unchecked; one without the other has lost an entry"};
inline constexpr Rule sizeOfEntries{"DY11", "%s is 0x%llx, not a multiple of the %llu-byte entry",
    "the loader walks whole entries; a remainder is part of a lost one"};
inline constexpr Rule tableAligned{"DY12", "%s 0x%llx is not aligned to its %llu-byte words",
    "the loader would read entries from between the real ones"};
inline constexpr Rule pltApart{
    "DY13",
    "the PLT relocations at 0x%llx (DT_JMPREL, 0x%llx bytes) overlap the relocations "
    "at 0x%llx (DT_RELA, 0x%llx bytes)",
    "the loader applies both tables; an overlap relocates words twice"};
inline constexpr Rule stringTable{"DY14", "no string table (DT_STRTAB)",
    "every linker writes it; the loader reads every name from it"};
inline constexpr Rule symbolTable{"DY15", "no symbol table (DT_SYMTAB)",
    "every linker writes it; the loader binds through it"};
inline constexpr Rule hashTable{"DY16", "no hash table (DT_HASH or DT_GNU_HASH)",
    "the loader looks every symbol up through a hash table"};
inline constexpr Rule versymWithVersions{
    "DY17", "DT_VERSYM without DT_VERNEED or DT_VERDEF: the loader has no version to look its entries up in",
    "the loader indexes its version array with each DT_VERSYM entry"};
inline constexpr Rule versionsWithVersym{"DY18", "%s without DT_VERSYM",
    "without the symbols' versions every lookup takes a default version, not the one linked against"};
inline constexpr Rule pltRelGiven{"DY19", "DT_JMPREL without DT_PLTREL",
    "glibc reads DT_PLTREL for every DT_JMPREL table unchecked"};
inline constexpr Rule tableNotEmpty{"DY20", "%s is 0, but %s names a table",
    "a linker leaves an empty table out; the relocations of one that lost its size are not applied"};
inline constexpr Rule relativeCount{"DY21", "DT_RELACOUNT is %llu, more than the %llu entries of DT_RELA",
    "the loader applies DT_RELACOUNT relative relocations without looking at them"};
inline constexpr Rule pltGotWritable{"DY22", "DT_PLTGOT 0x%llx is outside every writable segment",
    "the loader writes its own entries into the first words of the PLT's GOT"};

// ---- Strings ----

inline constexpr Rule stringsEnd{"ST1", "the string table of 0x%llx bytes (DT_STRSZ) does not end in a NUL byte",
    "every name the loader reads runs to a NUL"};
inline constexpr Rule neededName{"ST2", "DT_NEEDED 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "the loader opens the library the name gives"};
inline constexpr Rule nameInStrings{"ST3", "%s 0x%llx is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "the loader reads the name (SONAME, run paths, filters, audit)"};

// ---- Hash tables and symbols ----

inline constexpr Rule bloomSize{"HS1", "the GNU hash table's bloom filter has %u words, not a power of two",
    "glibc asserts that the bloom mask is one less than a power of two, and masks with it unchecked"};
inline constexpr Rule bloomShift{"HS2", "the GNU hash table's bloom shift is %u, not below 64",
    "the loader shifts a 64-bit word by it"};
inline constexpr Rule bucketStart{"HS3", "GNU hash bucket %u starts at symbol %u, below the first hashed symbol %u",
    "the loader indexes the chains with bucket minus the first hashed symbol"};
inline constexpr Rule chainEnds{
    "HS4", "the GNU hash chain from bucket symbol %u runs past the loadable segment holding the table",
    "a lookup walks a chain until its end bit"};
inline constexpr Rule sysvIndexes{"HS5", "SysV hash %s %llu names symbol %u of the %u the table holds",
    "a lookup follows buckets and chains to symbol indexes"};
inline constexpr Rule hashesAgree{"HS6", "the SysV hash table counts %u symbols, the GNU hash table %llu",
    "the two tables describe one symbol table"};
inline constexpr Rule symbolCount{"HS7", "the hash table counts %llu symbols, more than the file can hold",
    "the loader reads every symbol a lookup reaches"};
inline constexpr Rule symbolName{
    "SY1", "symbol %llu: st_name 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "a lookup compares every symbol's name"};
inline constexpr Rule undefinedNotLocal{
    "SY2", "symbol %llu is undefined, yet binds locally (binding %u, visibility %u)",
    "the loader binds a local symbol to its own module: an undefined one resolves to address 0"};
inline constexpr Rule resolverInCode{"SY3", "symbol %llu: the indirect function's resolver at 0x%llx is %s",
    "the loader calls an indirect function's resolver as it relocates"};
inline constexpr Rule valueInImage{"SY4", "symbol %llu: st_value 0x%llx is outside the module's image 0x%llx-0x%llx",
    "the loader hands the address to every module that binds to the symbol"};

// ---- Versions ----

inline constexpr Rule versionInRange{
    "VE1", "symbol %llu has version %u, but the highest version defined or needed is %llu",
    "the loader indexes its version array with each entry unchecked"};
inline constexpr Rule versionTableInFile{"VE2", "the %s at 0x%llx is outside every loadable segment's file contents",
    "the loader walks the version records in the mapped image"};
inline constexpr Rule needInTable{
    "VE3", "version need %llu at offset 0x%llx of DT_VERNEED lies past the table's segment",
    "the loader follows vn_next until it is 0"};
inline constexpr Rule needVersion{"VE4", "version need %llu: vn_version is %u, not %d",
    "the loader refuses other record versions only after reading them"};
inline constexpr Rule needFileName{
    "VE5", "version need %llu: vn_file 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "the loader compares the file name with every loaded module's"};
inline constexpr Rule needFromNeeded{"VE6", "version need %llu names %.64s, which is not among DT_NEEDED",
    "glibc asserts that every file a version is needed from is loaded"};
inline constexpr Rule needEntryInTable{"VE7", "version need %llu: its entry %u lies past the table's segment",
    "the loader follows vna_next until it is 0, whatever vn_cnt says"};
inline constexpr Rule needEntryName{
    "VE8", "version need %llu, entry %u: vna_name 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "the loader compares the version's name"};
inline constexpr Rule definitionInTable{
    "VE9", "version definition %llu at offset 0x%llx of DT_VERDEF lies past the table's segment",
    "the loader follows vd_next until it is 0"};
inline constexpr Rule definitionVersion{"VE10", "version definition %llu: vd_version is %u, not %d",
    "the loader refuses other record versions only after reading them"};
inline constexpr Rule definitionNameInTable{"VE11", "version definition %llu: its name lies past the table's segment",
    "the loader reads the name of every definition but the base one"};
inline constexpr Rule definitionName{
    "VE12", "version definition %llu: vda_name 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "the loader compares the version's name"};

// ---- Relocations ----

inline constexpr Rule relativeCounted{
    "RE1", "relocation %llu of DT_RELA has type %u, but DT_RELACOUNT %llu counts it as relative",
    "glibc applies the first DT_RELACOUNT entries as relative without looking at their type"};
inline constexpr Rule relativeSorted{
    "RE2",
    "relocation %llu of DT_RELA writes to 0x%llx, not above the relative relocation "
    "before it, though DT_RELACOUNT says they are sorted",
    "a linker that counts the relative relocations sorts them; one out of order was written elsewhere"};
inline constexpr Rule typeHandled{"RE3", "relocation %llu of %s has type %u, which the %s loader does not handle",
    "the loader ends the process on a type it does not know"};
inline constexpr Rule noCopy{
    "RE4", "relocation %llu of %s is a copy relocation, which belongs in an executable, not a module",
    "the loader copies a symbol's bytes over the module's own"};
inline constexpr Rule noWord32{
    "RE5", "relocation %llu of %s has type %u, a 32-bit relocation, in a module without text relocations (DT_TEXTREL)",
    "the word such an entry writes into a 64-bit module's data is half a pointer"};
inline constexpr Rule symbolInTable{"RE6", "relocation %llu of %s names symbol %llu of a symbol table of %llu",
    "the loader reads the symbol and its version by index, unchecked"};
inline constexpr Rule offsetAligned{"RE7", "relocation %llu of %s writes to 0x%llx, not aligned to its %llu-byte word",
    "a compiler aligns every word the loader relocates"};
inline constexpr Rule offsetWritable{"RE8", "relocation %llu of %s writes to 0x%llx, outside every writable segment",
    "the loader writes the word: outside writable memory it faults"};
inline constexpr Rule relativeInImage{
    "RE9", "relocation %llu of %s points to 0x%llx, outside the module's image 0x%llx-0x%llx",
    "the relocated pointer is dereferenced as the module's own"};
inline constexpr Rule resolverCalled{"RE10", "relocation %llu of %s calls the resolver at 0x%llx, %s",
    "the loader calls the resolver at the addend as it relocates"};
inline constexpr Rule relrBase{"RE11", "DT_RELR entry %llu is a bitmap before any address",
    "the loader applies a bitmap from the address before it"};
inline constexpr Rule relrWritable{"RE12", "DT_RELR entry %llu relocates 0x%llx, outside every writable segment",
    "the loader writes every word the entries name"};

// ---- Init and fini ----

inline constexpr Rule initInCode{"IF1", "%s 0x%llx is %s",
    "the loader calls DT_INIT and DT_FINI"};
inline constexpr Rule initAtFunctionStart{"IF2", "%s 0x%llx is not where an executable section or a function begins",
    "the loader calls the address as a function's first instruction"};
inline constexpr Rule arrayAtSectionStart{"IF3", "%s 0x%llx is not where a section of that array's type begins",
    "the loader calls each slot; an address moved to another table of pointers into code passes every "
    "other rule"};
inline constexpr Rule arraySlotRelocated{"IF4", "%s entry %llu at 0x%llx is not relocated, so it would call 0x%llx",
    "the loader calls each slot after relocating the module"};
inline constexpr Rule arraySlotInCode{"IF5", "%s entry %llu at 0x%llx calls 0x%llx, %s",
    "the loader calls each slot"};

}  // namespace rules
}  // namespace elfrules
}  // namespace qapi

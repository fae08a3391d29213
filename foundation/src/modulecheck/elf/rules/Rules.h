// The structure rules, each listed once: its id, the message a refusal
// under it gives (a printf format, filled in where the rule is applied) and
// what glibc's loader (2.36 and later) does with such a file that makes it a
// rule: it refuses the file, or it trips over it (asserts, faults, reads out
// of bounds, corrupts memory, or never ends). A file the loader loads and
// runs is never refused. A refusal ends in its rule's id, "(rule DY4)", so
// that a report can be traced to the rule.
#pragma once

#include "platform/Result.h"

#include <string>
#include <utility>

namespace qapi {
namespace elfrules {

// Gives the checks on an ELF shared object a common vocabulary of constants, so that a refusal's
// wording and its reason are kept in one place. The code applying a rule fills the message with
// the values it found, and Refusal turns the finished text into an Error carrying StatusNotFound.
// Refusal sees only that text, not the Rule, and adds nothing to it, so the id must be in the
// reason before the call. The constants are immutable and inline, so units including the header
// share one object per rule. The groups run from the header to segments, then tables and what the
// tables point to.
struct Rule {
    // Ids are plain text and their numbers have gaps, so neither a position in the list nor a
    // count can be derived from them. Keep each one unique, since a report names its rule by it.
    const char* id;
    // The conversions are a contract with the code that applies the rule: %zu takes a size_t, %llu
    // and %llx an unsigned long long, %u and %x an unsigned int. Changing the order or width of
    // one here means changing the arguments there as well.
    const char* message;
    // Plain text, not a format: it holds no conversions and takes no arguments.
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
// The first number is where the header would end, not where the file does. A 64-bit header is 64
// bytes, so a 40-byte file reads "ends at byte 64 of a file of 40 bytes".
inline constexpr Rule headerInFile{"HD2", "truncated: the ELF header ends at byte %zu of a file of %llu bytes",
    "glibc refuses it: \"file too short\""};
// Both arguments are text, so the applying code needs words for class, byte order and machine
// values that have no defined name too.
inline constexpr Rule builtForHost{"HD3", "built for %s, this host runs %s",
    "glibc passes over a file of another class, whatever value the class byte holds (\"wrong ELF class: "
    "ELFCLASS32\"), and of another machine (\"cannot open shared object file\"), as if it were not there, and "
    "refuses any other byte order (\"ELF file data encoding not little-endian\"); a class or byte order of no "
    "defined value is no machine's"};
inline constexpr Rule identVersion{"HD4", "unknown ELF version %u",
    "glibc refuses an EI_VERSION other than EV_CURRENT: \"ELF file version ident does not match current one\""};
inline constexpr Rule osAbi{"HD5", "ELF file OS ABI invalid",
    "glibc refuses an EI_OSABI other than ELFOSABI_SYSV and ELFOSABI_GNU in these words"};
// The accepted range depends on both the OS ABI and the machine: 3 under ELFOSABI_GNU passes on
// x86-64 but not on AArch64, and 1 under ELFOSABI_SYSV passes on neither.
inline constexpr Rule abiVersion{"HD6", "ELF file ABI version invalid",
    "glibc refuses in these words an EI_ABIVERSION other than 0 and, under ELFOSABI_GNU, those it "
    "implements for the machine: 1 to 3 on x86-64 (unique symbols, indirect functions, absolute symbols), "
    "1 and 2 on AArch64"};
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
    "refuses: the loader takes files of its own machine only; the rules know the loaders of two"};
inline constexpr Rule readable{"RD1", "cannot read %s: %s",
    "trips: the loader maps the tables from the file, and a page past its end faults (SIGBUS) when touched"};

// ---- Program headers and loadable segments ----

// The first four are the header's too: e_phnum, e_phentsize and e_phoff.
inline constexpr Rule programHeadersPresent{"PH1", "no program headers",
    "refuses: without program headers there is no loadable segment, and glibc says \"object file has no "
    "loadable segments\""};
// PN_XNUM is 0xffff, the largest value the 16-bit e_phnum can hold. Taken as a count of 56-byte
// entries it would mean a table of 3,669,960 bytes.
inline constexpr Rule programHeadersCounted{"PH2", "too many program headers",
    "trips or refuses: the loader takes e_phnum as the count and copies the table onto its stack; PN_XNUM puts "
    "the real count in a section header it does not read, and glibc reads 65535 entries (\"cannot read file "
    "data\" past the end of the file)"};
// An entry is 56 bytes in a 64-bit file and 32 in a 32-bit one. A larger entry is refused as well,
// since the loader does not step by e_phentsize.
inline constexpr Rule programHeaderSize{"PH3", "program headers of %u bytes, expected %zu",
    "refuses: glibc takes no e_phentsize but its own entry's: \"ELF file's phentsize not the expected size\""};
// The end is e_phoff plus e_phnum entries of 56 bytes: 9 entries at offset 64 end at byte 568. The
// sum can wrap: e_phoff 0xffffffffffffffc0 with 2 entries gives 48, which looks as if it were
// inside the file, so the bound has to be tested without trusting the plain sum.
inline constexpr Rule programHeadersInFile{
    "PH4", "truncated: the program headers end at byte %llu of a file of %llu bytes",
    "refuses or trips: the loader reads the table from the file and stops at a short read (\"cannot read file "
    "data\"), and an e_phoff that wraps its bound around reads before its buffer"};
// The end is p_offset plus p_filesz, printed in decimal: offset 0x1000 with 0x500 bytes ends at
// byte 5376. p_memsz has no part in it, because the memory beyond p_filesz is zero-filled and not
// read from the file.
inline constexpr Rule segmentInFile{"PH5", "truncated: a segment ends at byte %llu of a file of %llu bytes",
    "trips or refuses: a loadable segment's pages past the file's end raise SIGBUS when touched, and a note "
    "segment it reads for the ABI tag is a short read"};
inline constexpr Rule loadableSegment{"PH6", "no loadable segment",
    "refuses: \"object file has no loadable segments\""};
inline constexpr Rule oneDynamicSegment{"PH7", "no dynamic segment (PT_DYNAMIC)",
    "refuses: \"object file has no dynamic section\", also for one without file contents"};
// The opposite case is ordinary: a p_memsz above p_filesz is how a segment carries its zero-filled
// data, and equal sizes pass.
inline constexpr Rule memoryHoldsFile{"PH9", "loadable segment %zu: p_memsz 0x%llx is smaller than p_filesz 0x%llx",
    "trips: the loader reserves the image by p_memsz but maps p_filesz, so the mapping lands past the "
    "reservation, over whatever is mapped there"};
// mmap maps whole pages from page-aligned offsets, so both values must leave the same remainder.
// Offset 0x2e10 and address 0x3e10 both leave 0xe10 with 0x1000-byte pages, but 0x2e10 and 0x3e10
// with 0x10000-byte pages. The verdict therefore depends on the page size, which is why the
// message names it.
inline constexpr Rule offsetMatchesAddress{
    "PH12", "loadable segment %zu: p_offset 0x%llx and p_vaddr 0x%llx differ modulo the %s page of 0x%llx bytes",
    "refuses: \"ELF load command address/offset not page-aligned\""};
// Address 0xfffffffffffff000 plus 0x2000 bytes ends at 0x1000, below its own start. Comparisons of
// segment ends, as for overlap and span, mean something only once this is ruled out.
inline constexpr Rule addressNoWrap{"PH13", "loadable segment %zu: p_vaddr 0x%llx plus p_memsz 0x%llx wraps around",
    "trips: the span the loader reserves wraps too, and later segments are mapped past it, over other mappings"};
inline constexpr Rule segmentsAscend{
    "PH15", "loadable segment %zu at 0x%llx comes before segment %zu at 0x%llx: loadable segments ascend",
    "trips: the loader reserves from the first segment to the last one's end, so a segment below the first is "
    "mapped outside the reservation, over other mappings"};
// Once the segments ascend, comparing each with the one before it is enough: if every start is at
// or past the previous end, no two can overlap.
inline constexpr Rule segmentsApart{"PH16", "loadable segment %zu overlaps segment %zu",
    "trips: the loader maps each segment over the one before, after zero-filling that one's tail, so the "
    "bytes the tables and relocations of the earlier one lie in are not the ones it mapped"};
inline constexpr Rule spanFits{
    "PH18", "the loadable segments span 0x%llx bytes from 0x%llx, more than the %s user address space of 0x%llx bytes",
    "refuses: the one mmap that reserves the span of the loadable segments fails"};
// With a span of 0x5000 and p_align 0x200000, twice the alignment is larger and 0x400000 bytes are
// reserved; with a span of 0x300000 the sum is larger, 0x500000. A small module can thus fail on
// its alignment alone, although its span fits.
inline constexpr Rule alignedSpanFits{
    "PH19",
    "loadable segment %zu: p_align 0x%llx leaves no room to align the span of 0x%llx bytes in the %s user address "
    "space of 0x%llx bytes",
    "refuses: to align the image on the largest power-of-two p_align above the page, the loader reserves the span "
    "plus that alignment, or twice the alignment when it is the larger, with one mmap, which fails"};

// ---- Special segments ----

inline constexpr Rule dynamicInFile{
    "SG2", "the dynamic segment at 0x%llx (0x%llx bytes) is outside every loadable segment's file contents",
    "trips: the loader reads the dynamic section in the mapped image, faulting outside it"};
// What matters is that the two program headers disagree. A dynamic segment not marked writable may
// lie in a read-only loadable segment, because the loader then leaves its entries as they are.
inline constexpr Rule dynamicWritableWhereMapped{
    "SG3", "the dynamic segment is writable, but loadable segment %zu holding it is not",
    "trips: the loader adds the load address to a writable dynamic section's entries in place, which faults"};
// mprotect works on whole pages, so the range is judged by pages and not by bytes: 0x1f0 bytes at
// 0x3e10 end at 0x4000 and protect the page from 0x3000. Despite the constant's name, the message
// is about pages outside the image, not about write permission.
inline constexpr Rule relroWritable{
    "SG5", "the RELRO segment at 0x%llx (0x%llx bytes) reaches past the pages of the module's image",
    "refuses: the loader makes the RELRO pages read-only after relocating them, and mprotect fails on pages "
    "it did not map"};
inline constexpr Rule relroOverCode{
    "SG10", "the RELRO segment at 0x%llx (0x%llx bytes) covers pages of executable loadable segment %zu",
    "trips: the loader makes the RELRO pages read-only, and so not executable, before it calls the init "
    "functions"};
// The bytes from p_filesz up to p_memsz are the zero-initialized thread variables. With p_filesz
// 0x40 and p_memsz 0x10, the copy would run 0x30 bytes past each block.
inline constexpr Rule tlsMemoryHoldsFile{"SG7", "the TLS segment: p_memsz 0x%llx is smaller than p_filesz 0x%llx",
    "trips: every thread's block is p_memsz bytes, and p_filesz bytes are copied into it"};
// The mask trick rounds correctly for powers of two only. With p_align 0x18 the mask is 0x17, and
// rounding 0x28 up gives 0x28 again, which is no multiple of 0x18.
inline constexpr Rule tlsAlignment{"SG8", "the TLS segment: p_align 0x%llx is not a power of two",
    "trips: the loader places TLS blocks with p_align - 1 masks, so blocks overlap"};

// ---- Tables in the image ----

inline constexpr Rule tableInSegment{"TB1", "the %s at 0x%llx is outside every loadable segment",
    "trips: the loader reads the table at its address in the image, which is not mapped there"};
// The bound is p_memsz, not p_filesz, whatever the constant's name suggests. In a segment at
// 0x1000 with 0x800 bytes of memory, a table of 0x180 bytes at 0x1700 ends at 0x1880, past 0x1800.
inline constexpr Rule tableInFileContents{
    "TB2", "the %s at 0x%llx (0x%llx bytes) runs past the memory of loadable segment %zu",
    "trips: the loader reads the table on past the segment's memory, out of its bounds (within it, past the "
    "file contents, it reads zeros, and so do the rules)"};
inline constexpr Rule tableReadable{"TB3", "the %s at 0x%llx is in loadable segment %zu, which is not readable",
    "trips: the loader reads the table where the segment is mapped without read access, which faults"};

// ---- The dynamic section ----

inline constexpr Rule neededInRange{"DY1", "DT_NEEDED 0x%llx is beyond any string table",
    "trips: the loader reads every needed name from the string table, out of its bounds"};
// Entries are 16 bytes in a 64-bit file, so a section of 0x1e0 bytes has 30 places in which
// DT_NULL may stand. What follows the first DT_NULL is not read.
inline constexpr Rule dynamicEnds{"DY2", "the dynamic section of 0x%llx bytes has no DT_NULL entry ending it",
    "trips: the loader reads entries up to DT_NULL, past its segment's contents and memory"};
// DT_RELA is 7 and DT_REL is 17, so a module with REL entries for its PLT reads "DT_PLTREL is 17,
// not DT_RELA (7)".
inline constexpr Rule pltRelIsRela{"DY3", "DT_PLTREL is %llu, not DT_RELA (%d): %s relocations are RELA",
    "trips: glibc asserts on DT_PLTREL, which ends the process"};
// The expected size is that of a 64-bit RELA entry, 24 bytes: offset, info and addend of 8 each. A
// missing DT_RELAENT is a separate case, DY5, since there is no value to print.
inline constexpr Rule relaEntrySize{"DY4", "DT_RELAENT is %llu, not %zu",
    "trips: glibc asserts on DT_RELAENT where there is DT_RELA"};
inline constexpr Rule relaEntrySizeGiven{"DY5", "DT_RELA without DT_RELAENT",
    "trips: glibc reads DT_RELAENT for its assert through a null entry"};
// A 64-bit RELR entry is one 8-byte word, either an address or a bitmap.
inline constexpr Rule relrEntrySize{"DY8", "DT_RELRENT is %llu, not %zu",
    "trips: glibc asserts on DT_RELRENT where there is DT_RELR"};
inline constexpr Rule relrEntrySizeGiven{"DY9", "DT_RELR without DT_RELRENT",
    "trips: glibc reads DT_RELRENT for its assert through a null entry"};
// One rule serves several pairs, so both tags are arguments: the one present first, then the one
// missing, as in "DT_RELA without DT_RELASZ".
inline constexpr Rule tableWithSize{"DY10", "%s without %s",
    "trips: the loader reads the size of a relocation table or an init or fini array through a null entry; "
    "the rules bound every name by DT_STRSZ"};
// A size of 0x40 with 24-byte entries holds two whole ones, up to byte 48. A third starts at 48,
// still inside the table, but ends at 72, past its 64 bytes.
inline constexpr Rule sizeOfEntries{"DY11", "%s is 0x%llx, not a multiple of the %llu-byte entry",
    "trips: the loader walks relocation entries while their start is inside the table, so it reads a last "
    "one out of its bounds"};
inline constexpr Rule stringTable{"DY14", "no string table (DT_STRTAB)",
    "trips: the loader reads DT_STRTAB's value through its entry, a null pointer, as it relocates the module"};
inline constexpr Rule symbolTable{"DY15", "no symbol table (DT_SYMTAB)",
    "trips: the loader reads DT_SYMTAB's value through its entry, a null pointer, as it relocates the module"};
// Together with DY18 this makes the version tags stand or fall together. A module with none of
// them is simply unversioned and passes both.
inline constexpr Rule versymWithVersions{
    "DY17", "DT_VERSYM without DT_VERNEED or DT_VERDEF: the loader has no version to look its entries up in",
    "trips: the loader indexes its version array, which is never made, with each DT_VERSYM entry"};
inline constexpr Rule versionsWithVersym{"DY18", "%s without DT_VERSYM",
    "trips: glibc reads DT_VERSYM through a null entry as it builds the array of the module's versions"};
inline constexpr Rule pltRelGiven{"DY19", "%s without %s",
    "trips: for a DT_PLTREL the loader reads DT_JMPREL through a null entry; without one it leaves the PLT's "
    "slots as the linker wrote them, and the first call through one, from the init functions the loader "
    "calls, jumps to an unrelocated address"};
// A size of 0 slips past the neighbouring rules: the size tag is present, as DY10 asks, and 0 is a
// multiple of any entry size, as DY11 asks.
inline constexpr Rule tableNotEmpty{"DY20", "%s is 0, but %s names a table",
    "trips: the loader applies none of the table's relocations, and the init functions it calls jump "
    "through, or to, unrelocated addresses"};

// ---- Strings ----

inline constexpr Rule stringsEnd{"ST1", "the string table of 0x%llx bytes (DT_STRSZ) does not end in a NUL byte",
    "trips: every name the loader reads runs to a NUL, out of the table's bounds for the last one"};
// The offset is printed as 32 bits here, while DY1 prints 64, so a value too wide for this message
// belongs under that rule. An offset equal to DT_STRSZ is already outside: a table of 0x100 bytes
// has offsets 0 to 0xff.
inline constexpr Rule neededName{"ST2", "DT_NEEDED 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "trips: the loader reads the needed library's name out of the table's bounds"};
inline constexpr Rule nameInStrings{"ST3", "%s 0x%llx is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "trips: the loader reads the name (SONAME, run paths, filters) out of the table's bounds"};

// ---- Hash tables and symbols ----

inline constexpr Rule bloomSize{"HS1", "the GNU hash table's bloom filter has %u words, not a power of two",
    "trips: glibc asserts that the bloom filter's size is a power of two"};
// A bucket of 0 marks an empty chain and is not a start below the first hashed symbol. With the
// first hashed symbol at 5, a bucket of 3 would index the chains at -2.
inline constexpr Rule bucketStart{"HS3", "GNU hash bucket %u starts at symbol %u, below the first hashed symbol %u",
    "trips: a lookup indexes the chains with the bucket less the first hashed symbol, before the chains"};
// The table stores no chain length. The lowest bit of a chain word marks the last one, so without
// a bound a chain lacking that bit would be followed into whatever comes next.
inline constexpr Rule chainEnds{
    "HS4", "the GNU hash chain from bucket symbol %u runs past the loadable segment holding the table",
    "trips: a lookup walks a chain until its end bit, out of the table's bounds"};
// The first argument says whether a bucket or a chain entry holds the index. Of 10 symbols the
// valid indexes are 0 to 9, and 0 ends a chain.
inline constexpr Rule sysvIndexes{"HS5", "SysV hash %s %llu names symbol %u of the %u the table holds",
    "trips: a lookup follows buckets and chains to symbol indexes, out of the tables' bounds"};
// The symbol table has no size of its own in the dynamic section, so the count comes from the hash
// table and needs a limit. At 24 bytes a symbol, a file of 2400 bytes cannot hold more than 100.
inline constexpr Rule symbolCount{"HS7", "the hash table counts %llu symbols, more than the file can hold",
    "trips: a lookup reads every symbol it reaches, past the file's contents"};
inline constexpr Rule symbolName{
    "SY1", "symbol %llu: st_name 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "trips: a lookup compares the symbol's name, read out of the table's bounds"};
// Visibility counts as well as binding: a global symbol (binding 1) with hidden visibility (2) is
// resolved within the module too. Entry 0 of any symbol table is undefined and local by the ELF
// standard, so applying this to it would refuse every module.
inline constexpr Rule undefinedNotLocal{
    "SY2", "symbol %llu is undefined, yet binds locally (binding %u, visibility %u)",
    "trips: the loader binds a local or hidden symbol to the module itself, so an undefined one resolves to "
    "the module's first byte, which the init functions the loader calls jump to or read through"};
// An indirect function's symbol value is the address of its resolver, not of the function itself.
// The last argument is a phrase that completes the sentence with what is wrong about the address,
// as in RE10, IF1 and IF5.
inline constexpr Rule resolverInCode{"SY3", "symbol %llu: the indirect function's resolver at 0x%llx is %s",
    "trips: the loader calls an indirect function's resolver when it binds the symbol"};

// ---- Versions ----

inline constexpr Rule versionInRange{
    "VE1", "symbol %llu has version %u, but the highest version defined or needed is %llu",
    "trips: the loader indexes its version array with each entry unchecked, out of its bounds"};
inline constexpr Rule versionTableInFile{"VE2", "the %s at 0x%llx is outside every loadable segment's file contents",
    "refuses or trips: the loader walks the version records in the mapped image, where zeros are records of "
    "an unsupported version and outside it nothing is mapped"};
// Each vn_next is a byte distance from its own record, not from the table's start, so the offset
// printed is the running sum: steps of 0x20 and 0x30 put the third record at 0x50.
inline constexpr Rule needInTable{
    "VE3", "version need %llu at offset 0x%llx of DT_VERNEED lies past the table's segment",
    "trips: the loader follows vn_next until it is 0, out of the segment"};
// The only defined version is 1. Zero-filled memory read as a record shows up here as version 0.
inline constexpr Rule needVersion{"VE4", "version need %llu: vn_version is %u, not %d",
    "refuses: \"unsupported version of Verneed record\""};
inline constexpr Rule needFileName{
    "VE5", "version need %llu: vn_file 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "trips: the loader compares the file name, read out of the table's bounds, with every loaded module's"};
// The precision caps the name at 64 bytes, because its length is set by the file and not by the
// rules.
inline constexpr Rule needFromNeeded{"VE6", "version need %llu names %.64s, which is not among DT_NEEDED",
    "trips: glibc asserts that every file a version is needed from is loaded"};
// The walk has to be checked the way the loader makes it. With vn_cnt 1 and a nonzero vna_next, a
// check that stopped at the count would miss the second entry, which the loader reads.
inline constexpr Rule needEntryInTable{"VE7", "version need %llu: its entry %u lies past the table's segment",
    "trips: the loader follows vna_next until it is 0, whatever vn_cnt says, out of the segment"};
inline constexpr Rule needEntryName{
    "VE8", "version need %llu, entry %u: vna_name 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "trips: the loader compares the version's name, read out of the table's bounds"};
inline constexpr Rule definitionInTable{
    "VE9", "version definition %llu at offset 0x%llx of DT_VERDEF lies past the table's segment",
    "trips: the loader follows vd_next until it is 0, out of the segment"};
inline constexpr Rule definitionVersion{"VE10", "version definition %llu: vd_version is %u, not %d",
    "refuses: \"unsupported version of Verdef record\", when a module needs one of its versions"};
// The base definition names the module itself rather than a version, which is why it is the
// exception.
inline constexpr Rule definitionNameInTable{"VE11", "version definition %llu: its name lies past the table's segment",
    "trips: the loader reads the name of every definition but the base one, whatever vd_cnt says, out of the "
    "segment"};
inline constexpr Rule definitionName{
    "VE12", "version definition %llu: vda_name 0x%x is outside the string table of 0x%llx bytes (DT_STRSZ)",
    "trips: the loader compares the version's name, read out of the table's bounds"};

// ---- Relocations ----

inline constexpr Rule relativeCounted{
    "RE1", "relocation %llu of DT_RELA has type %u, but DT_RELACOUNT %llu counts it as relative",
    "trips: the x86-64 loader asserts that each of the first DT_RELACOUNT entries is relative"};
inline constexpr Rule typeHandled{"RE3", "relocation %llu of %s has type %u, which the %s loader does not handle",
    "refuses: \"unexpected reloc type\""};
// Protection is per page, so the limit is the end of the last writable page, not the segment's
// last byte. A copy of 0x10 bytes to 0x4ff8 ends at 0x5008 and fails if the writable pages stop at
// 0x5000.
inline constexpr Rule copyWritable{
    "RE4", "relocation %llu of %s copies 0x%llx bytes to 0x%llx, past the writable pages of its segment",
    "trips: the loader copies the symbol's st_size bytes there, which faults past writable memory"};
// The index is the upper half of the 64-bit r_info and the type the lower: 0x500000006 is symbol
// 5, type 6. A table of 5 symbols ends at index 4, so that entry is refused.
inline constexpr Rule symbolInTable{"RE6", "relocation %llu of %s names symbol %llu of a symbol table of %llu",
    "trips: the loader reads the symbol and its version by index, out of the tables' bounds"};
inline constexpr Rule offsetWritable{"RE8", "relocation %llu of %s writes to 0x%llx, outside every writable segment",
    "trips: the loader writes the word, which faults outside writable memory"};
inline constexpr Rule resolverCalled{"RE10", "relocation %llu of %s calls the resolver at 0x%llx, %s",
    "trips: the loader calls the resolver at the addend as it relocates"};
// An even entry is an address and an odd one a bitmap, so the lowest bit decides. The first entry
// must therefore be even.
inline constexpr Rule relrBase{"RE11", "DT_RELR entry %llu is a bitmap before any address",
    "trips: the loader applies a bitmap from the address before it, a null pointer for the first"};
// The address printed may be derived from a bitmap rather than be the entry's value. After the
// address 0x3000, a bitmap of 0x5 has its marker bit and bit 2 set; bit 1 stands for 0x3008 and
// bit 2 for 0x3010, so it names 0x3010. A bitmap covers 63 words, and the next one continues at
// 0x3200.
inline constexpr Rule relrWritable{"RE12", "DT_RELR entry %llu relocates 0x%llx, outside every writable segment",
    "trips: the loader writes every word the entries name, which faults outside writable memory"};

// ---- Init and fini ----

inline constexpr Rule initInCode{"IF1", "%s 0x%llx is %s",
    "trips: the loader calls DT_INIT as the module loads and DT_FINI as it goes"};
inline constexpr Rule initAtFunctionStart{"IF2", "%s 0x%llx lies %s",
    "trips: the loader calls the address, which the file's own section headers place in data, between "
    "sections, or inside the one function of .init or .fini"};
// A slot holds a link-time address until a relocation adds the load address. Slots are 8 bytes, so
// entry 2 of an array at 0x3de0 lies at 0x3df0; left alone with 0x1130 in it, the loader would
// call 0x1130 itself and not the function in the image.
inline constexpr Rule arraySlotRelocated{"IF4", "%s entry %llu at 0x%llx is not relocated, so it would call 0x%llx",
    "trips: the loader calls each slot of the init and fini arrays as it holds it after relocation"};
// The target to judge is the one the slot's relocation produces, since the bytes in the file may
// differ from it. This applies only to slots that IF4 lets through.
inline constexpr Rule arraySlotInCode{"IF5", "%s entry %llu at 0x%llx calls 0x%llx, %s",
    "trips: the loader calls each slot of the init and fini arrays"};

}  // namespace rules
}  // namespace elfrules
}  // namespace qapi

/// \file
/// The foundation library: statuses, dynamic libraries, paths, directories,
/// string lists, versions and reference-counted objects, as flat functions.
///
/// Every function that can fail returns a qStatus; StatusOk (1) is success.
/// A failing call keeps, for the calling thread, its status and the reason in
/// words (qError_Status, qError_Reason) until the next call on that thread of
/// a function that returns a status. Functions without a status (names,
/// counts, texts, AddRef) leave the kept failure alone, so a caller can name
/// a status before it reads the reason. No function throws.
/// Buffers are owned by the caller; a result that does not fit fails with
/// StatusBufferTooSmall and never leaves a cut text behind as success.
#pragma once

#include <qApi/qApiExport.h>

#include <cstddef>
#include <cstdint>

/// The result of every foundation call that can fail.
using qStatus = std::int32_t;

/// Statuses; qStatus_Name names each.
///@{
inline constexpr qStatus StatusOk = 1;
inline constexpr qStatus StatusError = 0;
inline constexpr qStatus StatusNotFound = -999;
inline constexpr qStatus StatusVersion = -989;
inline constexpr qStatus StatusIncomplete = -992;
inline constexpr qStatus StatusOutOfMemory = -994;
inline constexpr qStatus StatusBufferTooSmall = -995;
inline constexpr qStatus StatusInvalidArgument = -996;
///@}
/// A module file that others than root or this process's user could have
/// written, so its code is not trusted.
inline constexpr qStatus StatusUntrusted = -998;
/// A module file that a crash journal holds in quarantine: it ended the
/// process while loading too often to be opened again.
inline constexpr qStatus StatusQuarantined = -997;
/// A module file refused for its signature: none, one that cannot be read,
/// one by an unknown key, bytes changed after signing, a signature that
/// does not verify, a revoked digest, or a file too large to check (see
/// qDynamicLib_SetSignaturePolicy).
inline constexpr qStatus StatusUnsigned = -993;

/// Signature policies of qDynamicLib_SetSignaturePolicy.
///@{
inline constexpr int SignatureOff = 0;      ///< signatures are not looked at (the default)
inline constexpr int SignatureWarn = 1;     ///< a file unsigned or by an unknown key loads, with a warning
inline constexpr int SignatureRequire = 2;  ///< a file without a valid signature is refused
///@}

/// Item types of a qArrayList.
enum qItemType : std::int32_t { qItemType_String = 1 };

/// The process-wide allocator that foundation constructors take.
struct qAllocator {
    void* (*allocate)(qAllocator* self, std::size_t size);  ///< null when out of memory
    void (*release)(qAllocator* self, void* memory);        ///< frees what allocate gave
};

extern "C" {

// ---- Statuses and failure reasons ----

/// The status's name ("StatusOk", "StatusNotFound", ...). An unknown status is
/// named by its number ("Status(-5)"). The text stays valid for the process.
QAPI_EXPORT const char* qStatus_Name(qStatus status);

/// The reason of the calling thread's last failed foundation call, in words
/// (the dynamic linker's text, the system's errno text, "buffer too small for
/// N bytes"), or "" when the last call succeeded. Valid until the thread's
/// next call of a function that returns a status.
QAPI_EXPORT const char* qError_Reason(void);
/// The status that the calling thread's last failed call returned, or
/// StatusOk when the last call succeeded.
QAPI_EXPORT qStatus qError_Status(void);

// ---- The application allocator ----

/// The application allocator.
QAPI_EXPORT qAllocator* qAllocator_Application(void);

// ---- Objects ----
// Every object a foundation constructor returns is reference counted.

/// Adds one reference to `object` (null: nothing). Thread-safe.
QAPI_EXPORT void xqObject_AddRef(void* object);
/// Drops one reference and destroys the object at the last. `dispose` 1: the
/// owner releases it for good (a string list frees its strings); 0: an
/// explicit reset (this library's lists own copies of their strings and free
/// them either way, so nothing leaks). The caller drops the object whatever
/// the status: a dynamic library whose dlclose fails gives StatusError with
/// the linker's reason, and its handle is released all the same. Null or a
/// pointer that is no foundation object: StatusInvalidArgument.
QAPI_EXPORT qStatus xqObject_DestroyImpl(void* object, int dispose);

// ---- Dynamic libraries ----

/// Opens the shared library at `path` (RTLD_NOW | RTLD_LOCAL) into `*library`.
/// A path that is not a regular file (after following links), or a file that
/// is not a loadable ELF shared object for this host (class, byte order,
/// machine, program headers and every segment within the file), is refused
/// with StatusNotFound before the dynamic linker sees it, so none of its code
/// runs. A linker failure (a missing dependency, an unresolved symbol) is
/// StatusNotFound with the linker's text. `path` is a file path: a name
/// without a slash is the file in the working directory, never a search of the
/// linker's path. `*library` is null after any failure. First of all, while
/// the trust check is on, a file that others could have written is refused
/// with StatusUntrusted (see qDynamicLib_CheckTrust), and so is one that
/// needs a library others could have written, or that the dynamic linker
/// would look for where others could put one (see
/// qDynamicLib_CheckDependencies). Last, before dlopen,
/// the signature policy is applied (see qDynamicLib_SetSignaturePolicy): to
/// each library the load would map outside the system's own library
/// directories (the default ones and the files of /etc/ld.so.cache), also
/// while the trust check is off, and then to the module.
/// A path under which another file is open already (one replaced by a
/// rename while a library opened from it is still open) opens the new file:
/// it goes to the dynamic linker by its descriptor (/proc/self/fd), since
/// the linker would hand back what it loaded under that name before.
QAPI_EXPORT qStatus qDynamicLib_Construct(void** library, const char* path, qAllocator* allocator);
/// Puts the module file at `path` through every check qDynamicLib_Construct
/// makes before dlopen, in the same order and under the process's settings
/// (the trust check, the signature policy and key directory), and opens
/// nothing: StatusOk when qDynamicLib_Construct would go on to open it, or
/// the refusal it would give, with the same reason. Under SignatureWarn the
/// warning is kept for qDynamicLib_Warning as by qDynamicLib_Construct.
QAPI_EXPORT qStatus qDynamicLib_Check(const char* path);
/// Reads the description of the ELF note named `owner`, of type `type`, from
/// the PT_NOTE segments of the module file at `path`, without opening it
/// with the dynamic linker: none of the file's code runs. The file must pass
/// the structure check (the trust check and the signature policy are not
/// applied: nothing is run). The file that this thread's last check passed
/// (of qDynamicLib_Construct, qDynamicLib_Check or this call), when it is
/// still the same file (path, device, inode, size, modification and
/// status-change time), is not read again. The description's size is
/// written to `*size` (when `size` is not null) and its bytes to `buffer`
/// when they fit in `capacity`; StatusBufferTooSmall otherwise.
/// StatusNotFound when the module has no such note; StatusError, with the
/// reason, when the file is no module for this machine or fails the
/// structure check, when a note does not lie whole in its segment, and when
/// it has two such notes.
QAPI_EXPORT qStatus qDynamicLib_ReadNote(const char* path, const char* owner, std::uint32_t type, void* buffer,
                                         std::size_t capacity, std::size_t* size);
/// Judges the module file at `path` as qDynamicLib_Construct does before it
/// opens anything, whether or not the check is on, and opens nothing itself.
///
/// StatusUntrusted, with a reason that names the path and the rule, when the
/// file (after following links) is writable by group or others or is owned by
/// someone other than root or the effective user, or when a directory in which
/// its path is looked up (the one that holds the file, each link's own
/// directory, and every directory above them) is owned by someone else or is
/// writable by group or others without the sticky bit. StatusNotFound, with
/// the system's words, when the way cannot be looked at: a missing file, one
/// that is no regular file, a loop of links. StatusOk otherwise.
///
/// One refusal names every part of the way that breaks a rule (users and
/// groups by name, with the number), and ends with the fix ("Fix: chmod go-w
/// ..."). Each directory is opened from the one before without following
/// links; a link is read and followed by the check itself, and one that lies
/// in a sticky directory others may write to counts only when root or the
/// effective user owns it.
///
/// The file and the directory that holds it are looked at on every call. The
/// directories above it are walked once and remembered for the process when
/// the path is absolute: by the holding directory's path, device and inode,
/// the identity checked on every call. A later change to the directories
/// above (by root or the effective user, the only ones who can make one) is
/// not seen until the process starts again. Relative paths, and files whose
/// own name is a link, are walked in full on every call.
QAPI_EXPORT qStatus qDynamicLib_CheckTrust(const char* path);
/// The trust check of what else opening the module at `path` would map, as
/// qDynamicLib_Construct applies it after the module's own: every library the
/// module needs, directly or through others, that the process has not mapped
/// yet (by a name the dynamic linker matches: the path it opened one by, or
/// its DT_SONAME), and every filtee DT_AUXILIARY or DT_FILTER names, found
/// as the dynamic linker would (a DT_NEEDED with a
/// slash; DT_RPATH of the module and of what loads it; LD_LIBRARY_PATH as the
/// process started, unless in secure mode; DT_RUNPATH; $ORIGIN, $LIB,
/// $PLATFORM; /etc/ld.so.cache; the default directories). Each file it would
/// take, each directory it looks in, and every directory the run paths name
/// must pass, and so must each capability subdirectory (glibc-hwcaps/...,
/// tls, the platform's) that is there under one: none writable by others,
/// not even with the sticky bit, since the search takes the first file of the
/// name that it finds. A library mapped
/// already is not looked at and costs no system call.
///
/// StatusOk when all pass; StatusUntrusted with a reason naming the library,
/// the route (which run path, which variable) and the rule; a library that
/// fails the structure check is refused with that check's status. StatusNotFound
/// when `path` itself is no module the structure check passes. Opens nothing
/// with the dynamic linker. On a refusal, the DT_NEEDED name of the library
/// refused (as the object needing it names it) is written to `refusedNeed`
/// when it fits in `refusedNeedSize` bytes; the buffer is left empty
/// otherwise, and when nothing is refused. `refusedNeed` may be null with size 0.
QAPI_EXPORT qStatus qDynamicLib_CheckDependencies(const char* path, char* refusedNeed, size_t refusedNeedSize);
/// Turns the trust check of qDynamicLib_Construct off (`on` 0) or on again
/// (any other value) for the whole process; it is on from the start. For
/// development trees that other users may write to and for file systems
/// without owners (FAT on a memory card), where every file looks writable by
/// all. Thread-safe; it changes no kept failure.
QAPI_EXPORT void qDynamicLib_SetTrustCheck(int on);
/// 1 while the trust check is on, 0 while it is off.
QAPI_EXPORT int qDynamicLib_TrustCheckIsOn(void);
/// Sets how qDynamicLib_Construct treats a module file's signature, for the
/// whole process: SignatureOff (the default) does not look at it;
/// SignatureRequire refuses a file without a valid signature with
/// StatusUnsigned and a reason that names the file and what failed: no
/// signature; a signature block that cannot be read, and why; a key not in
/// the key directory, by its id; a digest that does not match, since the
/// bytes changed after signing; a signature that does not verify; a digest
/// the key directory lists as revoked; a file of more than 256 MiB, which is
/// not hashed. SignatureWarn opens a file without a signature, or signed by
/// a key not in the key directory, all the same and keeps the reason as the
/// thread's warning (qDynamicLib_Warning); every other failure is refused
/// as under SignatureRequire. Checking signatures needs OpenSSL's libcrypto,
/// which is loaded by this call (policy off: never), found where the dynamic
/// linker would find it for this library and judged as a module's
/// dependency is (the trust check of each directory the search looks in and
/// of the file, whether or not the trust check is on for modules; the
/// structure check), then opened by the path that passed: when it cannot be
/// loaded or is refused, the call fails with StatusNotFound naming why, the
/// policy is set all the same, and every file fails the check, under either
/// policy. Any other value is StatusInvalidArgument and changes nothing.
/// Thread-safe. The keys are read anew at the next check.
QAPI_EXPORT qStatus qDynamicLib_SetSignaturePolicy(int policy);
/// Sets the key directory for the process; null restores the build's default
/// (`<sysconfdir>/orvplugin/keys`), "" is StatusInvalidArgument. Each file in
/// it (hidden ones aside) that holds an Ed25519 public key in PEM form
/// (`openssl pkey -pubout`) is a key, named by its file name and identified
/// by the SHA-256 of the raw key. A key file counts only when it passes the
/// trust check of plugin files (qDynamicLib_CheckTrust: the file, the key
/// directory and every directory above), whether or not that check is on for
/// plugins. A directory with more than 256 such files counts no key at all.
/// The file `revoked` there, held to the same trust check, lists the SHA-256
/// digests (the signed one of a file; `orvplugin-sign --digest` prints it),
/// one in hexadecimal a line with `#` comments, of files refused even though
/// their signature verifies; while it is there but does not count (not
/// trusted, a line that is no digest, more than 1 MiB), no signature is
/// taken. The directory is read at the first signature check after this
/// call or qDynamicLib_SetSignaturePolicy, and kept until either is called
/// again; a file that is not a key, or does not count, is named in the
/// reason of a refusal for an unknown key. Thread-safe.
QAPI_EXPORT qStatus qDynamicLib_SetKeyDirectory(const char* path);
/// The signature policy qDynamicLib_SetSignaturePolicy last set (SignatureOff
/// until then).
QAPI_EXPORT int qDynamicLib_SignaturePolicy(void);
/// The key directory the signature check reads: the one
/// qDynamicLib_SetKeyDirectory last set, or the built-in one. StatusOk, or
/// StatusBufferTooSmall when it does not fit in `capacity` bytes with its
/// NUL.
QAPI_EXPORT qStatus qDynamicLib_KeyDirectory(char* buffer, std::size_t capacity);
/// Keeps the files whose signature verified in the cache file at `path`, so
/// that a later check, in this process or another, takes an unchanged file
/// again without hashing or verifying it: same device, inode, size,
/// modification and status-change time, in the same boot and on the same
/// mount of its file system, its key still in the key directory and its
/// digest not revoked. A changed file, one on a file system mounted again,
/// and one that qDynamicLib_Construct opens with the trust check off are
/// always checked in full. The cache is read here, through the file the
/// trust check opened, and written after each full check that passes;
/// entries of an earlier boot, or of the older format, which named no boot
/// and no mount, are dropped. Since whoever can write it, or put it in
/// place first, decides what passes, its directory must pass the trust
/// check of a directory the dynamic linker searches (only root or the
/// effective user can add to it) and the file that of plugin files
/// (qDynamicLib_CheckTrust), as a key does: otherwise StatusUntrusted,
/// naming why, and no cache is used; a file that is no cache is
/// StatusUntrusted too. A missing file is created at the first entry, never
/// through a link or over a file that appeared meanwhile. StatusNotFound,
/// and no cache, where the system gives no boot id or no unique id of a
/// mount (Linux before 6.8). Null (the default): no cache. "" is
/// StatusInvalidArgument. Thread-safe.
QAPI_EXPORT qStatus qDynamicLib_SetSignatureCache(const char* path);
/// Checks the signature of the file at `path` as qDynamicLib_Construct does
/// under SignatureRequire, whatever the policy, in full (never from the
/// cache), and opens nothing. StatusOk with the signing key's name (its file
/// name) in `signer` (which may be null with `capacity` 0); StatusUnsigned
/// with the reason otherwise.
QAPI_EXPORT qStatus qDynamicLib_CheckSignature(const char* path, char* signer, std::size_t capacity);
/// The warning of the calling thread's last qDynamicLib_Construct: under
/// SignatureWarn, why the file it opened has no valid signature; "" when
/// there was none. Valid until the thread's next qDynamicLib_Construct.
QAPI_EXPORT const char* qDynamicLib_Warning(void);
/// Called by qDynamicLib_Construct on the thread that set it, once the
/// file has passed every check, just before the dynamic linker opens it (and
/// runs its static constructors): a crash journal tells the library's own
/// checks from the module's code by it.
typedef void (*qDynamicLib_OpenHook)(void* context);
/// Sets the calling thread's hook (null removes it); `context` is passed on.
QAPI_EXPORT void qDynamicLib_SetOpenHook(qDynamicLib_OpenHook hook, void* context);
/// Finds the exported symbol `name`; StatusNotFound when it is not exported
/// (the reason names the symbol). `*function` is null after any failure.
QAPI_EXPORT qStatus qDynamicLib_FindFunction(void* library, const char* name, void** function);
/// Sets `*same` to 1 when both addresses lie in one loaded module (the
/// executable or one shared object), 0 otherwise; an address in no module is
/// in none.
QAPI_EXPORT qStatus qAddress_SameModule(const void* first, const void* second, int* same);

// ---- Paths ----
// Extension, base name and strip look at the last path component only: the
// text after the last '/' ("plugins.d/RuxAppA" has no extension, "dir/" has
// the base name ""). A trailing dot is an empty extension ("RuxAppTool."
// gives ""), so strip + "." + extension always gives the path back.

/// The text after the last component's last dot; StatusNotFound (and "" in
/// the buffer) when the component has no dot.
QAPI_EXPORT qStatus qPath_Extension(const char* path, char* buffer, std::size_t capacity);
/// The last component, after the last '/'.
QAPI_EXPORT qStatus qPath_BaseName(const char* path, char* buffer, std::size_t capacity);
/// `path` less its last component's last dot and extension (unchanged when
/// there is none); `buffer` may be `path` itself.
QAPI_EXPORT qStatus qPath_StripExtension(const char* path, char* buffer, std::size_t capacity);
/// `directory`, one '/', and `name` (its leading slashes dropped). An empty
/// directory gives `name` alone.
QAPI_EXPORT qStatus qPath_Combine(const char* directory, const char* name, char* buffer,
                                  std::size_t capacity);

// ---- Directories ----

/// The plugin directory: the built-in default, or what qDirectory_SetPlugin set.
QAPI_EXPORT qStatus qDirectory_Plugin(char* buffer, std::size_t capacity);
/// Replaces the plugin directory for the process; null restores the default,
/// "" is refused with StatusInvalidArgument.
QAPI_EXPORT qStatus qDirectory_SetPlugin(const char* directory);
/// Appends the names of the entries of `directory` (without "." and "..") to
/// the string list `list`, in byte-wise sorted order (strcmp's). A missing
/// directory or a file is StatusNotFound, any other failure (no permission,
/// a read error) StatusError, both with the system's words; the list is then
/// unchanged.
QAPI_EXPORT qStatus qDirectory_ListFiles(const char* directory, void* list);

// ---- Files ----

/// Asks the kernel to start reading the whole file at `path` into the page
/// cache and returns without waiting, so that a later open and read of it
/// find its pages there. Only a hint: nothing about the file changes.
/// `*bytes` (when not null) is the size of what was asked for: 0 when the
/// file is empty, when the kernel says it is whole in the page cache already
/// (Linux 6.5 on), and after any failure; so that a caller can bound how much
/// it asks for ahead, and tell a warm start from a cold one. Opened
/// is only what qDynamicLib_Construct could let through before opening: a
/// regular file, the path itself (a link is not followed; StatusNotFound),
/// and, while the trust check is on, one that only root or the effective
/// user could have written (StatusUntrusted otherwise). A missing file is
/// StatusNotFound, any other failure StatusError, with the system's words.
QAPI_EXPORT qStatus qFile_ReadAhead(const char* path, std::uint64_t* bytes);

// ---- Lists of strings ----

/// An empty list with room for `capacity` items. Only qItemType_String is
/// supported; any other type is StatusInvalidArgument.
QAPI_EXPORT qStatus qArrayList_Construct(void** list, qItemType itemType, std::size_t capacity,
                                         qAllocator* allocator);
/// Appends a copy of `text`.
QAPI_EXPORT qStatus qArrayList_AddString(void* list, const char* text);
/// 0 for null or a handle that is no list.
QAPI_EXPORT std::size_t qArrayList_Count(const void* list);
/// The text of item `index`, or null when the index is out of range.
QAPI_EXPORT const char* qArrayList_StringAt(const void* list, std::size_t index);

// ---- Texts and versions ----

/// Non-zero when both texts are equal (two nulls are equal).
QAPI_EXPORT int qStrEquals(const char* first, const char* second);
/// Parses one to four dot-separated decimal components, each 0 to 255, into a
/// packed version (first component in the most significant byte; missing
/// trailing components are 0). Anything else fails with StatusVersion and
/// leaves `*version` unchanged: an empty text or null, letters, signs, spaces,
/// an empty component, a component above 255 (however many digits), more than
/// four components.
QAPI_EXPORT qStatus qVersion_Parse(std::uint32_t* version, const char* text);
/// Writes the four components of `version` as "a.b.c.d".
QAPI_EXPORT qStatus qVersion_Format(std::uint32_t version, char* buffer, std::size_t capacity);

}  // extern "C"

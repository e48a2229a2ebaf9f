// The platform layer on 32-bit Windows: the process command line, the process heap, files
// through CreateFileA and friends, and a message box for the failure report.
#include "platform/platform.h"

#include <windows.h>

#include <cstring>

namespace platform {
namespace {

HANDLE handle_of(File file) { return reinterpret_cast<HANDLE>(file.handle); }

Error last_error_from(DWORD e) { return e ? e : 31; } // a failure must never read as success

Error last_error() { return last_error_from(GetLastError()); }

Error open_as(const char* path, DWORD access, DWORD disposition, File& out) {
    const HANDLE h = CreateFileA(path, access, FILE_SHARE_READ, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    out.handle = reinterpret_cast<std::intptr_t>(h);
    return ok;
}

// Writes `value` in `digits` uppercase hexadecimal digits; returns the position after them.
char* put_hex(char* p, std::uint64_t value, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *p++ = "0123456789ABCDEF"[(value >> shift) & 15];
    return p;
}

Identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow,
            (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow,
            (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) | info.ftLastWriteTime.dwLowDateTime};
}

bool same_identity(const Identity& a, const Identity& b) {
    return a.volume == b.volume && a.file == b.file && a.size == b.size && a.time == b.time;
}

// Whether the name `path` stands, itself and not through a link, for the file `read`
// identifies, unchanged: sharing_violation when it is another (or gone).
Error still_the_file(const char* path, const Identity& read) {
    const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND ? sharing_violation : last_error();
    BY_HANDLE_FILE_INFORMATION info;
    const Error e = !GetFileInformationByHandle(h, &info)        ? last_error()
                    : same_identity(identity_of(info), read) ? ok
                                                             : sharing_violation;
    CloseHandle(h);
    return e;
}

// The file ~xNNNN<ending> (NNNN: four hexadecimal digits of `number`) beside `path`.
void sibling(const char* path, std::uint32_t number, const char* ending, char (&out)[4096]) {
    lstrcpyA(out, path);
    char* p = out + lstrlenA(out);
    while (p > out && p[-1] != '\\' && p[-1] != '/') --p;
    *p++ = '~';
    *p++ = 'x';
    p = put_hex(p, number & 0xFFFF, 4);
    lstrcpyA(p, ending);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Looks beside the full path `full` for a file of this tool's naming, ~xNNNN<ending> (four
// hexadecimal digits), from `search` on (INVALID_HANDLE_VALUE: the first). Puts its full
// path in `out`; false when there is none (more).
bool next_own(const char* full, const char* ending, HANDLE& search, char (&out)[4096]) {
    sibling(full, 0, ending, out);
    char* name = out + lstrlenA(out) - 10; // ~xNNNN.ext
    WIN32_FIND_DATAA found;
    for (;;) {
        if (search == INVALID_HANDLE_VALUE) {
            lstrcpyA(name + 2, "????");
            lstrcpyA(name + 6, ending);
            search = FindFirstFileA(out, &found);
            if (search == INVALID_HANDLE_VALUE) return false;
        } else if (!FindNextFileA(search, &found)) {
            FindClose(search);
            search = INVALID_HANDLE_VALUE;
            return false;
        }
        const char* n = found.cFileName;
        if (lstrlenA(n) == 10 && is_hex(n[2]) && is_hex(n[3]) && is_hex(n[4]) && is_hex(n[5]) &&
            !(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
            lstrcpyA(name, n);
            return true;
        }
    }
}

// The first file of this tool's naming with `ending` beside `full`, into `out`.
bool find_own(const char* full, const char* ending, char (&out)[4096]) {
    HANDLE search = INVALID_HANDLE_VALUE;
    const bool found = next_own(full, ending, search, out);
    if (search != INVALID_HANDLE_VALUE) FindClose(search);
    return found;
}

// After a failed ReplaceFileA: whatever step it failed at, the document's name must hold
// the old document or the new one. Where the name is empty (the old file was moved to the
// backup name, the new one not moved in), the old file is moved back; should that fail,
// the new one is moved in. Returns true when the new document ended up in place.
bool put_back(const char* document, const char* temp, const char* backup) {
    bool new_in_place = false;
    if (GetFileAttributesA(document) == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) {
        if (!MoveFileExA(backup, document, MOVEFILE_WRITE_THROUGH))
            new_in_place = MoveFileExA(temp, document, MOVEFILE_WRITE_THROUGH) != 0;
    }
    if (GetFileAttributesA(document) != INVALID_FILE_ATTRIBUTES) DeleteFileA(backup);
    return new_in_place;
}

#ifdef EXTERN_SET_TEST_REPLACE_OUTCOMES
// Test builds only: ReplaceFileA with one of its documented failures, chosen by the
// environment variable EXTERN_SET_REPLACE_OUTCOME, in the state the documentation gives
// for a call with a backup name. 1175: the old file could not be deleted, both files keep
// their names. 1176: the new file could not be renamed, both keep their names. 1177: the
// new file could not be moved, the old one has the backup name. 5: access denied (the right
// to delete the document is refused), nothing moved. Anything else: the real call.
BOOL replace_file(const char* document, const char* temp, const char* backup) {
    char outcome[16] = {};
    GetEnvironmentVariableA("EXTERN_SET_REPLACE_OUTCOME", outcome, sizeof outcome);
    const DWORD error = lstrcmpA(outcome, "1175") == 0 ? 1175
                        : lstrcmpA(outcome, "1176") == 0 ? 1176
                        : lstrcmpA(outcome, "1177") == 0 ? 1177
                        : lstrcmpA(outcome, "5") == 0    ? 5
                                                          : 0;
    if (!error) return ReplaceFileA(document, temp, backup, 0, nullptr, nullptr);
    if (error == 1177) MoveFileExA(document, backup, 0);
    SetLastError(error);
    return FALSE;
}

// Test builds only: another program puts swap.xml in the document's place (moving the
// document to old.xml first, as Wine refuses a rename over a file that is open) right
// before the step EXTERN_SET_SWAP_BEFORE names ("open_target": the open for writing;
// "replace": the check ahead of the replace).
void swap_before(const char* step) {
    char wanted[32] = {};
    GetEnvironmentVariableA("EXTERN_SET_SWAP_BEFORE", wanted, sizeof wanted);
    if (lstrcmpA(wanted, step) == 0 && MoveFileExA("extern.xml", "old.xml", 0)) MoveFileExA("swap.xml", "extern.xml", 0);
}
#else
BOOL replace_file(const char* document, const char* temp, const char* backup) {
    return ReplaceFileA(document, temp, backup, 0, nullptr, nullptr);
}

void swap_before(const char*) {}
#endif

// Whether the process's window station is one a user can see. When that cannot be told,
// the box is shown, as it always was.
bool station_visible() {
    const HWINSTA station = GetProcessWindowStation();
    USEROBJECTFLAGS flags{};
    DWORD needed = 0;
    if (!station || !GetUserObjectInformationA(station, UOI_FLAGS, &flags, sizeof flags, &needed)) return true;
    return (flags.dwFlags & WSF_VISIBLE) != 0;
}

} // namespace

void start(System& sys, int argc, char** argv) {
    // No system dialog for a missing drive or a failed device: failures come back as numbers.
    // Added to the mode the caller handed down (SetErrorMode returns it; GetErrorMode is
    // younger than Windows XP).
    const UINT inherited = SetErrorMode(0);
    SetErrorMode(inherited | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    sys.argc = argc;
    sys.argv = argv;
    sys.heap = GetProcessHeap();
}

char* command_line(System& sys) {
    if (!sys.line) sys.line = GetCommandLineA();
    return sys.line;
}

void fail(System&, const char* message, const char*, std::uint32_t number) {
    // A modal box on a window station no user can see (a service, a task run whether the
    // user is logged on or not) would never be answered: the caller would wait forever.
    if (station_visible()) MessageBoxA(nullptr, message, "Error", 0);
    ExitProcess(number);
}

void sleep_ms(System&, unsigned ms) { Sleep(ms); }

void* heap_get(System& sys, std::size_t size) { return HeapAlloc(sys.heap, 0, size); }

bool heap_release(System& sys, void* block) { return HeapFree(sys.heap, 0, block) != 0; }

bool text_equal(System&, const char* a, const char* b) { return a && b && lstrcmpA(a, b) == 0; }

std::size_t text_length(System&, const char* text) { return static_cast<std::size_t>(lstrlenA(text)); }

void text_copy(System&, char* to, const char* text) { lstrcpyA(to, text); }

Error open_read(System& sys, const char* path, File& out) {
    // ReplaceFileA holds the file it has just put in place for a moment after the move (under
    // Wine with write access): a sharing violation is tried again for about a tenth of a
    // second before it counts as another program holding the document.
    Error e = ok;
    for (int attempt = 0; attempt < 20; ++attempt) {
        e = open_as(path, GENERIC_READ, OPEN_EXISTING, out);
        if (e != sharing_violation) break;
        sleep_ms(sys, 5);
    }
    return e;
}

Error read(System&, File file, void* buffer, std::size_t capacity, std::size_t& got) {
    DWORD done = 0;
    if (!ReadFile(handle_of(file), buffer, static_cast<DWORD>(capacity), &done, nullptr)) return last_error();
    got = done;
    return ok;
}

Error file_type(System&, File file, FileType& out) {
    const DWORD type = GetFileType(handle_of(file));
    if (type == FILE_TYPE_UNKNOWN && GetLastError() != NO_ERROR) return last_error();
    out = type == FILE_TYPE_DISK   ? FileType::disk
          : type == FILE_TYPE_CHAR ? FileType::character
          : type == FILE_TYPE_PIPE ? FileType::pipe
                                   : FileType::unknown;
    return ok;
}

Error file_size(System&, File file, std::uint64_t& out) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle_of(file), &size)) return last_error();
    out = static_cast<std::uint64_t>(size.QuadPart);
    return ok;
}

Error seek(System&, File file, std::uint64_t offset) {
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(offset);
    if (!SetFilePointerEx(handle_of(file), to, nullptr, FILE_BEGIN)) return last_error();
    return ok;
}

Error write(System&, File file, const void* data, std::size_t size) {
    auto* p = static_cast<const char*>(data);
    while (size) {
        DWORD done = 0;
        if (!WriteFile(handle_of(file), p, static_cast<DWORD>(size), &done, nullptr)) return last_error();
        if (done == 0) return disk_full;
        p += done;
        size -= done;
    }
    return ok;
}

Error set_end(System&, File file) {
    if (!SetEndOfFile(handle_of(file))) return last_error();
    return ok;
}

Error flush(System&, File file) {
    if (!FlushFileBuffers(handle_of(file))) return last_error();
    return ok;
}

Error close(System&, File& file) {
    if (file.handle == -1) return ok;
    const BOOL closed = CloseHandle(handle_of(file));
    file.handle = -1;
    return closed ? ok : last_error();
}

// The lock is a byte-range lock on the document's file itself, far beyond any data: it holds
// whatever name, drive, share or logon session reaches the file, keeps no reader or writer
// of the data out, and goes with the handle when a run ends in any way.
constexpr DWORD lock_offset_high = 0x7FFFFFFF;
constexpr DWORD lock_offset = 0xFFFFFFFE;

// Opens `path` without keeping anyone out: not readers, writers, renames or deletes.
HANDLE open_sharing_all(const char* path, DWORD access) {
    return CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The document's name is empty beside a backup of this tool's: another run is between the
// steps of its replace, or a run was cut off there (killed, or the power lost). The first
// takes a moment; when the name is still empty after two seconds, the backup, which holds
// the old document whole, is put back under it (a file put there meanwhile is kept). Returns
// whether there was such a backup (the document is then to be opened again).
bool restore_cut_off_replace(System& sys, const char* path) {
    char full[MAX_PATH];
    const DWORD size = GetFullPathNameA(path, MAX_PATH, full, nullptr);
    if (size == 0 || size >= MAX_PATH) return false;
    char backup[4096];
    for (int waited = 0; waited < 40; ++waited) {
        if (!find_own(full, ".bak", backup)) return waited > 0;
        if (GetFileAttributesA(full) != INVALID_FILE_ATTRIBUTES) return true;
        sleep_ms(sys, 50);
    }
    MoveFileExA(backup, full, MOVEFILE_WRITE_THROUGH);
    return true;
}

// Whether two handles are on one file (volume and file index).
Error same_file_of(HANDLE a, HANDLE b, bool& same) {
    BY_HANDLE_FILE_INFORMATION one;
    BY_HANDLE_FILE_INFORMATION other;
    if (!GetFileInformationByHandle(a, &one) || !GetFileInformationByHandle(b, &other)) return last_error();
    same = one.dwVolumeSerialNumber == other.dwVolumeSerialNumber && one.nFileIndexHigh == other.nFileIndexHigh &&
           one.nFileIndexLow == other.nFileIndexLow;
    return ok;
}

Error try_lock(System& sys, const char* path, Lock& out, bool& busy) {
    // ReplaceFileA, another run's included, leaves the name empty for a moment: a document
    // not found is looked for again for about a tenth of a second before it counts as
    // missing; one missing beside a backup of this tool's (~xNNNN.bak) is being replaced,
    // or was by a run that was cut off.
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 20; ++attempt) {
        h = open_sharing_all(path, GENERIC_READ);
        if (h != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND) break;
        if (restore_cut_off_replace(sys, path)) {
            busy = true;
            return sharing_violation;
        }
        sleep_ms(sys, 5);
    }
    if (h == INVALID_HANDLE_VALUE) return last_error();
    OVERLAPPED at{};
    at.Offset = lock_offset;
    at.OffsetHigh = lock_offset_high;
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        const DWORD e = GetLastError();
        busy = e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING;
        CloseHandle(h);
        return busy ? sharing_violation : last_error_from(e);
    }
    out.handle = reinterpret_cast<std::intptr_t>(h);
    // The file locked may be one another run has just replaced. That is found out here,
    // through a handle that keeps no one out, before the document is opened for reading
    // (which keeps writers out): a run that locked a replaced file must not keep the new
    // one's writer out even for a moment.
    const HANDLE now = open_sharing_all(path, FILE_READ_ATTRIBUTES);
    bool same = false;
    Error e = now == INVALID_HANDLE_VALUE ? last_error() : same_file_of(h, now, same);
    if (now != INVALID_HANDLE_VALUE) CloseHandle(now);
    if (!e && same) return ok;
    unlock(sys, out);
    busy = !e || e == file_not_found;
    return busy ? sharing_violation : e;
}

void unlock(System&, Lock& lock) {
    if (lock.handle == -1) return;
    const HANDLE h = reinterpret_cast<HANDLE>(lock.handle);
    OVERLAPPED at{};
    at.Offset = lock_offset;
    at.OffsetHigh = lock_offset_high;
    UnlockFileEx(h, 0, 1, 0, &at);
    CloseHandle(h);
    lock.handle = -1;
}

Error same_file(System&, File doc, const Lock& lock, bool& same) {
    return same_file_of(reinterpret_cast<HANDLE>(lock.handle), handle_of(doc), same);
}

Error identify(System&, File file, Identity& out) {
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(file), &info)) return last_error();
    out = identity_of(info);
    return ok;
}

Error open_target(System&, const char* path, const Identity& read, Target& out) {
    const DWORD size = GetFullPathNameA(path, MAX_PATH, out.name, nullptr);
    if (size == 0 || size >= MAX_PATH) return size ? 206 : last_error();
    swap_before("open_target");
    if (Error e = open_as(out.name, GENERIC_WRITE, OPEN_EXISTING, out.file)) return e;
    // Checked on the open handle: no other file can come between the check and the writes.
    BY_HANDLE_FILE_INFORMATION info;
    Error e = GetFileInformationByHandle(handle_of(out.file), &info) ? ok : last_error();
    if (!e && !same_identity(identity_of(info), read)) e = sharing_violation;
    if (e) {
        CloseHandle(handle_of(out.file));
        out.file.handle = -1;
    }
    return e;
}

void release_target(System&, Target&) {}

void remove_leftovers(System&, const Target& target) {
    static const char* const endings[] = {".tmp", ".bak"};
    for (const char* ending : endings) {
        HANDLE search = INVALID_HANDLE_VALUE;
        char name[4096];
        while (next_own(target.name, ending, search, name)) DeleteFileA(name);
    }
}

// The reparse tag of the file `h` is open on (0: none, or it cannot be told). Read through
// GetFileInformationByHandleEx where the system has it (Windows Vista on), else from the
// directory entry of `path`.
DWORD reparse_tag(HANDLE h, const char* path) {
    struct TagInfo {
        DWORD attributes;
        DWORD tag;
    } info{};
    using Query = BOOL(WINAPI*)(HANDLE, int, void*, DWORD);
    const HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const auto query = kernel ? reinterpret_cast<Query>(reinterpret_cast<void*>(
                                    GetProcAddress(kernel, "GetFileInformationByHandleEx")))
                              : nullptr;
    constexpr int file_attribute_tag_info = 9; // FileAttributeTagInfo
    if (query) return query(h, file_attribute_tag_info, &info, sizeof info) ? info.tag : 0;
    WIN32_FIND_DATAA found;
    const HANDLE search = FindFirstFileA(path, &found);
    if (search == INVALID_HANDLE_VALUE) return 0;
    FindClose(search);
    return (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? found.dwReserved0 : 0;
}

// Whether the name `path` is itself a link (a symbolic link, a junction or another name
// surrogate): a replace would put a file in place of the link. Other reparse points (a
// cloud placeholder, a deduplicated file) are files, replaced as any other.
Error is_link(const char* path, bool& link) {
    const HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return last_error();
    BY_HANDLE_FILE_INFORMATION info;
    Error e = GetFileInformationByHandle(h, &info) ? ok : last_error();
    // A reparse point whose tag cannot be told counts as a link: written in place, safely.
    const DWORD tag = !e && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? reparse_tag(h, path) : 0;
    link = !e && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && (tag == 0 || (tag & 0x20000000) != 0);
    CloseHandle(h);
    return e;
}

// What ReplaceFileA does not keep of a document: its owner, its group and its integrity
// label. They are read through advapi32, loaded only here (the program imports nothing but
// KERNEL32, USER32 and msvcrt); where they cannot be read (no security on the volume, or no
// advapi32), nothing is known to be lost.
struct Security {
    BYTE descriptor[2048];
    DWORD size = 0;
};

using GetFileSecurityFunction = BOOL(WINAPI*)(LPCSTR, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);

bool read_security(GetFileSecurityFunction get, const char* path, Security& out) {
    const SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION;
    DWORD needed = 0;
    // The label is asked for where the system knows it (Windows Vista on).
    if (get(path, wanted | LABEL_SECURITY_INFORMATION, out.descriptor, sizeof out.descriptor, &needed) ||
        get(path, wanted, out.descriptor, sizeof out.descriptor, &needed)) {
        out.size = needed && needed <= sizeof out.descriptor ? needed : sizeof out.descriptor;
        return true;
    }
    return false;
}

// The owner (0), group (1) or SACL (2) of a self-relative security descriptor, as bytes;
// size 0 when it has none.
void part_of(const Security& s, int which, const BYTE*& data, DWORD& size) {
    data = nullptr;
    size = 0;
    DWORD offset = 0;
    if (s.size < 20) return;
    std::memcpy(&offset, s.descriptor + 4 + 4 * which, sizeof offset);
    if (!offset || offset + 8 > s.size) return;
    const BYTE* p = s.descriptor + offset;
    WORD acl_size = 0;
    std::memcpy(&acl_size, p + 2, sizeof acl_size);
    const DWORD length = which == 2 ? acl_size : 8u + 4u * p[1];
    if (offset + length > s.size) return;
    data = p;
    size = length;
}

// Whether the new file `temp` carries the owner, group and label of `document`.
bool carries_what_replace_loses(const char* document, const char* temp) {
    const HMODULE advapi = LoadLibraryA("advapi32.dll");
    if (!advapi) return true;
    const auto get = reinterpret_cast<GetFileSecurityFunction>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "GetFileSecurityA")));
    Security old_file;
    Security new_file;
    bool same = true;
    if (get && read_security(get, document, old_file) && read_security(get, temp, new_file)) {
        for (int which = 0; which < 3 && same; ++which) {
            const BYTE* a = nullptr;
            const BYTE* b = nullptr;
            DWORD a_size = 0;
            DWORD b_size = 0;
            part_of(old_file, which, a, a_size);
            part_of(new_file, which, b, b_size);
            same = a_size == b_size && (a_size == 0 || std::memcmp(a, b, a_size) == 0);
        }
    }
    FreeLibrary(advapi);
    return same;
}

// The attributes a new document takes over from the old one.
constexpr DWORD kept_attributes =
    FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

Error create_temp(System&, const Target& target, Temp& out) {
    // A replace would split a document with several hard links, or put a file in place of a
    // link: those are written in place.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle_of(target.file), &info)) return last_error();
    if (info.nNumberOfLinks > 1) return access_denied;
    bool link = false;
    if (Error e = is_link(target.name, link)) return e;
    if (link) return access_denied;
    // ~xNNNN.tmp beside the document: no longer than the name extern.xml, so that a document
    // whose full path fits fits its temporary file too. Made with the document's attributes
    // (hidden, system, archive, not indexed), never hidden of its own.
    DWORD attributes = info.dwFileAttributes & kept_attributes;
    if (!attributes) attributes = FILE_ATTRIBUTE_NORMAL;
    const DWORD id = GetCurrentProcessId();
    for (unsigned n = 0; n < 100; ++n) {
        sibling(target.name, id * 40503u + n, ".tmp", out.name);
        const HANDLE h = CreateFileA(out.name, GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            out.file.handle = reinterpret_cast<std::intptr_t>(h);
            if (carries_what_replace_loses(target.name, out.name)) return ok;
            // Another owner, group or label than the new file would get: written in place.
            CloseHandle(h);
            DeleteFileA(out.name);
            out.file.handle = -1;
            out.name[0] = 0;
            return access_denied;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            const Error e = last_error();
            out.name[0] = 0;
            return e;
        }
    }
    out.name[0] = 0;
    return ERROR_FILE_EXISTS;
}

Error replace(System& sys, const Target& target, Temp& temp, const Identity& read) {
    // ReplaceFileA keeps the document's attributes and security. It is told to keep the old
    // file under a backup name until the new one is in place, so that no outcome of it can
    // leave the document's name empty: see put_back. A scanner or an indexer may hold the
    // document for a moment: a sharing violation is retried for a short while.
    char backup[MAX_PATH];
    text_copy(sys, backup, temp.name);
    text_copy(sys, backup + text_length(sys, backup) - 4, ".bak");
    for (unsigned attempt = 0;; ++attempt) {
        // The check and the replace follow each other directly; Windows offers no way to
        // make them one step.
        swap_before("replace");
        if (Error e = still_the_file(target.name, read)) return e;
        if (replace_file(target.name, temp.name, backup)) {
            temp.name[0] = 0;
            DeleteFileA(backup);
            return ok;
        }
        const Error e = last_error();
        if (put_back(target.name, temp.name, backup)) return ok;
        if (e != sharing_violation || attempt == 20) return e;
        sleep_ms(sys, 50);
    }
}

void discard_temp(System&, const Target&, Temp& temp) {
    if (temp.file.handle != -1) CloseHandle(handle_of(temp.file));
    temp.file.handle = -1;
    if (temp.name[0]) DeleteFileA(temp.name);
    temp.name[0] = 0;
}

} // namespace platform

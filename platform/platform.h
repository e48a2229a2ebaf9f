// The narrow layer between extern-set and the operating system.
//
// Every call that touches the system goes through here. There is one implementation per
// system (posix.cpp, win32.cpp) and a fake one for tests; the build links exactly one.
// `System` holds the state of one process; the caller owns it and passes it to every call.
//
// Calls that can fail return an error number as Windows reports it (0 = success). The
// POSIX implementation maps errno onto the same numbers so that exit codes mean the same
// on both systems.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

using Error = std::uint32_t;

// Error numbers the tool itself relies on.
inline constexpr Error ok = 0;
inline constexpr Error file_not_found = 2;     // ERROR_FILE_NOT_FOUND
inline constexpr Error path_not_found = 3;     // ERROR_PATH_NOT_FOUND
inline constexpr Error access_denied = 5;      // ERROR_ACCESS_DENIED
inline constexpr Error sharing_violation = 32; // ERROR_SHARING_VIOLATION
inline constexpr Error broken_pipe = 109;      // ERROR_BROKEN_PIPE
inline constexpr Error disk_full = 112;        // ERROR_DISK_FULL

struct State; // defined by an implementation that needs more state (the fake one in tests)

struct System {
    int argc = 0;
    char** argv = nullptr;
    char* line = nullptr;  // the command line, once built
    void* heap = nullptr;  // the heap blocks come from (Win32: the process heap)
    State* state = nullptr;
};

// An open file. `handle` is a descriptor or a HANDLE value; -1 when closed.
struct File {
    std::intptr_t handle = -1;
};

enum class FileType { disk, character, pipe, unknown };

// Serializes runs of the tool on one document. Held from the first read to the final replace.
struct Lock {
    std::intptr_t handle = -1;
};

// What tells the file a run read from any other, and whether it changed since: device and
// inode (POSIX) or volume serial number and file index (Windows), size and last write time.
struct Identity {
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::uint64_t time = 0;
};

// The document's file, pinned for the write-back.
struct Target {
    File file;                // open for writing
    std::intptr_t dir = -1;   // POSIX: the directory that holds the file, links followed
    char name[4096] = {};     // POSIX: the file's name in `dir`; Windows: its full path
};

// A new file beside the target, to be renamed over it.
struct Temp {
    File file;
    char name[4096] = {}; // POSIX: its name in the target's directory; Windows: its full path
};

// --- process -----------------------------------------------------------------------------

// Sets up the process.
void start(System& sys, int argc, char** argv);

// The process command line as one writable, 0x00-terminated byte string: on Windows the
// string the caller passed, on POSIX the arguments joined with TAB. Null when no memory.
char* command_line(System& sys);

// Shows the failure report (first line the message, caption "Error"; `detail` is a plain
// words line, may be empty) and ends the process with `number`. Never returns.
[[noreturn]] void fail(System& sys, const char* message, const char* detail, std::uint32_t number);

// Waits about `ms` milliseconds.
void sleep_ms(System& sys, unsigned ms);

// --- heap blocks ------------------------------------------------------------------------

// Null when the heap cannot serve the request.
void* heap_get(System& sys, std::size_t size);
// False when the heap refuses the release.
bool heap_release(System& sys, void* block);

// --- byte strings -----------------------------------------------------------------------

// True when both strings compare equal by the system's comparison.
bool text_equal(System& sys, const char* a, const char* b);
// The length without the terminating 0x00.
std::size_t text_length(System& sys, const char* text);
// Copies `text` with its terminating 0x00.
void text_copy(System& sys, char* to, const char* text);

// --- files ------------------------------------------------------------------------------

// Opens an existing file for reading; others may read it too, nobody may write it.
Error open_read(System& sys, const char* path, File& out);
// Reads up to `capacity` bytes; `got` = 0 at the end of the data.
Error read(System& sys, File file, void* buffer, std::size_t capacity, std::size_t& got);
Error file_type(System& sys, File file, FileType& out);
Error file_size(System& sys, File file, std::uint64_t& out);
Error seek(System& sys, File file, std::uint64_t offset);
// Writes all `size` bytes at the current position.
Error write(System& sys, File file, const void* data, std::size_t size);
// Cuts the file at the current position.
Error set_end(System& sys, File file);
// What is on the disk. A file's bytes as written and cut since its last flush may, after a
// crash, be lost in whole or in part: any first part of those changes, in their order, the
// last of them cut at any byte. A name made, renamed or removed may after a crash be lost
// or kept, until replace, which is the one call that makes names durable.
//
// Puts the file's bytes and size on the disk: once it returns 0, a crash leaves the file
// holding what has been written (its name is not made durable by it).
Error flush(System& sys, File file);
Error close(System& sys, File& file);

// Takes the run lock on the file the document `path` leads to: the lock is on the file
// itself, whatever name, link or drive reaches it. 0 when taken; `busy` set (and
// sharing_violation) while another run holds it; else the error of opening the document.
Error try_lock(System& sys, const char* path, Lock& out, bool& busy);
void unlock(System& sys, Lock& lock);
// Whether `doc`, opened after the lock was taken, is the file the lock is on (a run that
// finished meanwhile may have put a new file in place).
Error same_file(System& sys, File doc, const Lock& lock, bool& same);

// The identity of an open file, as it is now.
Error identify(System& sys, File file, Identity& out);

// Opens for writing, without changing it, the file `path` names (links followed), provided
// it is still the very file `read` identifies and unchanged since: else sharing_violation,
// and nothing is opened. A name that another program renamed, relinked or rewrote after
// the read so leads nowhere.
Error open_target(System& sys, const char* path, const Identity& read, Target& out);
// Releases what open_target holds besides the file (which `close` closes).
void release_target(System& sys, Target& target);

// Creates a temporary file beside the target, carrying its permission bits, owner and
// group. Fails when the directory refuses a new file or when a replace could not keep what
// the document has; the caller then writes in place.
Error create_temp(System& sys, const Target& target, Temp& out);
// Removes what runs cut off by a kill or a power loss left beside the target: files of the
// temporary naming create_temp uses (and on Windows the replace's backups), nothing else.
// Called with the run lock held, before create_temp; failures are ignored.
void remove_leftovers(System& sys, const Target& target);
// Puts the closed temporary file in place of the target, provided the target's name still
// names the file `read` identifies, unchanged: else sharing_violation, and nothing changed.
// A failed replace leaves the target's name holding the old file. Once it returns 0 the
// name leads to the new file on the disk too (POSIX: the directory holding it is flushed;
// Windows has no directory flush, and there the rename may still be undone by a crash,
// leaving the old file under the name or under its backup name). It makes durable no
// bytes: the temporary file must have been flushed before.
Error replace(System& sys, const Target& target, Temp& temp, const Identity& read);
// Closes and deletes a temporary file that is not going to be used.
void discard_temp(System& sys, const Target& target, Temp& temp);

} // namespace platform

// A fake system for running the whole command in process: a directory held in memory, a
// heap that counts its blocks, and a fault that makes the k-th platform call fail.
#pragma once

#include "platform/platform.h"

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace platform {

// The platform calls that can fail, as the fault counts them.
enum class Call {
    none, heap_get, heap_release, open_read, read, file_type, file_size, seek, write,
    set_end, flush, close, try_lock, same_file, identify, open_target, create_temp, replace,
};
const char* call_name(Call call);

// A change to a file's bytes not yet flushed: `data` written at `offset`, or (with `cut`)
// the file cut at `offset`.
struct Pending {
    std::size_t offset = 0;
    std::string data;
    bool cut = false;
};

// A file, or (with `link` set) a symbolic link to the name `link`. Its identity is its
// address; `version` counts the writes that changed it (its last write time). `bytes` is
// the file as programs see it; `durable` what is on the disk, which `pending` changes,
// in their order, until a flush puts them all there.
struct Node {
    std::string bytes;
    bool read_only = false;
    std::string link;
    std::uint64_t version = 0;
    std::string durable;
    std::vector<Pending> pending;
};

inline std::shared_ptr<Node> make_file(std::string bytes) {
    auto node = std::make_shared<Node>();
    node->bytes = std::move(bytes);
    node->durable = node->bytes;
    return node;
}

inline std::shared_ptr<Node> make_link(std::string to) {
    auto node = std::make_shared<Node>();
    node->link = std::move(to);
    return node;
}

// What another program does to the directory during a run, before one of its calls.
enum class Swap {
    none,
    rename_over, // a new file (`swap_in`) is renamed over `swap_name`
    retarget,    // the link `swap_name` is made to point at `swap_link`
    rewrite,     // the file `swap_name` leads to gets the bytes of `swap_in` in place
};

struct OpenFile {
    std::shared_ptr<Node> node;
    std::size_t position = 0;
};

struct State {
    // The current directory: names to files. Renaming moves the file, as on a disk.
    std::map<std::string, std::shared_ptr<Node>> directory;
    // The directory as it is on the disk: taken from `directory` at the run's first call,
    // then made equal to it by each replace (which flushes the directory). Files made,
    // renamed or removed since may or may not survive a crash.
    std::map<std::string, std::shared_ptr<Node>> durable_directory;
    bool durable_directory_taken = false;
    bool directory_writable = true;
    std::map<std::intptr_t, OpenFile> open_files; // every open handle, the lock's included
    std::intptr_t next_handle = 3;
    std::intptr_t lock_holder = -1;
    std::set<void*> blocks; // heap blocks not yet released
    std::shared_ptr<Node> locked_node; // the file the lock was last taken on
    // The swap: before call number `swap_at`.
    Swap swap = Swap::none;
    long swap_at = 0;
    std::string swap_name = "extern.xml";
    std::shared_ptr<Node> swap_in;
    std::string swap_link;
    bool swapped = false;
    long target_opened_at = 0; // the call that opened the target for writing
    int next_temp = 0;

    // The fault: call number `fail_at` (counting from 1) fails with `error`. A failing
    // file_type call reports an unknown type.
    long fail_at = 0;
    Error error = 1117; // ERROR_IO_DEVICE
    bool partial_writes = true; // a failing write has written half its bytes (else none)
    long calls = 0;
    Call failed = Call::none;

    // With `crash_old` set: before every call, every crash image of extern.xml that reads
    // neither as `crash_old` nor as `crash_new` is noted in `crash_faults`.
    std::string crash_old;
    std::string crash_new;
    std::vector<std::string> crash_faults;
};

// Does the swap the state holds, now.
void swap_now(State& s);

// The crash model. Every content the name `name` may have after a crash now, as the
// platform contract allows: the file under the name on the disk, or the one under it now
// (a create or rename not yet flushed is lost or kept), each with its durable bytes and
// any first part of its pending changes, the last of them cut at any byte. A name that
// would be gone gives "<gone>".
std::vector<std::string> crash_images(const State& s, const std::string& name);

// Whether `bytes` reads as the document `doc`: it is `doc`, or `doc` and an end mark
// (0x1A) followed by anything.
bool reads_as(const std::string& bytes, const std::string& doc);

} // namespace platform

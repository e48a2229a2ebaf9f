// The fake platform layer: linked in place of the real one, it keeps the document in memory
// and fails the platform call the test chooses.
#include "fake_platform.h"

#include <cstdlib>
#include <cstring>

namespace platform {
namespace {

// The fake platform keeps the directory, open handles, the lock and heap blocks in the State that
// System points at, and each counted platform call first passes through fault, which numbers it,
// runs the scheduled swap, checks the crash images and decides whether it fails. Writes change a
// file's bytes at once and queue Pending records until flush makes them durable, and crash_images
// rebuilds from those records and the durable directory what a crash could leave. Identity is
// address, size and version, so open_target and replace refuse a file changed since it was read.
State& state(System& sys) { return *sys.state; }

// The name `name` finally leads to, links followed.
std::string resolve(State& s, std::string name) {
    // At most eight hops are taken, so a link cycle ends on whatever name the eighth hop reached;
    // a missing name or a plain file stops the walk early, so a dangling link yields its missing
    // target.
    for (int hops = 0; hops < 8; ++hops) {
        auto it = s.directory.find(name);
        if (it == s.directory.end() || it->second->link.empty()) break;
        name = it->second->link;
    }
    return name;
}

// Notes, before call number `s.calls`, the crash images of the document that read as
// neither the old nor the new one.
void check_crash(State& s, Call call) {
    // Every image is checked, so one call can note several faults, each tagged with the call
    // number about to run.
    for (const std::string& image : crash_images(s, "extern.xml")) {
        if (!reads_as(image, s.crash_old) && !reads_as(image, s.crash_new))
            s.crash_faults.push_back("a crash before call " + std::to_string(s.calls) + " (" + call_name(call) +
                                     ") may leave: " + image);
    }
}

// Counts the call, after the swap when its turn has come; true when it must fail.
bool fault(System& sys, Call call) {
    State& s = state(sys);
    // The snapshot at the first counted call makes the files the test set up count as on disk,
    // while anything created later is durable only after a replace.
    if (!s.durable_directory_taken) {
        s.durable_directory = s.directory;
        s.durable_directory_taken = true;
    }
    // Calls count from 1 and the swap runs before the crash check and the fail decision; with
    // swap_at 4 the other program acts after three calls have finished, and call 4 already sees
    // its change.
    if (++s.calls == s.swap_at) swap_now(s);
    if (!s.crash_old.empty()) check_crash(s, call);
    // A fail_at of 0 never matches, since the counter is at least 1 here, so such a state fails no
    // call.
    if (s.calls != s.fail_at) return false;
    s.failed = call;
    return true;
}

// Callers below dereference the result directly, so they need a handle that is still open.
OpenFile* find(System& sys, std::intptr_t handle) {
    auto it = state(sys).open_files.find(handle);
    return it == state(sys).open_files.end() ? nullptr : &it->second;
}

std::intptr_t open_node(System& sys, std::shared_ptr<Node> node) {
    // Handles start at 3 and only grow, so a closed handle is never handed out again and find
    // returns null for it.
    const std::intptr_t handle = state(sys).next_handle++;
    state(sys).open_files[handle] = {std::move(node), 0};
    return handle;
}

} // namespace

void swap_now(State& s) {
    switch (s.swap) {
    case Swap::none: return;
    // Open handles on the old node keep it alive; only the name now leads to swap_in.
    case Swap::rename_over: s.directory[s.swap_name] = s.swap_in; break;
    // Only the link text changes; whatever good name it pointed at keeps its node and bytes.
    case Swap::retarget: s.directory[s.swap_name]->link = s.swap_link; break;
    case Swap::rewrite: {
        // The rewrite follows links and sets bytes and durable together with no pending record, so
        // no crash image can undo it, and the version rise changes the file's identity.
        Node& node = *s.directory[resolve(s, s.swap_name)];
        node.bytes = node.durable = s.swap_in->bytes;
        ++node.version;
        break;
    }
    }
    s.swapped = true;
}

std::vector<std::string> crash_images(const State& s, const std::string& name) {
    std::vector<std::string> images;
    std::vector<const Node*> nodes;
    // The durable and the current directory each give a node, the same node only once; a name
    // missing from either gives "<gone>".
    for (const auto* dir : {&s.durable_directory, &s.directory}) {
        auto it = dir->find(name);
        if (it == dir->end()) {
            images.push_back("<gone>");
        } else if (nodes.empty() || nodes.front() != it->second.get()) {
            nodes.push_back(it->second.get());
        }
    }
    // A write past the end pads with zero bytes: "abc" with "XY" at offset 4 and part 2 becomes
    // "abc", a zero byte, then "XY".
    auto apply = [](std::string bytes, const Pending& change, std::size_t part) {
        if (change.cut) {
            bytes.resize(change.offset);
        } else {
            if (bytes.size() < change.offset + part) bytes.resize(change.offset + part);
            bytes.replace(change.offset, part, change.data, 0, part);
        }
        return bytes;
    };
    for (const Node* node : nodes) {
        std::string bytes = node->durable;
        images.push_back(bytes);
        for (const Pending& change : node->pending) {
            // Each write is torn at every length from 1 to one short of its size, while a cut is
            // taken whole; a pending "XYZ" gives images with "X", "XY", then "XYZ".
            for (std::size_t part = 1; !change.cut && part < change.data.size(); ++part)
                images.push_back(apply(bytes, change, part));
            // Later changes build on the full earlier one, so the pending order is the order on
            // the disk.
            bytes = apply(bytes, change, change.data.size());
            images.push_back(bytes);
        }
    }
    return images;
}

bool reads_as(const std::string& bytes, const std::string& doc) {
    // Comparing doc.size() + 1 bytes requires the end mark right after the document: "<a/>", 0x1A,
    // "xx" reads as "<a/>", while a shorter string never matches.
    return bytes == doc || bytes.compare(0, doc.size() + 1, doc + '\x1A') == 0;
}

const char* call_name(Call call) {
    static const char* const names[] = {"none", "heap_get", "heap_release", "open_read", "read",
                                        "file_type", "file_size", "seek", "write", "set_end", "flush", "close",
                                        "try_lock", "same_file", "identify", "open_target", "create_temp",
                                        "replace"};
    // The array is indexed by the enum value, so its order must follow Call.
    return names[static_cast<int>(call)];
}

void start(System& sys, int argc, char** argv) {
    sys.argc = argc;
    sys.argv = argv;
}

char* command_line(System& sys) { return sys.line; }

void fail(System&, const char*, const char*, std::uint32_t) { std::abort(); }

void sleep_ms(System&, unsigned) {}

void* heap_get(System& sys, std::size_t size) {
    // A failing allocation returns null before malloc, so no block is tracked.
    if (fault(sys, Call::heap_get)) return nullptr;
    void* block = std::malloc(size);
    state(sys).blocks.insert(block);
    return block;
}

bool heap_release(System& sys, void* block) {
    // A refused release still takes the block back here, so that the test sees no leak of
    // its own making.
    const bool refused = fault(sys, Call::heap_release);
    state(sys).blocks.erase(block);
    std::free(block);
    return !refused;
}

bool text_equal(System&, const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

std::size_t text_length(System&, const char* text) { return std::strlen(text); }

void text_copy(System&, char* to, const char* text) { std::strcpy(to, text); }

Error open_read(System& sys, const char* path, File& out) {
    if (fault(sys, Call::open_read)) return state(sys).error;
    auto it = state(sys).directory.find(resolve(state(sys), path));
    if (it == state(sys).directory.end()) return file_not_found;
    out.handle = open_node(sys, it->second);
    return ok;
}

Error read(System& sys, File file, void* buffer, std::size_t capacity, std::size_t& got) {
    if (fault(sys, Call::read)) return state(sys).error;
    OpenFile& f = *find(sys, file.handle);
    const std::string& bytes = f.node->bytes;
    // A position at or past the end reads nothing, and the zero-length copy leaves the buffer
    // untouched.
    got = f.position < bytes.size() ? std::min(capacity, bytes.size() - f.position) : 0;
    std::memcpy(buffer, bytes.data() + f.position, got);
    f.position += got;
    return ok;
}

Error file_type(System& sys, File, FileType& out) {
    // This call never returns an error; its fault shows only as an unknown type.
    out = fault(sys, Call::file_type) ? FileType::unknown : FileType::disk;
    return ok;
}

Error file_size(System& sys, File file, std::uint64_t& out) {
    if (fault(sys, Call::file_size)) return state(sys).error;
    out = find(sys, file.handle)->node->bytes.size();
    return ok;
}

Error seek(System& sys, File file, std::uint64_t offset) {
    if (fault(sys, Call::seek)) return state(sys).error;
    find(sys, file.handle)->position = static_cast<std::size_t>(offset);
    return ok;
}

Error write(System& sys, File file, const void* data, std::size_t size) {
    const bool failing = fault(sys, Call::write);
    OpenFile& f = *find(sys, file.handle);
    // With partial_writes a failing write of 150 bytes applies 75; otherwise none, yet the pending
    // record and the version rise still happen.
    const std::size_t done = !failing ? size : state(sys).partial_writes ? size / 2 : 0;
    std::string& bytes = f.node->bytes;
    if (bytes.size() < f.position + done) bytes.resize(f.position + done);
    bytes.replace(f.position, done, static_cast<const char*>(data), done);
    // Only the written part is queued, so crash images tear within what really reached the file.
    f.node->pending.push_back({f.position, std::string(static_cast<const char*>(data), done)});
    f.position += done;
    ++f.node->version;
    return failing ? state(sys).error : ok;
}

Error set_end(System& sys, File file) {
    if (fault(sys, Call::set_end)) return state(sys).error;
    OpenFile& f = *find(sys, file.handle);
    // A position past the end grows the file with zero bytes instead of cutting it.
    f.node->bytes.resize(f.position);
    f.node->pending.push_back({f.position, "", true});
    ++f.node->version;
    return ok;
}

// Puts the file's bytes on the disk (a failing flush is taken to put none there).
Error flush(System& sys, File file) {
    if (fault(sys, Call::flush)) return state(sys).error;
    Node& node = *find(sys, file.handle)->node;
    node.durable = node.bytes;
    node.pending.clear();
    return ok;
}

Error close(System& sys, File& file) {
    // A handle of -1 counts as closed, so a second close returns ok without a counted call.
    if (file.handle == -1) return ok;
    // A failing close still releases the handle, as the systems do.
    const bool failing = fault(sys, Call::close);
    state(sys).open_files.erase(file.handle);
    file.handle = -1;
    return failing ? state(sys).error : ok;
}

Error try_lock(System& sys, const char* path, Lock& out, bool& busy) {
    if (fault(sys, Call::try_lock)) return state(sys).error;
    auto it = state(sys).directory.find(resolve(state(sys), path));
    if (it == state(sys).directory.end()) return file_not_found;
    // One lock exists for the whole state, held as an open handle that unlock erases from
    // open_files.
    busy = state(sys).lock_holder != -1;
    if (busy) return sharing_violation;
    out.handle = state(sys).lock_holder = open_node(sys, it->second);
    // locked_node outlives unlock so a test can see which file the lock was last taken on.
    state(sys).locked_node = it->second;
    return ok;
}

void unlock(System& sys, Lock& lock) {
    if (lock.handle == -1) return;
    state(sys).open_files.erase(lock.handle);
    state(sys).lock_holder = -1;
    lock.handle = -1;
}

Error same_file(System& sys, File doc, const Lock& lock, bool& same) {
    if (fault(sys, Call::same_file)) return state(sys).error;
    // Comparing node pointers means a rename over the name between open and lock gives false.
    same = find(sys, doc.handle)->node == find(sys, lock.handle)->node;
    return ok;
}

namespace {

Identity identity_of(const Node& node) {
    // The volume is always 1, the file number the node's address, and the time its version, so any
    // write or set_end changes the identity.
    return {1, reinterpret_cast<std::uintptr_t>(&node), node.bytes.size(), node.version};
}

bool same(const Identity& a, const Identity& b) {
    return a.volume == b.volume && a.file == b.file && a.size == b.size && a.time == b.time;
}

} // namespace

Error identify(System& sys, File file, Identity& out) {
    State& s = state(sys);
    if (fault(sys, Call::identify)) return s.error;
    out = identity_of(*find(sys, file.handle)->node);
    return ok;
}

Error open_target(System& sys, const char* path, const Identity& read, Target& out) {
    if (fault(sys, Call::open_target)) return state(sys).error;
    const std::string name = resolve(state(sys), path);
    auto it = state(sys).directory.find(name);
    if (it == state(sys).directory.end()) return file_not_found;
    // A name still a link after the hops, or one whose identity changed since the read, is refused
    // before the read-only check.
    if (!it->second->link.empty() || !same(identity_of(*it->second), read)) return sharing_violation;
    if (it->second->read_only) return access_denied;
    std::strcpy(out.name, name.c_str());
    out.dir = 1;
    out.file.handle = open_node(sys, it->second);
    // The call count at this moment lets a test tell whether a later swap hit a file already open
    // for writing.
    state(sys).target_opened_at = state(sys).calls;
    return ok;
}

void release_target(System&, Target& target) { target.dir = -1; }

Error create_temp(System& sys, const Target& target, Temp& out) {
    if (fault(sys, Call::create_temp)) return state(sys).error;
    if (!state(sys).directory_writable) return access_denied;
    // With target extern.xml and counter 0 the temporary file is ".extern.xml.0", the prefix
    // remove_leftovers looks for.
    std::strcpy(out.name, ("." + std::string(target.name) + "." + std::to_string(state(sys).next_temp++)).c_str());
    auto node = std::make_shared<Node>();
    state(sys).directory[out.name] = node;
    out.file.handle = open_node(sys, node);
    return ok;
}

Error replace(System& sys, const Target& target, Temp& temp, const Identity& read) {
    if (fault(sys, Call::replace)) return state(sys).error;
    auto& directory = state(sys).directory;
    auto it = directory.find(target.name);
    // The name is looked up without following links; open_target stored the name it had already
    // resolved.
    if (it == directory.end() || !it->second->link.empty() || !same(identity_of(*it->second), read))
        return sharing_violation;
    // The temporary node moves under the target name; handles on the old node still keep it alive.
    it->second = directory[temp.name];
    directory.erase(temp.name);
    temp.name[0] = 0;
    state(sys).durable_directory = directory; // the replace flushes the directory
    return ok;
}

void remove_leftovers(System& sys, const Target& target) {
    const std::string prefix = "." + std::string(target.name) + ".";
    auto& dir = state(sys).directory;
    for (auto it = dir.begin(); it != dir.end();)
        it = it->first.rfind(prefix, 0) == 0 && it->second->link.empty() ? dir.erase(it) : std::next(it);
}

void discard_temp(System& sys, const Target&, Temp& temp) {
    // The handle is dropped without a counted call, and after a replace the emptied name keeps the
    // moved file from being erased.
    if (temp.file.handle != -1) state(sys).open_files.erase(temp.file.handle);
    temp.file.handle = -1;
    if (temp.name[0]) state(sys).directory.erase(temp.name);
    temp.name[0] = 0;
}

} // namespace platform

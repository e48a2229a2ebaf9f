// The write-back: how a run puts its new document in place of the one it read.
//
// What it promises
//   - Only the file that was read is ever written. The run identified that file when it
//     opened it (device and inode, or volume and file index) and took its size and last
//     write time. At the write-back the name extern.xml (links followed) must still lead to
//     that very file, unchanged: otherwise another program renamed, relinked or rewrote it
//     during the run, and the run fails with 32 ("the document is in use", try again) and
//     writes, removes and leaves nothing. A file swapped in is never touched.
//   - After the run the file holds the whole old document or the whole new one, across a
//     crash or a power loss too, and a reported success is on the disk.
//   - Runs on one document take turns (the lock is taken before the read, by the caller).
//
// How
//   - Replace: the new document goes into a temporary file beside the document's file (in
//     the directory that holds it, links followed), carrying the document's owner, group
//     and permission bits; it is flushed, the name is checked once more, and the temporary
//     file is renamed over the document, after which the directory is flushed. On POSIX the
//     directory is held open from the check on, and the check, the temporary file and the
//     rename all go through it, so renaming directories on the way cannot redirect the
//     write. On any failure the temporary file is removed.
//   - In place, where a replace is refused for lack of rights: it could not keep what the
//     document has (several hard links, an access control list, a foreign owner, a link on
//     Windows), the directory refuses new files, or the system refuses the replace itself
//     (on Windows, the right to delete the document); then the file opened and checked is
//     written directly. Any other failure to make the temporary file ends the run. The bytes beyond the old end go first,
//     so that a full disk or a size limit fails before any old byte changes; a shorter
//     document is followed by a 0x1A end mark before the file is cut, so that a failed cut
//     still reads as the new document; then the file is flushed. A device that fails part
//     way through a write cannot be undone here.
//   - Devices and pipes (not files on a disk) get the bytes written straight out.
//   - Runs cut off by a kill or a power loss may leave temporary files (and on Windows the
//     replace's backup) beside the document; the next run removes those of its own naming,
//     under the lock, before it writes.
#include "settings/write_back.h"

#include "settings/document.h"

namespace settings {
namespace {

using platform::Error;
using platform::File;
using platform::System;
using shell::Failure;
using shell::Step;

constexpr Failure success{};

Failure fail_with(Error e, Step step) { return {e, step, nullptr}; }

// Writes the new document to the temporary file and puts that in place of the target.
Failure write_replacing(System& sys, const platform::Target& target, platform::Temp& temp, const char* data,
                        std::size_t size, const platform::Identity& read) {
    Step step = Step::write;
    Error e = platform::write(sys, temp.file, data, size);
    if (!e) step = Step::flush, e = platform::flush(sys, temp.file);
    if (!e) step = Step::close, e = platform::close(sys, temp.file);
    if (!e) step = Step::replace, e = platform::replace(sys, target, temp, read);
    if (!e) return success;
    platform::discard_temp(sys, target, temp);
    return fail_with(e, step);
}

// Writes the new document over the old one in the same file: see the note at the top.
Failure overwrite(System& sys, File file, platform::FileType type, char* data, std::size_t size) {
    if (type != platform::FileType::disk) { // a device or a pipe: the bytes go straight out
        if (Error e = platform::write(sys, file, data, size)) return fail_with(e, Step::write);
        return success;
    }
    std::uint64_t old_size = 0;
    if (Error e = platform::file_size(sys, file, old_size)) return fail_with(e, Step::position);
    const std::size_t head = old_size < size ? static_cast<std::size_t>(old_size) : size;
    const bool grows = head < size;
    auto cut_back = [&] {
        if (grows && platform::seek(sys, file, head) == platform::ok) platform::set_end(sys, file);
    };
    if (grows) {
        if (Error e = platform::seek(sys, file, head)) return fail_with(e, Step::position);
        if (Error e = platform::write(sys, file, data + head, size - head)) {
            cut_back();
            return fail_with(e, Step::write);
        }
    }
    if (Error e = platform::seek(sys, file, 0)) {
        cut_back();
        return fail_with(e, Step::position);
    }
    // A shorter document is written with an end mark after it (in place of the buffer's
    // final 0x00): should cutting the file fail, what is left of the old one lies outside
    // the document.
    const bool shrinks = size < old_size;
    if (shrinks) data[size] = static_cast<char>(end_mark);
    const Error written = platform::write(sys, file, data, head + (shrinks ? 1 : 0));
    data[size] = 0;
    if (written) {
        cut_back();
        return fail_with(written, Step::write);
    }
    if (shrinks) {
        if (Error e = platform::seek(sys, file, size)) return fail_with(e, Step::position);
        if (Error e = platform::set_end(sys, file)) return fail_with(e, Step::truncate);
    }
    if (Error e = platform::flush(sys, file)) return fail_with(e, Step::flush);
    return success;
}

// Writes in place; after a failure too, what the file was left holding is flushed, so that a
// crash afterwards cannot bring back half of what was undone.
Failure write_in_place(System& sys, File file, platform::FileType type, char* data, std::size_t size) {
    const Failure f = overwrite(sys, file, type, data, size);
    if (f.number && f.step != Step::flush && type == platform::FileType::disk) platform::flush(sys, file);
    return f;
}

// Through a temporary file and a replace where that keeps what the document has, else in
// place. Opening the target for writing first makes a read-only document fail before
// anything is made. Only a replace refused for lack of rights (the document's links, access
// control list or owner could not be kept; the directory, or the right to delete the
// document, is refused) falls back to writing in place: `refused` is then set when the
// refusal came at the replace itself, after the target was closed. Any other failure to
// make the temporary file ends the run with it.
Failure write_to(System& sys, platform::Target& target, char* data, std::size_t size, const platform::Identity& read,
                 bool replace_allowed, bool& refused) {
    platform::FileType type = platform::FileType::unknown;
    platform::Temp temp;
    Failure f = success;
    Error made = platform::access_denied;
    if (Error e = platform::file_type(sys, target.file, type)) {
        f = fail_with(e, Step::file_type);
    } else if (type == platform::FileType::unknown) {
        f = fail_with(shell::unknown_file_type, Step::file_type);
    } else if (type == platform::FileType::disk && replace_allowed &&
               (made = platform::create_temp(sys, target, temp)) == platform::ok) {
        // The document must not be open while it is replaced (Windows refuses that).
        if (Error closed = platform::close(sys, target.file)) {
            platform::discard_temp(sys, target, temp);
            return fail_with(closed, Step::close);
        }
        f = write_replacing(sys, target, temp, data, size, read);
        refused = f.number == platform::access_denied && f.step == Step::replace;
        return f;
    } else if (type == platform::FileType::disk && made != platform::access_denied) {
        f = fail_with(made, Step::replace);
    } else {
        f = write_in_place(sys, target.file, type, data, size);
    }
    const Error closed = platform::close(sys, target.file);
    if (!f.number && closed) f = fail_with(closed, Step::close);
    return f;
}

// Opens the file extern.xml leads to for writing, checked to be the one that was read.
Failure open_checked(System& sys, platform::Target& target, const platform::Identity& read) {
    const Error e = platform::open_target(sys, file_name, read, target);
    if (!e) return success;
    return {e, Step::reopen, e == platform::sharing_violation ? "another program changed extern.xml during the run" : nullptr};
}

} // namespace

Failure write_back(System& sys, char* data, std::size_t size, const platform::Identity& read) {
    auto write_once = [&](bool replace_allowed, bool& refused) {
        platform::Target target;
        Failure f = open_checked(sys, target, read);
        if (!f.number) platform::remove_leftovers(sys, target);
        if (!f.number) f = write_to(sys, target, data, size, read, replace_allowed, refused);
        platform::release_target(sys, target);
        return f;
    };
    bool refused = false;
    const Failure f = write_once(true, refused);
    if (!refused) return f;
    // The replace itself was refused for lack of rights; the document is as it was, and
    // the checked file itself is written.
    return write_once(false, refused);
}

} // namespace settings

// The real extern-set binary, run in temporary directories; documents compared byte for byte.
#include "document_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

namespace {

using cases::D;
using cases::P;

// ---- the file system around the document -----------------------------------------------------

class FileSystem : public DocumentDir {
protected:
    // Hands the directory and the document to the unprivileged user the tool runs as.
    void give_away(mode_t dir_mode, mode_t doc_mode) {
        ASSERT_EQ(chown(doc.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(doc.c_str(), doc_mode), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod(dir.c_str(), dir_mode), 0);
    }

    const std::string new_doc = D + "<port>80</port>";
    const std::string set_port = "\tzmen\tport\t80";
};

TEST_F(FileSystem, MissingDirectoryOnTheWayGives3) {
    ASSERT_EQ(symlink("missing/extern.xml", doc.c_str()), 0);
    tool::write_file(dir + "/plain", "x");
    const std::string through_file = dir + "/second";
    ASSERT_EQ(mkdir(through_file.c_str(), 0755), 0);
    ASSERT_EQ(symlink("../plain/extern.xml", (through_file + "/extern.xml").c_str()), 0);

    for (const std::string& where : {dir, through_file}) {
        const tool::Result result = tool::run(where, set_port);
        EXPECT_EQ(result.exit_code, 3) << where;
        EXPECT_EQ(result.first_line(), "Error: Runtime error   3 at 00000003");
    }
}

TEST_F(FileSystem, DirectoryNamedLikeTheDocumentGives5) {
    ASSERT_EQ(mkdir(doc.c_str(), 0755), 0);
    const tool::Result result = tool::run(dir, set_port);
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_EQ(result.first_line(), "Error: Runtime error   5 at 00000003");
}

TEST_F(FileSystem, ReadOnlyDocumentGives5AndStaysUnchanged) {
    tool::write_file(doc, old_doc);
    give_away(0755, 0444);
    const tool::Result result = tool::run(dir, set_port, {.unprivileged = true});
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_EQ(result.first_line(), "Error: Runtime error   5 at 0000000B");
    EXPECT_EQ(tool::read_file(doc), old_doc);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
}

TEST_F(FileSystem, UnwritableDirectoryWritesTheDocumentInPlace) {
    const std::string longer = P + "<port>8</port><a>" + std::string(100, 'x') + "</a>";
    for (const auto& [before, tail, after] :
         {std::tuple{old_doc, set_port, new_doc}, // grows
          std::tuple{longer, set_port, D + "<port>80</port><a>" + std::string(100, 'x') + "</a>"}, // shrinks
          std::tuple{old_doc, std::string("\tzmen\tport\t1"), D + "<port>1</port>"}}) {
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        tool::write_file(doc, before);
        give_away(0555, 0644);
        const tool::Result result = tool::run(dir, tail, {.unprivileged = true});
        EXPECT_EQ(result.exit_code, 0) << result.error_output;
        EXPECT_EQ(tool::read_file(doc), after);
        EXPECT_EQ(tool::list_dir(dir), "extern.xml");
    }
}

TEST_F(FileSystem, SymlinkStaysAndItsTargetIsUpdated) {
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
    tool::write_file(dir + "/real/settings.xml", old_doc);
    ASSERT_EQ(symlink("real/settings.xml", doc.c_str()), 0);
    const tool::Result result = tool::run(dir, set_port);
    EXPECT_EQ(result.exit_code, 0) << result.error_output;
    struct stat st;
    ASSERT_EQ(lstat(doc.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(tool::read_file(dir + "/real/settings.xml"), new_doc);
    EXPECT_EQ(tool::list_dir(dir + "/real"), "settings.xml");
}

// Temporary files of the tool's own naming (.<name>.<6 letters>, beside the file the link
// leads to) left by a run that was cut off are removed by the next run, in place or not;
// names that only look alike stay.
TEST_F(FileSystem, LeftoversOfCutOffRunsAreRemoved) {
    ASSERT_EQ(mkdir((dir + "/real").c_str(), 0755), 0);
    tool::write_file(dir + "/real/settings.xml", old_doc);
    ASSERT_EQ(symlink("real/settings.xml", doc.c_str()), 0);
    for (const char* name : {".settings.xml.aB3dE9", ".settings.xml.000000", ".settings.xml.aB3dE",
                             ".settings.xml.aB3dE9x", ".settings.xml.aB-dE9", ".other.xml.aB3dE9"})
        tool::write_file(dir + "/real/" + name, "left");
    ASSERT_EQ(mkdir((dir + "/real/.settings.xml.dir123").c_str(), 0755), 0);
    const std::string kept = ".other.xml.aB3dE9 .settings.xml.aB-dE9 .settings.xml.aB3dE .settings.xml.aB3dE9x "
                             ".settings.xml.dir123 settings.xml";
    for (const bool in_place : {false, true}) {
        if (in_place) { // a second hard link makes the run write in place
            ASSERT_EQ(link((dir + "/real/settings.xml").c_str(), (dir + "/second").c_str()), 0);
            tool::write_file(dir + "/real/.settings.xml.Zz9Zz9", "left");
        }
        const tool::Result result = tool::run(dir, set_port);
        EXPECT_EQ(result.exit_code, 0) << result.error_output;
        EXPECT_EQ(tool::read_file(dir + "/real/settings.xml"), new_doc);
        EXPECT_EQ(tool::list_dir(dir + "/real"), kept) << (in_place ? "in place" : "replaced");
    }
}

TEST_F(FileSystem, KeepsPermissionBitsOwnerAndGroup) {
    tool::write_file(doc, old_doc);
    ASSERT_EQ(chmod(doc.c_str(), 0604), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(doc.c_str(), 1234, 5678), 0);
    }
    struct stat before;
    ASSERT_EQ(stat(doc.c_str(), &before), 0);
    EXPECT_EQ(tool::run(dir, set_port).exit_code, 0);
    struct stat after;
    ASSERT_EQ(stat(doc.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(tool::read_file(doc), new_doc);
}

TEST_F(FileSystem, AccessControlListIsKept) {
    tool::write_file(doc, old_doc);
    // user::rw- user:65534:rw- group::r-- mask::rw- other::r--, in the kernel's layout:
    // a version, then per entry the tag and the permissions (16 bits each) and an id.
    const std::uint32_t acl[] = {2,
                                 0x00060001u, 0xFFFFFFFFu, // user::rw-
                                 0x00060002u, 65534u,      // user:65534:rw-
                                 0x00040004u, 0xFFFFFFFFu, // group::r--
                                 0x00060010u, 0xFFFFFFFFu, // mask::rw-
                                 0x00040020u, 0xFFFFFFFFu}; // other::r--
    ASSERT_EQ(setxattr(doc.c_str(), "system.posix_acl_access", acl, sizeof acl, 0), 0) << std::strerror(errno);
    char before[256];
    const ssize_t before_size = getxattr(doc.c_str(), "system.posix_acl_access", before, sizeof before);
    ASSERT_GT(before_size, 0);

    EXPECT_EQ(tool::run(dir, set_port).exit_code, 0);
    char after[256];
    const ssize_t after_size = getxattr(doc.c_str(), "system.posix_acl_access", after, sizeof after);
    ASSERT_EQ(after_size, before_size) << "the access control list was lost";
    EXPECT_EQ(std::memcmp(before, after, static_cast<std::size_t>(before_size)), 0);
    EXPECT_EQ(tool::read_file(doc), new_doc);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
}

TEST_F(FileSystem, HardLinksKeepSharingTheDocument) {
    tool::write_file(doc, old_doc);
    ASSERT_EQ(link(doc.c_str(), (dir + "/other.xml").c_str()), 0);
    EXPECT_EQ(tool::run(dir, set_port).exit_code, 0);
    EXPECT_EQ(tool::read_file(doc), new_doc);
    EXPECT_EQ(tool::read_file(dir + "/other.xml"), new_doc);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml other.xml");
}

TEST_F(FileSystem, WriteRefusedPartWayLeavesTheDocumentWhole) {
    tool::write_file(doc, old_doc);
    // Through a temporary file: nothing may be written at all.
    tool::Result result = tool::run(dir, set_port, {.file_size_limit = 0});
    EXPECT_EQ(result.exit_code, 223);
    EXPECT_EQ(result.first_line(), "Error: Runtime error 223 at 0000000E");
    EXPECT_EQ(tool::read_file(doc), old_doc);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");

    // A limit between the old size and the new one: the system writes part, then refuses
    // the rest (and sends SIGXFSZ, at its default action here): the short write must not
    // pass for a whole one.
    const long between = static_cast<long>(old_doc.size()) + 5;
    ASSERT_LT(between, static_cast<long>(new_doc.size()));
    result = tool::run(dir, set_port, {.file_size_limit = between});
    EXPECT_EQ(result.exit_code, 223);
    EXPECT_EQ(result.first_line(), "Error: Runtime error 223 at 0000000E");
    EXPECT_EQ(tool::read_file(doc), old_doc);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");

    // In place: the document may not grow past its size, so the run fails before any old
    // byte changes; nor past a limit a few bytes beyond it.
    give_away(0555, 0644);
    for (const long limit : {static_cast<long>(old_doc.size()), between}) {
        result = tool::run(dir, set_port, {.unprivileged = true, .file_size_limit = limit});
        EXPECT_EQ(result.exit_code, 223) << limit;
        EXPECT_EQ(result.first_line(), "Error: Runtime error 223 at 0000000E") << limit;
        EXPECT_EQ(tool::read_file(doc), old_doc) << limit;
        EXPECT_EQ(tool::list_dir(dir), "extern.xml") << limit;
    }
}

// A document that belongs to another user, in a directory the run may write: a new file
// could not carry the owner, so the document is written in place and keeps it.
TEST_F(FileSystem, ForeignOwnersDocumentIsWrittenInPlaceAndKeepsItsOwner) {
    tool::write_file(doc, old_doc);
    ASSERT_EQ(chown(doc.c_str(), 1234, 1234), 0);
    ASSERT_EQ(chmod(doc.c_str(), 0666), 0);
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    struct stat before;
    ASSERT_EQ(stat(doc.c_str(), &before), 0);
    const tool::Result result = tool::run(dir, set_port, {.unprivileged = true});
    EXPECT_EQ(result.exit_code, 0) << result.error_output;
    EXPECT_EQ(tool::read_file(doc), new_doc);
    struct stat after;
    ASSERT_EQ(stat(doc.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 1234u);
    EXPECT_EQ(after.st_ino, before.st_ino) << "renamed over: the owner could not have been kept";
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
}

// The caller has stopped reading the tool's standard error (SIGPIPE at its default action
// here): the failure still ends with its number, not with the signal.
TEST_F(FileSystem, ReportIntoAClosedPipeStillEndsWithTheNumber) {
    const tool::Result result = tool::run(dir, set_port, {.closed_error_output = true});
    EXPECT_EQ(result.exit_code, 2);
}

// ---- the errors the system gives, as the numbers of the README's table ----------------------

// What stands at the document's name makes the system give an error of the table.
TEST_F(FileSystem, SystemErrorsGiveTheNumbersOfTheTable) {
    struct Case {
        const char* title;
        void (*make)(const std::string& path); // makes what stands at the document's name
        const char* report;
    };
    const Case table[] = {
        {"a link to itself (ELOOP)",
         [](const std::string& path) { ASSERT_EQ(symlink("extern.xml", path.c_str()), 0); },
         "Error: Runtime error 161 at 00000003"},
        {"a link with a name part over 255 bytes (ENAMETOOLONG)",
         [](const std::string& path) { ASSERT_EQ(symlink(std::string(300, 'x').c_str(), path.c_str()), 0); },
         "Error: Runtime error 206 at 00000003"},
        {"a socket (ENXIO)",
         [](const std::string& path) {
             const int s = socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             ASSERT_LT(path.size(), sizeof address.sun_path);
             std::strcpy(address.sun_path, path.c_str());
             ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
             close(s);
         },
         "Error: Runtime error  21 at 00000003"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.title);
        c.make(doc);
        struct stat before;
        ASSERT_EQ(lstat(doc.c_str(), &before), 0);
        const tool::Result result = tool::run(dir, set_port);
        EXPECT_EQ(result.first_line(), c.report);
        EXPECT_EQ(result.exit_code, std::stoi(std::string(c.report).substr(std::strlen("Error: Runtime error "), 3)));
        struct stat after;
        ASSERT_EQ(lstat(doc.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(tool::list_dir(dir), "extern.xml");
        std::remove(doc.c_str());
    }
}

// No descriptor left (EMFILE) gives 4. The program's loader (and a sanitizer's run time)
// needs descriptors of its own first: the lowest limit at which the program starts leaves
// it too few for its files.
TEST_F(FileSystem, NoDescriptorLeftGives4) {
    tool::write_file(doc, old_doc);
    for (long limit = 4; limit < 32; ++limit) {
        const tool::Result result = tool::run(dir, set_port, {.open_file_limit = limit});
        if (result.exit_code == 127 && result.first_line().rfind("Error:", 0) != 0) continue; // did not start
        EXPECT_EQ(result.exit_code, 4) << "limit " << limit << ": " << result.error_output;
        EXPECT_EQ(result.first_line().rfind("Error: Runtime error   4 at 000000", 0), 0u) << result.first_line();
        EXPECT_EQ(tool::read_file(doc), old_doc);
        EXPECT_EQ(tool::list_dir(dir), "extern.xml");
        return;
    }
    FAIL() << "the program did not start with up to 31 descriptors";
}

// A small file system of its own (tmpfs, with `options`) on the new folder `path`; "" when
// mounted, else why not. The test unmounts it.
std::string mount_small(const std::string& path, const std::string& options) {
    if (mkdir(path.c_str(), 0755) != 0) return "mkdir " + path + ": " + std::strerror(errno);
    if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return "this machine refuses a tmpfs mount (" + std::string(std::strerror(errno)) + ")";
    return "";
}

// On file systems of their own: a full one, one without inodes left, and a link from the
// document's folder into one. These need a mount, which takes root.
TEST_F(FileSystem, SmallFileSystemsOfTheirOwn) {
    const std::string disk = dir + "/disk";
    struct Case {
        const char* title;
        const char* options;
        bool linked; // extern.xml in the test folder links into the mounted one
        int exit_code;
        const char* report;
    };
    const Case table[] = {
        // One page: the document fills it, the new file finds no room (ENOSPC).
        {"a full file system", "size=4k", false, 112, "Error: Runtime error 112 at 0000000E"},
        // No inode for the new file: the run ends, nothing is written in place (ENOSPC).
        {"no inode left", "nr_inodes=2", false, 112, "Error: Runtime error 112 at 00000011"},
        // The temporary file is made beside the file the link leads to, not in the current
        // folder: a rename across file systems would fail (EXDEV).
        {"a link into another file system", "size=64k", true, 0, ""},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.title);
        if (const std::string why = mount_small(disk, c.options); !why.empty()) GTEST_SKIP() << why;
        const std::string real = c.linked ? disk + "/settings.xml" : disk + "/extern.xml";
        tool::write_file(real, old_doc);
        if (c.linked) {
            ASSERT_EQ(symlink("disk/settings.xml", doc.c_str()), 0);
        }
        const tool::Result result = tool::run(c.linked ? dir : disk, set_port);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.error_output;
        EXPECT_EQ(result.first_line(), c.report);
        EXPECT_EQ(tool::read_file(real), c.exit_code ? old_doc : new_doc);
        EXPECT_EQ(tool::list_dir(disk), c.linked ? "settings.xml" : "extern.xml");
        if (c.linked) {
            struct stat st;
            ASSERT_EQ(lstat(doc.c_str(), &st), 0);
            EXPECT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(tool::list_dir(dir), "disk extern.xml");
            std::remove(doc.c_str());
        }
        ASSERT_EQ(umount(disk.c_str()), 0);
        ASSERT_EQ(rmdir(disk.c_str()), 0);
    }
}

TEST_F(FileSystem, DocumentHeldByAnotherRunGives32AfterWaiting) {
    tool::write_file(doc, old_doc);
    const int held = open(doc.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const auto start = std::chrono::steady_clock::now();
    const tool::Result result = tool::run(dir, set_port);
    const auto waited = std::chrono::steady_clock::now() - start;
    close(held);
    EXPECT_EQ(result.exit_code, 32);
    EXPECT_EQ(result.first_line(), "Error: Runtime error  32 at 00000004");
    EXPECT_GE(waited, std::chrono::seconds(10)); // the wait the README gives
    EXPECT_LT(waited, std::chrono::seconds(13));
    EXPECT_EQ(tool::read_file(doc), old_doc);
}

// 100 runs at once, each setting its own name, while two readers keep reading the document:
// every update lands, and every read sees a whole document.
TEST_F(FileSystem, ParallelRunsLoseNoUpdateAndReadersSeeWholeDocuments) {
    tool::write_file(doc, P);
    constexpr int runs = 100;
    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::atomic<long> torn{0};
    auto read_while_running = [&] {
        const std::regex whole("(<n[0-9]+>[0-9]+</n[0-9]+>)*");
        while (!done) {
            const std::string seen = tool::read_file(doc);
            ++reads;
            const bool ok = seen == P || (seen.compare(0, D.size(), D) == 0 &&
                                          std::regex_match(seen.begin() + static_cast<long>(D.size()), seen.end(), whole));
            if (!ok) ++torn;
        }
    };
    std::thread readers[] = {std::thread(read_while_running), std::thread(read_while_running)};
    std::vector<tool::Process> started;
    for (int i = 0; i < runs; ++i) started.push_back(tool::start(dir, "\tzmen\tn" + std::to_string(i) + "\t" + std::to_string(i)));
    int succeeded = 0;
    for (const auto& process : started) {
        const tool::Result result = tool::wait(process);
        EXPECT_EQ(result.exit_code, 0) << result.error_output;
        succeeded += result.exit_code == 0;
    }
    done = true;
    for (auto& reader : readers) reader.join();

    const std::string after = tool::read_file(doc);
    int present = 0;
    for (int i = 0; i < runs; ++i) {
        const std::string element = "<n" + std::to_string(i) + ">" + std::to_string(i) + "</n" + std::to_string(i) + ">";
        const bool found = after.find(element) != std::string::npos;
        EXPECT_TRUE(found) << element;
        present += found;
    }
    EXPECT_EQ(torn.load(), 0) << "reads saw a broken document";
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
    std::printf("parallel: %d runs succeeded, %d names present, %ld reads, %ld broken\n", succeeded, present, reads.load(), torn.load());
}

// Another process keeps flipping the link extern.xml between a settings document and a file
// that is none (no '>' in it) while runs change the document: a run writes only the file it
// read, so the other file is never written, and the document stays whole.
TEST_F(FileSystem, FlippingLinkNeverGetsTheFileThatWasNotReadWritten) {
    const std::string victim = "not a settings document, and not to be written";
    tool::write_file(dir + "/good.xml", P + "<port>0</port>");
    tool::write_file(dir + "/victim.xml", victim);
    ASSERT_EQ(symlink("good.xml", doc.c_str()), 0);
    std::atomic<bool> done{false};
    std::atomic<long> flips{0};
    std::thread flipper([&] {
        const std::string next = dir + "/flip";
        for (bool to_victim = true; !done; to_victim = !to_victim, ++flips) {
            unlink(next.c_str());
            if (symlink(to_victim ? "victim.xml" : "good.xml", next.c_str()) != 0 || rename(next.c_str(), doc.c_str()) != 0)
                break;
            std::this_thread::sleep_for(std::chrono::microseconds(50)); // leave the runs a core
        }
    });
    std::map<int, int> exit_codes;
    const auto start = std::chrono::steady_clock::now();
    int runs = 0;
    for (; runs < 3000 && std::chrono::steady_clock::now() - start < std::chrono::seconds(8); ++runs) {
        const tool::Result result = tool::run(dir, "\tzmen\tport\t" + std::to_string(runs));
        ++exit_codes[result.exit_code];
    }
    done = true;
    flipper.join();
    EXPECT_EQ(tool::read_file(dir + "/victim.xml"), victim) << "the file that was not read was written";
    const std::string good = tool::read_file(dir + "/good.xml");
    EXPECT_TRUE(std::regex_match(good, std::regex(std::regex_replace(D, std::regex(R"([?.])"), R"(\$&)") + "<port>[0-9]+</port>")))
        << good;
    EXPECT_EQ(tool::list_dir(dir), "extern.xml good.xml victim.xml");
    std::string seen;
    for (const auto& [code, count] : exit_codes) {
        seen += " " + std::to_string(code) + ": " + std::to_string(count);
        // 0 done; 32 refused (the file changed under the run); 100 read the other file.
        EXPECT_TRUE(code == 0 || code == 32 || code == 100) << "exit code " << code;
    }
    EXPECT_GT(exit_codes[0], 0);
    std::printf("flipping link: %d runs, %ld flips, exit codes%s\n", runs, flips.load(), seen.c_str());
}

// Hostile documents and arguments: each gives its number, or 0, promptly, and leaves the
// document as it was.
// Another program renames a file over the document right before each of the run's checks
// of it (through a library preloaded into the program): before the check that the name still
// leads to the file that was read, before the open for writing (checked on the open file),
// and before the last check ahead of the rename. The run gives 32 and the file swapped in
// stays as it was, whole, under the name.
TEST_F(FileSystem, FileRenamedOverTheDocumentRightBeforeACheckIsNeverWritten) {
    const std::string swapped = P + "<swapped>1</swapped>";
    struct Case {
        const char* before;
        const char* report;
    };
    for (const Case& c : {Case{"fstatat:1", "Error: Runtime error  32 at 0000000B"},
                          Case{"openat-write:1", "Error: Runtime error  32 at 0000000B"},
                          Case{"fstatat:2", "Error: Runtime error  32 at 00000011"}}) {
        SCOPED_TRACE(c.before);
        tool::write_file(doc, old_doc);
        tool::write_file(dir + "/swap.xml", swapped);
        const tool::Result result = tool::run(
            dir, set_port,
            {.environment = {std::string("LD_PRELOAD=") + EXTERN_SET_SWAP_PRELOAD,
                             std::string("EXTERN_SET_SWAP_BEFORE=") + c.before,
                             "ASAN_OPTIONS=verify_asan_link_order=0"}});
        EXPECT_EQ(result.exit_code, 32) << result.error_output;
        EXPECT_EQ(result.first_line(), c.report);
        EXPECT_EQ(tool::read_file(doc), swapped);
        EXPECT_EQ(tool::list_dir(dir), "extern.xml");
    }
}

// ---- the order of the flushes, read from a system call trace of the real program -----------

// One traced system call: its name and, for each descriptor argument, the path strace
// gives it (-y); `text` is the whole line.
struct Traced {
    std::string call;
    std::vector<std::string> paths; // of the descriptor arguments, in order
    std::vector<std::string> names; // the quoted string arguments, in order
    std::string text;
};

// Runs the tool under strace in `dir` and returns its calls of interest.
std::vector<Traced> trace_run(const std::string& dir, const std::vector<std::string>& args, int& exit_code) {
    const std::string log = dir + ".trace"; // beside the test directory, which the run lists
    std::vector<std::string> argv{"strace", "-f", "-qq", "-y", "-o", log, "-e",
                                  "trace=openat,write,pwrite64,ftruncate,fsync,fdatasync,sync_file_range,"
                                  "rename,renameat,renameat2,exit_group",
                                  EXTERN_SET_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // LeakSanitizer cannot stop a traced process: no leak check under the trace.
    const tool::Collected out =
        tool::collect(tool::spawn("/usr/bin/strace", argv, {"ASAN_OPTIONS=detect_leaks=0"}, dir, {}, 2));
    exit_code = out.exit_code;
    std::vector<Traced> calls;
    std::istringstream lines(tool::read_file(log));
    std::remove(log.c_str());
    static const std::regex call_re(R"(^\d+\s+(\w+)\((.*))");
    static const std::regex fd_re(R"(\b\d+<([^>]*)>)");
    static const std::regex name_re(R"re("([^"]*)")re");
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, call_re)) continue;
        Traced t{m[1], {}, {}, line};
        const std::string args_text = m[2];
        const std::string before_result = args_text.substr(0, args_text.rfind(") = "));
        for (std::sregex_iterator i(before_result.begin(), before_result.end(), fd_re), end; i != end; ++i)
            t.paths.push_back((*i)[1]);
        for (std::sregex_iterator i(before_result.begin(), before_result.end(), name_re), end; i != end; ++i)
            t.names.push_back((*i)[1]);
        calls.push_back(t);
    }
    return calls;
}

bool is_flush(const Traced& t) { return t.call == "fsync" || t.call == "fdatasync"; }
bool changes(const Traced& t) { return t.call == "write" || t.call == "pwrite64" || t.call == "ftruncate"; }

// The index of the last call matching `match` (-1: none).
template <typename Match> long last_of(const std::vector<Traced>& calls, Match match) {
    for (long i = static_cast<long>(calls.size()) - 1; i >= 0; --i)
        if (match(calls[static_cast<std::size_t>(i)])) return i;
    return -1;
}

std::string listing(const std::vector<Traced>& calls) {
    std::string text;
    for (const Traced& t : calls) text += t.text + "\n";
    return text;
}

// Replaced: the new file is flushed after its last write and before the rename; the
// directory that holds the file the name leads to (links followed) is flushed after the
// rename and before the exit. In place: the document is flushed after its last write and
// before the exit.
TEST_F(FileSystem, FlushesComeBeforeTheRenameAndTheExit) {
    struct Case {
        const char* title;
        const char* link;    // extern.xml is a link to this ("": the document itself)
        bool second_link;    // a second hard link makes the run write in place
    };
    for (const Case& c : {Case{"replaced", "", false}, Case{"replaced through a link", "real/settings.xml", false},
                          Case{"in place", "", true}}) {
        SCOPED_TRACE(c.title);
        const std::string real_dir = *c.link ? dir + "/real" : dir;
        const std::string real_doc = *c.link ? dir + "/" + c.link : doc;
        if (*c.link) {
            ASSERT_EQ(mkdir(real_dir.c_str(), 0755), 0);
            ASSERT_EQ(symlink(c.link, doc.c_str()), 0);
        }
        tool::write_file(real_doc, old_doc);
        if (c.second_link) {
            ASSERT_EQ(link(real_doc.c_str(), (dir + "/second").c_str()), 0);
        }
        int exit_code = -1;
        const std::vector<Traced> calls = trace_run(dir, {"zmen", "port", "80"}, exit_code);
        ASSERT_EQ(exit_code, 0) << listing(calls);
        ASSERT_EQ(tool::read_file(real_doc), new_doc);
        const long exit_at = last_of(calls, [](const Traced& t) { return t.call == "exit_group"; });
        ASSERT_GE(exit_at, 0) << listing(calls);
        if (c.second_link) {
            const auto on_doc = [&](const Traced& t) { return !t.paths.empty() && t.paths[0] == real_doc; };
            const long written = last_of(calls, [&](const Traced& t) { return changes(t) && on_doc(t); });
            const long flushed = last_of(calls, [&](const Traced& t) { return is_flush(t) && on_doc(t); });
            ASSERT_GE(written, 0) << listing(calls);
            EXPECT_GT(flushed, written) << "the document is not flushed after its last write\n" << listing(calls);
            EXPECT_LT(flushed, exit_at) << listing(calls);
        } else {
            const long renamed = last_of(calls, [&](const Traced& t) {
                return t.call.rfind("rename", 0) == 0 && t.paths.size() == 2 && t.paths[0] == real_dir &&
                       t.paths[1] == real_dir && t.names.size() == 2 && real_dir + "/" + t.names[1] == real_doc;
            });
            ASSERT_GE(renamed, 0) << "no rename onto " << real_doc << " in " << real_dir << "\n" << listing(calls);
            const std::string temp = real_dir + "/" + calls[static_cast<std::size_t>(renamed)].names[0];
            const auto on_temp = [&](const Traced& t) { return !t.paths.empty() && t.paths[0] == temp; };
            const long written = last_of(calls, [&](const Traced& t) { return changes(t) && on_temp(t); });
            const long flushed = last_of(calls, [&](const Traced& t) { return is_flush(t) && on_temp(t); });
            ASSERT_GE(written, 0) << listing(calls);
            EXPECT_GT(flushed, written) << "the new file is not flushed after its last write\n" << listing(calls);
            EXPECT_LT(flushed, renamed) << "the new file is not flushed before the rename\n" << listing(calls);
            const long dir_flushed = last_of(calls, [&](const Traced& t) {
                return is_flush(t) && t.paths.size() == 1 && t.paths[0] == real_dir;
            });
            EXPECT_GT(dir_flushed, renamed) << "the directory " << real_dir << " is not flushed after the rename\n"
                                            << listing(calls);
            EXPECT_LT(dir_flushed, exit_at) << listing(calls);
        }
        tool::remove_tree(dir);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    }
}

TEST_F(FileSystem, HostileInputsAnswerPromptlyAndChangeNothing) {
    std::string junk;
    unsigned seed = 12345;
    while (junk.size() < 100000) { // binary junk without 0x00
        seed = seed * 1103515245u + 12345u;
        const char c = static_cast<char>(seed >> 16);
        if (c) junk += c;
    }
    struct Hostile {
        const char* title;
        std::string before;
        std::string tail;
        std::vector<int> exit_codes; // the documented numbers it may give
    };
    const Hostile table[] = {
        {"a prolog of a megabyte", "<" + std::string(1 << 20, '?') + ">" + "<a>1</a>", "\tzmen\ta\t2", {0}},
        {"megabytes after an end mark", P + "<a>1</a>\x1A" + std::string(4 << 20, 'j'), "\tzmen\ta\t2", {0}},
        {"a name of 11 bytes", P + "<abcdefghijk>1</abcdefghijk>", "\tzmen\ta\t2", {100}},
        {"0x00 in a value", P + std::string("<a>1\0</a>", 10), "\tzmen\ta\t2", {100}},
        {"binary junk", junk, "\tzmen\ta\t2", {100, 201}},
        {"a 2001-byte result", P, "\tzmen\ta\t" + std::string(1949, 'v'), {201}},
        {"an argument of 100 KB", P, "\tzmen\ta\t" + std::string(100000, 'v'), {201}},
    };
    for (const Hostile& h : table) {
        tool::write_file(doc, h.before);
        const auto start = std::chrono::steady_clock::now();
        const tool::Result result = tool::run(dir, h.tail);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(std::find(h.exit_codes.begin(), h.exit_codes.end(), result.exit_code), h.exit_codes.end())
            << h.title << ": " << result.exit_code << " " << result.error_output;
        EXPECT_LT(took, std::chrono::seconds(3)) << h.title;
        if (result.exit_code != 0) {
            EXPECT_EQ(tool::read_file(doc), h.before) << h.title;
        } else {
            EXPECT_EQ(tool::read_file(doc), D + "<a>2</a>") << h.title;
        }
        EXPECT_EQ(tool::list_dir(dir), "extern.xml") << h.title;
    }
}

TEST_F(FileSystem, FifoNamedLikeTheDocumentIsNotWaitedFor) {
    ASSERT_EQ(mkfifo(doc.c_str(), 0644), 0);
    const auto start = std::chrono::steady_clock::now();
    // Another keyword: the document is not opened at all.
    EXPECT_EQ(tool::run(dir, "\tset\ta\t1").exit_code, 0);
    // The keyword: a pipe with no writer holds no document.
    const tool::Result result = tool::run(dir, "\tzmen\ta\t1");
    EXPECT_EQ(result.exit_code, 100);
    EXPECT_EQ(result.first_line(), "Error: Runtime error 100 at 00000006");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    struct stat st;
    ASSERT_EQ(lstat(doc.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

} // namespace

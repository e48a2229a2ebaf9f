// What only the Windows program shows: its message box call, its PE header, and the file
// sharing of Windows. Run under Wine.
#include "document_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <map>

namespace {

using cases::D;
using cases::P;

using Wine = DocumentDir;

TEST_F(Wine, MessageBoxHasNoOwnerCaptionErrorAndStyleZero) {
    const tool::Process process =
        tool::start_wine(dir, {tool::windows_path(EXTERN_SET_EXE), tool::hex("extern-set.exe\tzmen\tport\t80")}, {}, "+relay");
    const tool::Collected log = tool::collect(process);
    // The relay log holds the call with its arguments: owner, text, caption, style.
    // Pointers have 8 hexadecimal digits under 32-bit Wine, 16 under 64-bit Wine.
    const std::regex call(R"re(Call user32\.MessageBoxA\(([0-9a-f]+),[0-9a-f]+ "([^"]*)",[0-9a-f]+ "([^"]*)",([0-9a-f]+)\))re");
    std::vector<std::smatch> calls;
    for (std::sregex_iterator it(log.output.begin(), log.output.end(), call), end; it != end; ++it) calls.push_back(*it);
    ASSERT_EQ(calls.size(), 1u) << log.output.substr(0, 2000);
    EXPECT_EQ(std::stoull(calls[0][1], nullptr, 16), 0u) << "owner " << calls[0][1];
    EXPECT_EQ(calls[0][2], "Runtime error   2 at 00000003");
    EXPECT_EQ(calls[0][3], "Error");
    EXPECT_EQ(std::stoull(calls[0][4], nullptr, 16), 0u) << "style " << calls[0][4];
    EXPECT_NE(log.output.find("exit 2"), std::string::npos);
}

// The file calls of one run, from the relay log: each CreateFileA's path, and the path
// each WriteFile and FlushFileBuffers went to (handles are reused, so each use is matched
// with the last open that returned its handle), in order.
struct FileCall {
    std::string call; // CreateFileA, WriteFile, FlushFileBuffers, ReplaceFileA, ExitProcess
    std::string path; // the file it went to; ReplaceFileA: the replaced one
    std::string other; // ReplaceFileA: the replacement
};

std::vector<FileCall> file_calls(const std::string& log, std::string& thread) {
    static const std::regex call_re(R"re(^([0-9a-f]+):Call KERNEL32\.(\w+)\((.*)\) ret=)re");
    static const std::regex ret_re(R"re(^([0-9a-f]+):Ret  KERNEL32\.CreateFileA\(\) retval=([0-9a-f]+))re");
    static const std::regex string_re(R"re([0-9a-f]+ "((?:[^"\\]|\\.)*)")re");
    std::vector<FileCall> calls;
    std::map<unsigned long long, std::string> open;
    std::string opening;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, ret_re) && m[1] == thread) {
            open[std::stoull(m[2], nullptr, 16)] = opening;
            continue;
        }
        if (!std::regex_search(line, m, call_re)) continue;
        const std::string name = m[2];
        const std::string args = m[3];
        if (thread.empty() && name == "CreateFileA" && args.find("\"extern.xml\"") != std::string::npos) thread = m[1];
        if (m[1] != thread) continue;
        std::vector<std::string> strings;
        for (std::sregex_iterator i(args.begin(), args.end(), string_re), end; i != end; ++i) {
            strings.push_back(std::regex_replace(std::string((*i)[1]), std::regex(R"(\\\\)"), "\\"));
        }
        FileCall c{name, "", ""};
        if (name == "CreateFileA" && !strings.empty()) {
            opening = c.path = strings[0];
        } else if (name == "WriteFile" || name == "FlushFileBuffers") {
            c.path = open[std::stoull(args.substr(0, args.find(',')), nullptr, 16)];
        } else if (name == "ReplaceFileA" && strings.size() >= 2) {
            c.path = strings[0];
            c.other = strings[1];
        }
        calls.push_back(c);
    }
    return calls;
}

long last_call(const std::vector<FileCall>& calls, const std::string& call, const std::string& path) {
    for (long i = static_cast<long>(calls.size()) - 1; i >= 0; --i) {
        const FileCall& c = calls[static_cast<std::size_t>(i)];
        if (c.call == call && (path.empty() || c.path == path)) return i;
    }
    return -1;
}

// Replaced: the new file is flushed after its last write and before ReplaceFileA. In place:
// the document is flushed after its last write and before the exit. Read from the relay log.
TEST_F(Wine, FlushesComeBeforeTheReplaceAndTheExit) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "in place" : "replaced");
        tool::write_file(doc, old_doc);
        if (in_place) { // a second hard link
            ASSERT_EQ(link(doc.c_str(), (dir + "/second").c_str()), 0);
        }
        const tool::Process process = tool::start_wine(
            dir, {tool::windows_path(EXTERN_SET_EXE), tool::hex("extern-set.exe\tzmen\tport\t80")}, {}, "+relay");
        const tool::Collected log = tool::collect(process);
        ASSERT_NE(log.output.find("exit 0"), std::string::npos) << log.output.substr(0, 3000);
        ASSERT_EQ(tool::read_file(doc), D + "<port>80</port>");
        std::string thread;
        const std::vector<FileCall> calls = file_calls(log.output, thread);
        std::string listing;
        for (const FileCall& c : calls) listing += c.call + " " + c.path + " " + c.other + "\n";
        const long exit_at = last_call(calls, "ExitProcess", "");
        ASSERT_GE(exit_at, 0) << listing;
        const long replaced = last_call(calls, "ReplaceFileA", "");
        std::string written_file;
        if (in_place) {
            EXPECT_LT(replaced, 0) << listing;
            const long opened = last_call(calls, "CreateFileA", "");
            ASSERT_GE(opened, 0) << listing;
            // The document, by its full path, as the write-back opens it.
            for (const FileCall& c : calls)
                if (c.call == "WriteFile" && c.path.size() > 10 && c.path.substr(c.path.size() - 11) == "\\extern.xml")
                    written_file = c.path;
        } else {
            ASSERT_GE(replaced, 0) << listing;
            written_file = calls[static_cast<std::size_t>(replaced)].other;
        }
        ASSERT_FALSE(written_file.empty()) << listing;
        const long written = last_call(calls, "WriteFile", written_file);
        const long flushed = last_call(calls, "FlushFileBuffers", written_file);
        ASSERT_GE(written, 0) << written_file << "\n" << listing;
        EXPECT_GT(flushed, written) << written_file << " is not flushed after its last write\n" << listing;
        EXPECT_LT(flushed, in_place ? exit_at : replaced) << listing;
        if (!in_place) {
            EXPECT_LT(replaced, exit_at) << listing;
        }
        std::remove((dir + "/second").c_str());
    }
}

// On a window station no user can see (a service's), a message box would never be
// answered: the run ends at once with its number and shows none.
TEST_F(Wine, FailureOnAStationNoUserCanSeeEndsAtOnceWithoutABox) {
    const auto start = std::chrono::steady_clock::now();
    const tool::Process process = tool::start_wine(
        dir, {"--hidden-station", tool::windows_path(EXTERN_SET_EXE), tool::hex("extern-set.exe\tzmen\tport\t80")}, {},
        "-all");
    const tool::Collected out = tool::collect(process);
    EXPECT_NE(out.output.find("station flags 0"), std::string::npos) << "the station must be one no user sees: " << out.output;
    EXPECT_NE(out.output.find("exit 2"), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("box "), std::string::npos) << out.output;
    EXPECT_EQ(out.output.find("hangs"), std::string::npos) << out.output;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(Wine, DocumentHeldWithoutSharingGives32AndStaysUnchanged) {
    tool::write_file(doc, old_doc);
    const tool::Process process = tool::start_wine(
        dir, {"--hold", "extern.xml", tool::windows_path(EXTERN_SET_EXE), tool::hex("extern-set.exe\tzmen\tport\t80")}, {},
        "-all");
    const tool::Collected out = tool::collect(process);
    EXPECT_NE(out.output.find("box none Error|Runtime error  32 at 00000003"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("exit 32"), std::string::npos) << out.output;
    EXPECT_EQ(tool::read_file(doc), old_doc);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
}

// Another program has the document open for writing (sharing it with anyone): a run does
// not read or write it meanwhile, so no two writers mix.
TEST_F(Wine, DocumentOpenForWritingElsewhereGives32AndStaysUnchanged) {
    tool::write_file(doc, old_doc);
    const tool::Process process = tool::start_wine(
        dir,
        {"--hold-writing", "extern.xml", tool::windows_path(EXTERN_SET_EXE), tool::hex("extern-set.exe\tzmen\tport\t80")},
        {}, "-all");
    const tool::Collected out = tool::collect(process);
    EXPECT_NE(out.output.find("box none Error|Runtime error  32 at 00000003"), std::string::npos) << out.output;
    EXPECT_NE(out.output.find("exit 32"), std::string::npos) << out.output;
    EXPECT_EQ(tool::read_file(doc), old_doc);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
}

// Another program puts a file of its own in the document's place right before the open for
// writing (checked on the handle) and right before the check ahead of the replace (a test
// build does it): the run gives 32, the file swapped in stays, whole, under the name, and the
// document the other program moved away stays as it was.
TEST_F(Wine, FileRenamedOverTheDocumentRightBeforeACheckIsNeverWritten) {
    const std::string swapped = P + "<swapped>1</swapped>";
    for (const char* step : {"open_target", "replace"}) {
        tool::write_file(doc, old_doc);
        tool::write_file(dir + "/swap.xml", swapped);
        const tool::Process process = tool::start_wine(
            dir, {tool::windows_path(EXTERN_SET_OUTCOMES_EXE), tool::hex("extern-set.exe\tzmen\tport\t80")},
            {.environment = {std::string("EXTERN_SET_SWAP_BEFORE=") + step}}, "-all");
        const tool::Result result = tool::wait(process);
        EXPECT_EQ(result.exit_code, 32) << step << ": " << result.error_output;
        EXPECT_EQ(result.first_line(), std::string("Error: Runtime error  32 at ") +
                                           (std::string(step) == "replace" ? "00000011" : "0000000B"))
            << step;
        EXPECT_EQ(tool::read_file(doc), swapped) << step;
        EXPECT_EQ(tool::read_file(dir + "/old.xml"), old_doc) << step;
        EXPECT_EQ(tool::list_dir(dir), "extern.xml old.xml") << step;
        std::remove((dir + "/old.xml").c_str());
    }
}

TEST_F(Wine, ReadOnlyDocumentGives5AndStaysUnchanged) {
    tool::write_file(doc, old_doc);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(doc.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod(doc.c_str(), 0444), 0);
    const tool::Result result = tool::run(dir, "\tzmen\tport\t80", {.unprivileged = true});
    EXPECT_EQ(result.exit_code, 5);
    EXPECT_EQ(result.first_line(), "Error: Runtime error   5 at 0000000B");
    EXPECT_EQ(tool::read_file(doc), old_doc);
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
}

TEST_F(Wine, HardLinksKeepSharingTheDocument) {
    tool::write_file(doc, old_doc);
    ASSERT_EQ(link(doc.c_str(), (dir + "/other.xml").c_str()), 0);
    const tool::Result result = tool::run(dir, "\tzmen\tport\t80");
    EXPECT_EQ(result.exit_code, 0) << result.error_output;
    EXPECT_EQ(tool::read_file(doc), D + "<port>80</port>");
    EXPECT_EQ(tool::read_file(dir + "/other.xml"), D + "<port>80</port>");
    EXPECT_EQ(tool::list_dir(dir), "extern.xml other.xml");
}

ino_t inode_of(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// ReplaceFileA's documented failures, planted in a test build of the program: after each,
// extern.xml holds the old document and no temporary or backup file is left; a replace
// refused for lack of rights (5) writes the checked file in place; without a planted
// failure the replace leaves the new document, in a new file, and nothing else.
TEST_F(Wine, EveryFailedReplaceLeavesTheOldDocumentAndNothingElse) {
    struct Outcome {
        const char* planted;
        int exit_code;
        bool new_document;
        bool same_file;
    };
    for (const Outcome& o : {Outcome{"1175", 1175, false, true}, Outcome{"1176", 1176, false, true},
                             Outcome{"1177", 1177, false, true}, Outcome{"5", 0, true, true},
                             Outcome{"none", 0, true, false}}) {
        tool::write_file(doc, old_doc);
        const ino_t before = inode_of(doc);
        const tool::Process process = tool::start_wine(
            dir, {tool::windows_path(EXTERN_SET_OUTCOMES_EXE), tool::hex("extern-set.exe\tzmen\tport\t80")},
            {.environment = {std::string("EXTERN_SET_REPLACE_OUTCOME=") + o.planted}}, "-all");
        const tool::Result result = tool::wait(process);
        EXPECT_EQ(result.exit_code, o.exit_code) << o.planted << ": " << result.error_output;
        if (o.exit_code) {
            EXPECT_EQ(result.first_line(), "Error: Runtime error " + std::string(o.planted) + " at 00000011") << o.planted;
        }
        EXPECT_EQ(tool::read_file(doc), o.new_document ? D + "<port>80</port>" : old_doc) << o.planted;
        EXPECT_EQ(inode_of(doc) == before, o.same_file) << o.planted;
        EXPECT_EQ(tool::list_dir(dir), "extern.xml") << o.planted;
    }
}

// The DOS attributes Wine keeps for a file ("0x6": hidden and system), or "" for none.
std::string dos_attributes(const std::string& path) {
    char value[32] = {};
    const ssize_t size = getxattr(path.c_str(), "user.DOSATTRIB", value, sizeof value - 1);
    return size > 0 ? std::string(value, static_cast<std::size_t>(size)) : "";
}

// A run keeps the document's attributes, and gives none to a document that had none.
TEST_F(Wine, ReplacedDocumentKeepsItsAttributes) {
    for (const char* attributes : {"", "0x2", "0x4", "0x6"}) { // Wine keeps no archive attribute
        tool::write_file(doc, old_doc);
        if (*attributes) {
            ASSERT_EQ(setxattr(doc.c_str(), "user.DOSATTRIB", attributes, std::strlen(attributes), 0), 0);
        }
        const tool::Result result = tool::run(dir, "\tzmen\tport\t80");
        EXPECT_EQ(result.exit_code, 0) << attributes << ": " << result.error_output;
        EXPECT_EQ(tool::read_file(doc), D + "<port>80</port>") << attributes;
        EXPECT_EQ(dos_attributes(doc), attributes);
        EXPECT_EQ(tool::list_dir(dir), "extern.xml");
        std::remove(doc.c_str());
    }
}

// Files of the tool's own naming left by a run that was cut off are removed by the next
// run; files of other names stay.
TEST_F(Wine, LeftoversOfCutOffRunsAreRemoved) {
    tool::write_file(doc, old_doc);
    for (const char* name : {"~x1A2B.tmp", "~x00ff.bak", "~xZZZZ.tmp", "~x12345.tmp", "~x1234.txt"})
        tool::write_file(dir + "/" + name, "left");
    const tool::Result result = tool::run(dir, "\tzmen\tport\t80");
    EXPECT_EQ(result.exit_code, 0) << result.error_output;
    EXPECT_EQ(tool::read_file(doc), D + "<port>80</port>");
    EXPECT_EQ(tool::list_dir(dir), "extern.xml ~x1234.txt ~x12345.tmp ~xZZZZ.tmp");
}

// A run cut off between the steps of its replace leaves no extern.xml, the old document
// under its backup name and the new one under its temporary name: the next run puts the
// old one back and changes it.
TEST_F(Wine, DocumentLeftUnderItsBackupNameIsPutBack) {
    tool::write_file(dir + "/~x1A2B.bak", P + "<a>1</a>");
    tool::write_file(dir + "/~x1A2B.tmp", P + "<a>2</a>");
    const tool::Result result = tool::run(dir, "\tzmen\tport\t80");
    EXPECT_EQ(result.exit_code, 0) << result.error_output;
    EXPECT_EQ(tool::read_file(doc), D + "<a>1</a><port>80</port>");
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
}

// A document whose full path takes 244 to 259 characters is replaced all the same: the
// temporary file's name is no longer than extern.xml.
TEST_F(Wine, DocumentWithALongFullPathIsReplaced) {
    const std::string windows_dir = tool::windows_path(dir);
    for (std::size_t length : {244u, 252u, 259u}) {
        // Z:\...\<folder>\extern.xml, `length` characters in all.
        const std::size_t folder = length - windows_dir.size() - 1 - std::strlen("\\extern.xml");
        const std::string deep = dir + "/" + std::string(folder, 'd');
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0) << deep;
        ASSERT_EQ((windows_dir + "\\" + std::string(folder, 'd') + "\\extern.xml").size(), length);
        tool::write_file(deep + "/extern.xml", old_doc);
        const ino_t before = inode_of(deep + "/extern.xml");
        const tool::Result result = tool::run(deep, "\tzmen\tport\t80");
        EXPECT_EQ(result.exit_code, 0) << length << ": " << result.error_output;
        EXPECT_EQ(tool::read_file(deep + "/extern.xml"), D + "<port>80</port>") << length;
        EXPECT_NE(inode_of(deep + "/extern.xml"), before) << length << ": written in place, not replaced";
        EXPECT_EQ(tool::list_dir(deep), "extern.xml") << length;
        std::remove((deep + "/extern.xml").c_str());
        rmdir(deep.c_str());
    }
}

// Runs at once on one document, half of them reaching its folder through another drive
// (T: is /tmp in the prefix): they take turns all the same, so no update is lost and no
// temporary file is left.
TEST_F(Wine, ParallelRunsThroughTwoSpellingsOfOneFolderLoseNoUpdate) {
    const std::string drive = std::string(WINE_PREFIX) + "/dosdevices/t:";
    struct stat st;
    if (lstat(drive.c_str(), &st) != 0) {
        ASSERT_EQ(symlink("/tmp", drive.c_str()), 0);
    }
    ASSERT_EQ(dir.rfind("/tmp/", 0), 0u) << dir;
    const std::string through_t = "T:\\" + dir.substr(5);
    tool::write_file(doc, P);
    constexpr int runs = 24;
    std::vector<tool::Process> started;
    for (int i = 0; i < runs; ++i) {
        std::vector<std::string> args{tool::windows_path(EXTERN_SET_EXE),
                                      tool::hex("extern-set.exe\tzmen\tn" + std::to_string(i) + "\tv")};
        if (i % 2) args.insert(args.begin(), {"--dir", through_t});
        started.push_back(tool::start_wine(dir, args, {}, "-all"));
    }
    for (const auto& process : started) {
        const tool::Result result = tool::wait(process);
        EXPECT_EQ(result.exit_code, 0) << result.error_output;
    }
    const std::string after = tool::read_file(doc);
    int lost = 0;
    for (int i = 0; i < runs; ++i) {
        const std::string element = "<n" + std::to_string(i) + ">v</n" + std::to_string(i) + ">";
        lost += after.find(element) == std::string::npos;
    }
    EXPECT_EQ(lost, 0) << after;
    EXPECT_EQ(tool::list_dir(dir), "extern.xml");
}

} // namespace

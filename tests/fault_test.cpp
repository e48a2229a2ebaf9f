// Every platform call of a run made to fail, one at a time: the run must end with that
// call's error and step, leave the old or the new document whole, no temporary file, no open
// handle, no lock and no heap block.
#include "fake/fake_platform.h"
#include "settings/change.h"
#include "shell/shell.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using platform::Call;
using shell::Step;

const std::string D = R"(<?xml version="1.0" encoding="Windows-1250"?>)";
const std::string P = R"(<?xml version="1.0"?>)";
const std::string long_value(150, 'x'); // documents longer than one 128-byte transfer

struct Scenario {
    const char* title;
    std::string before;
    const char* line; // the command line
    std::string after;
    bool directory_writable = true;
    bool partial_writes = true; // a failing write has written half its bytes
};

struct Expected {
    std::uint32_t number;
    Step step;
};

// What a run reports when `call` fails with `error`; number 0: the run recovers.
Expected expected_for(Call call, std::uint32_t error) {
    switch (call) {
    case Call::heap_get: return {shell::no_memory, Step::heap_get};
    case Call::heap_release: return {shell::release_refused, Step::heap_release};
    case Call::open_read:
    case Call::try_lock: return {error, Step::open};
    case Call::same_file: return {error, Step::lock};
    case Call::identify: return {error, Step::open};
    case Call::open_target: return {error, Step::reopen};
    case Call::read: return {error, Step::read};
    case Call::file_type: return {shell::unknown_file_type, Step::file_type};
    case Call::file_size:
    case Call::seek: return {error, Step::position};
    case Call::write: return {error, Step::write};
    case Call::set_end: return {error, Step::truncate};
    case Call::flush: return {error, Step::flush};
    case Call::close: return {error, Step::close};
    case Call::create_temp:
    case Call::replace: // refused for lack of rights: written in place instead
        return error == platform::access_denied ? Expected{0, Step::none} : Expected{error, Step::replace};
    case Call::none: break;
    }
    return {0, Step::none};
}

const Scenario scenarios[] = {
    {"change", P + "<a>" + long_value + "</a><port>8</port><b>2</b>", "p\tzmen\tport\t80",
     D + "<a>" + long_value + "</a><port>80</port><b>2</b>"},
    {"append", P + "<a>1</a>", "p\tzmen\tport\t80", D + "<a>1</a><port>80</port>"},
    {"end_mark_tail", P + "<a>1</a>\x1A" + long_value, "p\tzmen\ta\t22", D + "<a>22</a>"},
    // In place. A write that the device cuts short part way cannot be undone in place, so
    // here a failing call changes nothing; through a temporary file it may.
    // The document grows: a failed write must not leave it longer than it was.
    {"in_place_grows", P + "<a>1</a>", "p\tzmen\tport\t80", D + "<a>1</a><port>80</port>", false, false},
    // In place, the document shrinks.
    {"in_place_shrinks", P + "<a>" + long_value + "</a>", "p\tzmen\ta\t1", D + "<a>1</a>", false, false},
};

// Each call fails with a device error, then with access denied (which makes a refused
// replace write in place).
TEST(Faults, EveryPlatformCallFailingLeavesTheOldOrTheNewDocument) {
    for (const platform::Error error : {platform::Error{1117}, platform::access_denied})
    for (const Scenario& scenario : scenarios) {
        long points = 0;
        for (long k = 1;; ++k) {
            platform::State state;
            state.error = error;
            state.crash_old = scenario.before;
            state.crash_new = scenario.after;
            const auto original = platform::make_file(scenario.before);
            state.directory["extern.xml"] = original;
            state.directory_writable = scenario.directory_writable;
            state.fail_at = k;
            state.partial_writes = scenario.partial_writes;
            platform::System sys;
            sys.state = &state;
            std::string line = scenario.line;
            const shell::Failure failure = shell::run(sys, line.data());

            const std::string where = std::string(scenario.title) + ", error " + std::to_string(error) + ", call " + std::to_string(k) + " (" +
                                      platform::call_name(state.failed) + ")";
            const std::string doc = state.directory.count("extern.xml") ? state.directory["extern.xml"]->bytes : "<gone>";
            // In place, a failed cut leaves the new document, an end mark, and old bytes that
            // lie outside the document: it reads as the new one.
            const bool reads_as_new = doc.compare(0, scenario.after.size() + 1, scenario.after + '\x1A') == 0;
            EXPECT_TRUE(doc == scenario.before || doc == scenario.after ||
                        (!scenario.directory_writable && reads_as_new &&
                         (state.failed == Call::seek || state.failed == Call::set_end)))
                << where << ": " << doc;
            EXPECT_EQ(state.directory.size(), 1u) << where << ": a temporary file was left";
            EXPECT_TRUE(state.open_files.empty()) << where << ": a handle was left open";
            EXPECT_EQ(state.lock_holder, -1) << where << ": the lock was kept";
            EXPECT_TRUE(state.blocks.empty()) << where << ": a heap block leaked";

            // The crash model: written through a replace, a crash before any call leaves the old
            // or the new document; after the run it leaves what the run left (after a success,
            // the new document), in place too, unless the flush itself failed.
            const bool in_place = original->version != 0; // the document itself was written
            if (!in_place) {
                for (const std::string& fault : state.crash_faults) ADD_FAILURE() << where << ": " << fault;
            }
            for (const std::string& image : platform::crash_images(state, "extern.xml")) {
                if (state.failed != Call::flush) {
                    EXPECT_EQ(image, doc) << where << ": a crash after the run";
                }
            }

            if (state.failed == Call::none) { // the run got past its last call
                EXPECT_EQ(failure.number, 0u) << where;
                EXPECT_EQ(doc, scenario.after) << where;
                break;
            }
            ++points;
            const Expected expected = expected_for(state.failed, state.error);
            EXPECT_EQ(failure.number, expected.number) << where;
            EXPECT_EQ(failure.step, expected.step) << where;
            if (expected.number == 0) {
                EXPECT_EQ(doc, scenario.after) << where;
            }
        }
        std::printf("%s, error %u: %ld fault points\n", scenario.title, static_cast<unsigned>(error), points);
    }
}

// A run that finished between this run's lock and its open has put a new document in place:
// this run must take the lock again, on the new document, and change that one.
TEST(Lock, IsTakenAgainWhenTheDocumentWasReplaced) {
    platform::State state;
    const auto old_node = platform::make_file(P + "<a>1</a>");
    state.directory["extern.xml"] = old_node;
    const auto other_runs = platform::make_file(D + "<a>1</a><b>2</b>");
    state.swap = platform::Swap::rename_over; // right after the lock: heap_get, heap_get, try_lock, then this
    state.swap_in = other_runs;
    state.swap_at = 4;
    platform::System sys;
    sys.state = &state;
    std::string line = "p\tzmen\tc\t3";
    const shell::Failure failure = shell::run(sys, line.data());
    EXPECT_EQ(failure.number, 0u);
    EXPECT_EQ(state.directory["extern.xml"]->bytes, D + "<a>1</a><b>2</b><c>3</c>");
    EXPECT_EQ(old_node->bytes, P + "<a>1</a>");
    EXPECT_EQ(state.locked_node, other_runs) << "the lock must end up on the document in place";
    EXPECT_TRUE(state.open_files.empty());
    EXPECT_EQ(state.lock_holder, -1);
}

// Another program changes what extern.xml leads to before each call of a run in turn: a new
// file renamed over it, the link it is retargeted, or its bytes rewritten in place (same
// size). Whatever the moment, a run writes only into the file it read, a document built
// from what it read: every file holds what the change left, or (after a reported success,
// one file at most) the change of the run applied to exactly that. A run that cannot be
// sure of that fails with 32 and writes nothing. (Another program writing the same file
// while the run writes it in place is the one change that cannot be kept apart.)
TEST(Swap, DuringARunTheFileThatWasNotReadIsNeverWritten) {
    using platform::Swap;
    const std::string original = P + "<port>8</port><a>1</a>";
    const std::string changed = P + "<port>8</port><a>2</a>"; // what the change brings, same size
    auto run_applied_to = [](const std::string& bytes) {
        return D + "<port>80</port><a>" + bytes.substr(bytes.size() - 5, 1) + "</a>";
    };
    struct Kind {
        const char* title;
        Swap swap;
        bool directory_writable;
    };
    const Kind kinds[] = {
        {"rename_over", Swap::rename_over, true},          {"retarget", Swap::retarget, true},
        {"rewrite", Swap::rewrite, true},                  {"rename_over_in_place", Swap::rename_over, false},
        {"retarget_in_place", Swap::retarget, false},      {"rewrite_in_place", Swap::rewrite, false},
    };
    for (const Kind& kind : kinds) {
        long refused = 0;
        long written = 0;
        for (long k = 1;; ++k) {
            platform::State state;
            if (kind.swap == Swap::retarget) { // extern.xml -> good.xml, made to point at victim.xml
                state.directory["extern.xml"] = platform::make_link("good.xml");
                state.directory["good.xml"] = platform::make_file(original);
                state.directory["victim.xml"] = platform::make_file(changed);
                state.swap_link = "victim.xml";
            } else {
                state.directory["extern.xml"] = platform::make_file(original);
                state.swap_in = platform::make_file(changed);
            }
            state.directory_writable = kind.directory_writable;
            state.swap = kind.swap;
            state.swap_at = k;
            // What every name holds right after the change: the change alone, on a copy.
            platform::State alone = state;
            for (auto& [name, node] : alone.directory) node = std::make_shared<platform::Node>(*node);
            if (alone.swap_in) alone.swap_in = std::make_shared<platform::Node>(*alone.swap_in);
            platform::swap_now(alone);

            platform::System sys;
            sys.state = &state;
            std::string line = "p\tzmen\tport\t80";
            const shell::Failure failure = shell::run(sys, line.data());
            const std::string where = std::string(kind.title) + ", change before call " + std::to_string(k);
            EXPECT_TRUE(state.open_files.empty()) << where;
            EXPECT_EQ(state.lock_holder, -1) << where;
            EXPECT_TRUE(state.blocks.empty()) << where;
            if (!state.swapped) { // the run ended before call k
                EXPECT_EQ(failure.number, 0u) << where;
                break;
            }
            if (failure.number) {
                ++refused;
                EXPECT_EQ(failure.number, 32u) << where;
                EXPECT_TRUE(failure.step == Step::reopen || failure.step == Step::replace) << where;
            }
            EXPECT_EQ(state.directory.size(), alone.directory.size()) << where << ": a file was added or removed";
            // Writing in place cannot stop another program that writes the same file at the
            // same moment: after the run's check, their bytes and the run's mix in that file.
            const bool rewritten_while_writing_in_place = kind.swap == Swap::rewrite && !kind.directory_writable &&
                                                           state.target_opened_at && state.target_opened_at < k;
            int changed_files = 0;
            for (const auto& [name, node] : alone.directory) {
                ASSERT_TRUE(state.directory.count(name)) << where << ": " << name << " is gone";
                const platform::Node& now = *state.directory[name];
                EXPECT_EQ(now.link, node->link) << where << ": " << name;
                if (now.bytes == node->bytes) continue;
                ++changed_files;
                EXPECT_EQ(failure.number, 0u) << where << ": " << name << " was written by a failed run";
                if (!rewritten_while_writing_in_place) {
                    EXPECT_EQ(now.bytes, run_applied_to(node->bytes)) << where << ": " << name << " was written from another file";
                }
            }
            EXPECT_LE(changed_files, 1) << where;
            written += changed_files;
        }
        EXPECT_GT(refused, 0) << kind.title;
        std::printf("%s: %ld change points refused with 32, %ld with the change kept and written into\n", kind.title,
                    refused, written);
    }
}

} // namespace

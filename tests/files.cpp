// Files and directories for the end-to-end tests.
#include "tool.h"

#include <csignal>

#include <cerrno>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace tool {

namespace {

// Tells the parent why a child could not become the program: written to a pipe that closes
// by itself when exec succeeds.
[[noreturn]] void child_failed(int report, const char* what) {
    const std::string text = std::string(what) + ": " + std::strerror(errno);
    (void)!write(report, text.data(), text.size());
    _exit(127);
}

} // namespace

Process spawn(const std::string& program, std::vector<std::string> argv, const std::vector<std::string>& env,
              const std::string& dir, const Options& options, int captured) {
    int pipe_ends[2];
    int report[2];
    if (pipe(pipe_ends) != 0 || pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(report[0]);
        std::vector<char*> args;
        for (auto& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        // What is not captured goes nowhere: a process left behind (Wine's services) must
        // not hold the test runner's output open.
        const int nothing = open("/dev/null", O_RDWR);
        dup2(nothing, 0);
        dup2(captured & 1 ? pipe_ends[1] : nothing, 1);
        dup2(captured & 2 ? pipe_ends[1] : nothing, 2);
        close(nothing);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        if (options.closed_error_output) {
            int gone[2];
            if (pipe(gone) != 0) child_failed(report[1], "pipe");
            close(gone[0]);
            dup2(gone[1], 2);
            close(gone[1]);
        }
        // The program gets the signals at their default actions, whatever the test runner
        // had: it must set what it needs itself.
        for (const int signal : {SIGPIPE, SIGXFSZ}) std::signal(signal, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (chdir(dir.c_str()) != 0) child_failed(report[1], ("chdir " + dir).c_str());
        for (const auto& setting : env) putenv(const_cast<char*>(setting.c_str()));
        for (const auto& setting : options.environment) putenv(const_cast<char*>(setting.c_str()));
        if (options.file_size_limit >= 0) {
            const auto limit = static_cast<rlim_t>(options.file_size_limit);
            const rlimit both{limit, limit};
            if (setrlimit(RLIMIT_FSIZE, &both) != 0) child_failed(report[1], "setrlimit");
        }
        if (options.open_file_limit >= 0) {
            const auto limit = static_cast<rlim_t>(options.open_file_limit);
            const rlimit both{limit, limit};
            if (setrlimit(RLIMIT_NOFILE, &both) != 0) child_failed(report[1], "setrlimit");
        }
        if (options.unprivileged && geteuid() == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
                child_failed(report[1], "becoming uid 65534");
        }
        execvp(program.c_str(), args.data());
        child_failed(report[1], ("exec " + program + (options.unprivileged ? " as uid 65534" : "")).c_str());
    }
    close(pipe_ends[1]);
    close(report[1]);
    char why[512];
    const ssize_t got = read(report[0], why, sizeof why);
    close(report[0]);
    if (got > 0) { // the harness failed, not the tool: never pass that off as an exit code
        close(pipe_ends[0]);
        waitpid(pid, nullptr, 0);
        throw std::runtime_error("the test could not start the program: " + std::string(why, static_cast<std::size_t>(got)));
    }
    return {pid, pipe_ends[0]};
}

std::string reachable_copy(const std::string& path) {
    // One directory per test process, removed when it ends.
    struct Copies {
        std::string dir;
        std::map<std::string, std::string> made;
        ~Copies() {
            if (!dir.empty()) remove_tree(dir);
        }
    };
    static Copies copies;
    if (auto it = copies.made.find(path); it != copies.made.end()) return it->second;
    if (copies.dir.empty()) {
        char name[] = "/tmp/extern-set-programs.XXXXXX";
        if (!mkdtemp(name) || chmod(name, 0755) != 0) throw std::runtime_error("cannot make a directory for program copies");
        copies.dir = name;
    }
    const std::string copy = copies.dir + "/" + std::to_string(copies.made.size()) + "-" +
                             std::filesystem::path(path).filename().string();
    std::filesystem::copy_file(path, copy);
    if (chmod(copy.c_str(), 0755) != 0) throw std::runtime_error("chmod " + copy);
    return copies.made[path] = copy;
}

Result run(const std::string& dir, const std::string& tail, const Options& options) {
    return wait(start(dir, tail, options));
}

Collected collect(Process process) {
    // Reads until the process has ended and the pipe is drained; a process it left behind
    // may keep the pipe open, so its end is not waited for.
    Collected result{-1, {}};
    fcntl(process.output, F_SETFL, fcntl(process.output, F_GETFL) | O_NONBLOCK);
    char buffer[4096];
    bool ended = false;
    int status = 0;
    for (;;) {
        const ssize_t got = read(process.output, buffer, sizeof buffer);
        if (got > 0) {
            result.output.append(buffer, static_cast<std::size_t>(got));
            continue;
        }
        if (got == 0 || ended) break; // end of the pipe, or drained after the process ended
        ended = waitpid(process.pid, &status, WNOHANG) == process.pid;
        if (!ended) {
            pollfd wait_for{process.output, POLLIN, 0};
            poll(&wait_for, 1, 10);
        }
    }
    if (!ended) waitpid(process.pid, &status, 0);
    close(process.output);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    return result;
}

std::string make_dir() {
    char name[] = "/tmp/extern-set-test.XXXXXX";
    if (!mkdtemp(name)) throw std::runtime_error("mkdtemp");
    return name;
}

void remove_tree(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(dir, ignored);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error("cannot write " + path);
}

std::string list_dir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    std::string all;
    for (const auto& name : names) all += (all.empty() ? "" : " ") + name;
    return all;
}

} // namespace tool

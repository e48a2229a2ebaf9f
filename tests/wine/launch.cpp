// Test launcher, run under Wine: starts a program with an exact command line, answers its
// message boxes, and reports what it saw.
//
//   launch.exe [--hold <file>] [--hold-writing <file>] [--hidden-station] [--error-mode <n>] [--dir <dir>] <program> <command line in hexadecimal>
//
// --hold keeps <file> open without sharing while the program runs, as another program may.
// --hold-writing keeps it open for writing, sharing reading, writing and deleting with anyone.
// --hidden-station starts it on a window station of its own that no user can see, as a
// service or a task that runs whether the user is logged on or not is started.
// --dir starts it in <dir> (a Windows path) rather than in the launcher's own directory.
// --error-mode sets the error mode the program inherits; the program's own SetErrorMode
// calls show what it made of it.
// Prints one line "box <owner> <caption>|<text>" per message box (owner "none" when it has
// no owner window), then "exit <code>". A hexadecimal command line passes TABs, blanks and
// quotes through unchanged.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

int hex_digit(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string decode(const char* hex) {
    std::string out;
    for (; hex[0] && hex[1]; hex += 2) out += static_cast<char>(hex_digit(hex[0]) * 16 + hex_digit(hex[1]));
    return out;
}

// Reports and closes the message boxes the process `pid` shows.
void answer_boxes(DWORD pid) {
    HWND box = nullptr;
    while ((box = FindWindowExA(nullptr, box, "#32770", nullptr)) != nullptr) {
        DWORD owner_pid = 0;
        GetWindowThreadProcessId(box, &owner_pid);
        if (owner_pid != pid || !IsWindowVisible(box)) continue;
        char caption[256] = {};
        char text[512] = {};
        GetWindowTextA(box, caption, sizeof caption);
        GetDlgItemTextA(box, 0xFFFF, text, sizeof text); // the message text's static control
        std::printf("box %s %s|%s\n", GetWindow(box, GW_OWNER) ? "some" : "none", caption, text);
        std::fflush(stdout);
        PostMessageA(box, WM_COMMAND, IDOK, 0);
        Sleep(20);
    }
}

} // namespace

int main(int argc, char** argv) {
    HANDLE held = INVALID_HANDLE_VALUE;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    char desktop[] = "extern-set-hidden\\Default";
    const char* directory = nullptr;
    while (argc > 3 && argv[1][0] == '-' && argv[1][1] == '-') {
        const std::string option = argv[1];
        if (option == "--hold" || option == "--hold-writing") {
            const bool writing = option == "--hold-writing";
            held = CreateFileA(argv[2], writing ? GENERIC_WRITE : GENERIC_READ,
                               writing ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE : 0, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (held == INVALID_HANDLE_VALUE) {
                std::printf("hold-failed %lu\n", GetLastError());
                return 3;
            }
            argv += 2;
            argc -= 2;
        } else if (option == "--dir") {
            directory = argv[2];
            argv += 2;
            argc -= 2;
        } else if (option == "--error-mode") {
            SetErrorMode(static_cast<UINT>(std::strtoul(argv[2], nullptr, 0)));
            argv += 2;
            argc -= 2;
        } else if (option == "--hidden-station") {
            // A station created here carries no WSF_VISIBLE flag; its desktop is made from
            // inside it.
            HWINSTA own = GetProcessWindowStation();
            HWINSTA hidden = CreateWindowStationA("extern-set-hidden", 0, WINSTA_ALL_ACCESS, nullptr);
            if (!hidden || !SetProcessWindowStation(hidden) ||
                !CreateDesktopA("Default", nullptr, nullptr, 0, GENERIC_ALL, nullptr) || !SetProcessWindowStation(own)) {
                std::printf("station-failed %lu\n", GetLastError());
                return 3;
            }
            USEROBJECTFLAGS flags{};
            DWORD needed = 0;
            GetUserObjectInformationA(hidden, UOI_FLAGS, &flags, sizeof flags, &needed);
            std::printf("station flags %lu\n", flags.dwFlags);
            startup.lpDesktop = desktop;
            argv += 1;
            argc -= 1;
        } else {
            break;
        }
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: launch.exe [--hold <file>] [--hold-writing <file>] [--hidden-station] [--error-mode <n>] [--dir <dir>] <program> <command line in hex>\n");
        return 2;
    }
    std::string line = decode(argv[2]);
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(argv[1], line.data(), nullptr, nullptr, FALSE, 0, nullptr, directory, &startup, &process)) {
        std::printf("start-failed %lu\n", GetLastError());
        return 3;
    }
    // A program that does not end within 20 seconds is ended, and said to hang.
    const DWORD started = GetTickCount();
    while (WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT) {
        answer_boxes(process.dwProcessId);
        if (GetTickCount() - started > 20000) {
            TerminateProcess(process.hProcess, 1);
            std::printf("hangs\n");
            return 4;
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    std::printf("exit %lu\n", code);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    return 0;
}

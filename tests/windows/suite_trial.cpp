// Tries windows_tests itself: gives it wrong programs, fake_program.exe under
// the programs' names with one fault each in a folder of its own, and checks
// that it fails, naming the cases that each fault breaks, and that every case
// gives its child the handles it says and no other: none of them may hold the
// suite's own standard handles, files named "suite-" beside them. Each trial
// runs only the cases it checks, as a process start is slow under emulation;
// programs that hang have a short time limit, the others the suite's own, as a
// slow machine needs it.
// windows_tests.exe and fake_program.exe lie beside it.
//
//     suite_trial
//
// Prints "ok" or "FAIL" for every check, and "N passed, N failed" last;
// exits 0 when every check passed, 1 otherwise.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

#include "own_folder.h"

namespace {

// What the suite must say of a case: FAIL, with these words in the reason.
struct Expected {
    const char* case_name;
    const char* reason;
};

struct Trial {
    const wchar_t* fault;       // as fake_program.cpp names it
    const wchar_t* time_limit;  // the suite's, in seconds: empty for its own
    Expected expected[5];
    HANDLE suite = nullptr;
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    wchar_t folder[MAX_PATH + 1] = L"";
};

const char* const listing_case = "hanreduce lists what LCMapStringW changes here";
const char* const stdin_closed_case =
    "hanreduce lists the same with arguments, another environment and stdin closed";
const char* const live_pipe_case = "the scan writes its whole listing into a pipe read to the end";

Trial trials[] = {
    {L"wrong_line",
     L"",
     {{listing_case, "expected"},
      // 0x4E00 is line 0x4E00 - 0x20 + 1 of the scan of every unit.
      {"the scan lists every unit that the mapping changes, in order",
       "line 19937 is \"0x4E00, 0x4E01"}}},
    {L"ignores_write_failure",
     L"",
     {{"hanreduce fails once with a handle not open for writing", "exit status 0"},
      {"the scan stops at the first failed write", "exit status 0"}}},
    {L"hangs",
     L"5",
     {{listing_case, "hanreduce.exe did not end within 5 s"},
      {live_pipe_case, "scan_every_unit.exe did not end within 5 s"}}},
    {L"shows_handles",
     L"",
     {{listing_case, "stdin char, stdout disk, stderr disk"},
      {stdin_closed_case, "stdin closed, stdout disk, stderr disk"},
      {live_pipe_case, "stdin char, stdout pipe, stderr disk"},
      {"hanreduce without standard handles but stderr fails once",
       "stdin closed, stdout closed, stderr disk"},
      // With no stderr it can say nothing: but where it is given the
      // suite's own, the suite's output shows it.
      {"hanreduce without standard handles fails", "exit status 0"}}},
};
// The suite's own limit for its runs, and a minute for itself.
constexpr DWORD trial_time_limit_ms = 180 * 1000;

wchar_t here[MAX_PATH + 1];  // this program's folder, with a separator at its end

int passed = 0;
int failed = 0;

void check(bool ok, const wchar_t* fault, const char* what, const char* detail = "") {
    ++(ok ? passed : failed);
    std::printf("%s windows_tests with programs that %ls: %s%s\n", ok ? "ok  " : "FAIL", fault,
                what, detail);
}

bool join(wchar_t (&path)[MAX_PATH + 1], const wchar_t* folder, const wchar_t* name) {
    return std::swprintf(path, MAX_PATH + 1, L"%ls%ls", folder, name) > 0;
}

// Paths and a command line, off the stack: a stack over a page needs probing,
// and clang-cl's probe is in Visual C++'s runtime.
wchar_t temporary[MAX_PATH + 1];
wchar_t path[MAX_PATH + 1];
wchar_t from[MAX_PATH + 1];
wchar_t suite[MAX_PATH + 1];
wchar_t command_line[4 * MAX_PATH];
char suite_output[256 * 1024];

// Makes the trial's folder of wrong programs and starts the suite on it, with
// its output in a file of its own.
bool start(Trial& trial) {
    if (GetTempPathW(MAX_PATH + 1, temporary) == 0 ||
        std::swprintf(trial.folder, MAX_PATH + 1, L"%lshanscan-trial-%lu-%ls\\", temporary,
                      GetCurrentProcessId(), trial.fault) < 0 ||
        !CreateDirectoryW(trial.folder, nullptr) || !join(from, here, L"fake_program.exe")) {
        return false;
    }
    for (const wchar_t* program : {L"hanreduce.exe", L"hanexpand.exe", L"scan_every_unit.exe"}) {
        if (!join(path, trial.folder, program) || !CopyFileW(from, path, FALSE)) {
            return false;
        }
    }
    char fault[32];
    const int fault_length = std::snprintf(fault, sizeof fault, "%ls", trial.fault);
    if (fault_length < 0 || static_cast<size_t>(fault_length) >= sizeof fault) {
        return false;
    }
    DWORD written = 0;
    const HANDLE fault_file =
        join(path, trial.folder, L"fault.txt")
            ? CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)
            : INVALID_HANDLE_VALUE;
    if (fault_file == INVALID_HANDLE_VALUE) {
        return false;
    }
    WriteFile(fault_file, fault, static_cast<DWORD>(fault_length), &written, nullptr);
    CloseHandle(fault_file);

    // The suite's standard handles: files that its programs can tell by name.
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    for (HANDLE* file : {&trial.input, &trial.output}) {
        if (!join(path, trial.folder,
                  file == &trial.input ? L"suite-input.txt" : L"suite-output.txt")) {
            return false;
        }
        *file = CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            &inheritable, CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (*file == INVALID_HANDLE_VALUE) {
            *file = nullptr;
            return false;
        }
    }
    constexpr size_t command_line_size = sizeof command_line / sizeof *command_line;
    if (!join(suite, here, L"windows_tests.exe") ||
        std::swprintf(command_line, command_line_size, L"\"%ls\" \"%ls.\" \"%ls\"", suite,
                      trial.folder, trial.time_limit) < 0) {
        return false;
    }
    // The names of the cases, in quotes; they are ASCII.
    size_t length = std::wcslen(command_line);
    for (const Expected& expected : trial.expected) {
        if (expected.case_name == nullptr) {
            break;
        }
        if (length + std::strlen(expected.case_name) + 4 > command_line_size) {
            return false;
        }
        command_line[length++] = L' ';
        command_line[length++] = L'"';
        for (const char* at = expected.case_name; *at != '\0'; ++at) {
            command_line[length++] = static_cast<wchar_t>(*at);
        }
        command_line[length++] = L'"';
        command_line[length] = L'\0';
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = trial.input;
    startup.hStdOutput = startup.hStdError = trial.output;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(suite, command_line, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return false;
    }
    CloseHandle(process.hThread);
    trial.suite = process.hProcess;
    // The next trial's suite must not hold this one's handles.
    SetHandleInformation(trial.input, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(trial.output, HANDLE_FLAG_INHERIT, 0);
    return true;
}

// The line of the suite's output that gives the case's verdict, or null.
const char* verdict_line(const char* output, const char* case_name, char (&line)[1024]) {
    for (const char* at = output; *at != '\0';) {
        const char* end = std::strchr(at, '\n');
        const size_t length = end ? static_cast<size_t>(end - at) : std::strlen(at);
        const char* name = at + 5;  // after "ok   ", "FAIL " or "n/a  "
        if (length > 5 && std::strncmp(name, case_name, std::strlen(case_name)) == 0 &&
            (name[std::strlen(case_name)] == ':' || name + std::strlen(case_name) == at + length ||
             name[std::strlen(case_name)] == '\r')) {
            const size_t kept = length < sizeof line - 1 ? length : sizeof line - 1;
            std::memcpy(line, at, kept);
            line[kept] = '\0';
            return line;
        }
        at = end ? end + 1 : at + length;
    }
    return nullptr;
}

void judge(Trial& trial, DWORD started) {
    const DWORD spent = GetTickCount() - started;
    const DWORD left = spent < trial_time_limit_ms ? trial_time_limit_ms - spent : 0;
    if (WaitForSingleObject(trial.suite, left) != WAIT_OBJECT_0) {
        TerminateProcess(trial.suite, 2);
        WaitForSingleObject(trial.suite, INFINITE);
        check(false, trial.fault, "ends within three minutes");
    }
    DWORD status = 0;
    GetExitCodeProcess(trial.suite, &status);
    CloseHandle(trial.suite);

    char* const output = suite_output;
    DWORD size = 0;
    SetFilePointer(trial.output, 0, nullptr, FILE_BEGIN);
    ReadFile(trial.output, output, sizeof suite_output - 1, &size, nullptr);
    output[size] = '\0';
    char detail[64];
    std::snprintf(detail, sizeof detail, " (exit status %lu)", status);
    check(status == 1, trial.fault, "fails", detail);
    for (const Expected& expected : trial.expected) {
        if (expected.case_name == nullptr) {
            break;
        }
        static char line[1024];
        const char* said = verdict_line(output, expected.case_name, line);
        char what[256];
        std::snprintf(what, sizeof what, "FAIL %s, saying \"%s\"", expected.case_name,
                      expected.reason);
        check(said != nullptr && std::strncmp(said, "FAIL ", 5) == 0 &&
                  std::strstr(said, expected.reason) != nullptr,
              trial.fault, what, said ? "" : " (no such case)");
        if (said != nullptr && (std::strncmp(said, "FAIL ", 5) != 0 ||
                                std::strstr(said, expected.reason) == nullptr)) {
            std::printf("     it said: %s\n", said);
        }
    }
    if (std::wcscmp(trial.fault, L"shows_handles") == 0) {
        // Every run holds as many other files and pipes as the first: none
        // inherits what was meant for another.
        const char counted[] = "other files and pipes ";
        long first = -1;
        bool same = true;
        int runs = 0;
        for (const char* at = std::strstr(output, counted); at; at = std::strstr(at + 1, counted)) {
            const long count = std::strtol(at + sizeof counted - 1, nullptr, 10);
            first = first < 0 ? count : first;
            same = same && count == first;
            ++runs;
        }
        char counts[64];
        std::snprintf(counts, sizeof counts, " (%d runs, the first with %ld)", runs, first);
        check(runs > 1 && same, trial.fault, "each run holds no handle meant for another", counts);
        // Nor any of the suite's own.
        const char suites[] = "the suite's own ";
        int holding = 0;
        for (const char* at = std::strstr(output, suites); at; at = std::strstr(at + 1, suites)) {
            holding += std::strtol(at + sizeof suites - 1, nullptr, 10) != 0;
        }
        std::snprintf(counts, sizeof counts, " (%d runs of %d hold one)", holding, runs);
        check(runs > 1 && holding == 0, trial.fault, "no run holds the suite's own handles",
              counts);
    }
}

void remove_folder(const Trial& trial) {
    for (const wchar_t* name :
         {L"hanreduce.exe", L"hanexpand.exe", L"scan_every_unit.exe", L"fault.txt"}) {
        if (join(path, trial.folder, name)) {
            DeleteFileW(path);
        }
    }
    for (HANDLE file : {trial.input, trial.output}) {
        if (file != nullptr) {
            CloseHandle(file);
        }
    }
    RemoveDirectoryW(trial.folder);
}

}  // namespace

int main() {
    if (!get_own_folder(here)) {
        std::fputs("suite_trial: cannot name this program's folder\n", stderr);
        return 2;
    }
    // Side by side: most of the time goes in waiting for the hanging programs.
    const DWORD started = GetTickCount();
    for (Trial& trial : trials) {
        if (!start(trial)) {
            check(false, trial.fault, "can be started", "");
        }
    }
    for (Trial& trial : trials) {
        if (trial.suite != nullptr) {
            judge(trial, started);
        }
        remove_folder(trial);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

// The Windows tests of the programs: runs hanreduce.exe, hanexpand.exe and
// scan_every_unit.exe, which lie beside it, as a user would, each in a process
// of its own whose standard handles a case chooses, all at once, and checks
// the exit status and every byte that each writes. The listings are checked
// against this process's own calls of the same LCMapStringW, so they hold on
// Windows and under Wine alike, whatever the platform's table.
//
//     windows_tests
//
// Prints "ok" or "FAIL" and the case for every case, and "N passed, N failed"
// last; exits 0 when every case passed, 1 otherwise. Plain C++ over the C and
// Win32 APIs: some toolchains have no C++ library to link.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <initializer_list>

namespace {

struct Program {
    const wchar_t* file;
    const char* name;  // as it names itself on stderr
    DWORD direction_flag;
};
const Program programs[] = {
    {L"hanreduce.exe", "hanreduce", LCMAP_SIMPLIFIED_CHINESE},
    {L"hanexpand.exe", "hanexpand", LCMAP_TRADITIONAL_CHINESE},
};
const wchar_t* const every_unit_scan = L"scan_every_unit.exe";

constexpr unsigned first_unit = 0x0020;
constexpr unsigned last_unit = 0xFFFE;
// The runs take a few seconds at most, even under emulation; the limit catches
// a hang, with room for a machine many times slower.
constexpr DWORD time_limit_ms = 120 * 1000;

// Bytes in memory, grown as needed and kept for the next use: the cases run
// one after another and hold a few listings of about 1 MB at most.
struct Bytes {
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

    void clear() { size = 0; }
    void append(const char* text, size_t length) {
        if (size + length + 1 > capacity) {
            capacity = 2 * (size + length + 1);
            data = static_cast<char*>(std::realloc(data, capacity));
            if (data == nullptr) {
                std::fputs("windows_tests: out of memory\n", stderr);
                std::exit(2);
            }
        }
        std::memcpy(data + size, text, length);
        size += length;
        data[size] = '\0';
    }
    const char* text() const { return size ? data : ""; }
    bool equals(const char* text, size_t length) const {
        return size == length && (length == 0 || std::memcmp(data, text, length) == 0);
    }
    bool equals(const Bytes& other) const { return equals(other.data, other.size); }
};

void append_pair_line(Bytes& listing, unsigned source, unsigned result) {
    char line[32];
    const int length = std::snprintf(line, sizeof line, "0x%04X, 0x%04X\r\n", source, result);
    listing.append(line, static_cast<size_t>(length));
}

// The listing that a program of this direction must print here.
void expected_listing(DWORD direction_flag, Bytes& listing) {
    for (unsigned unit = first_unit; unit <= last_unit; ++unit) {
        const WCHAR source = static_cast<WCHAR>(unit);
        WCHAR result = source;
        LCMapStringW(LOCALE_NEUTRAL, direction_flag, &source, 1, &result, 1);
        if (result != source) {
            append_pair_line(listing, unit, result);
        }
    }
}

// Where standard input and standard output lead in a run.
enum class Input { null_device, closed };
enum class Output {
    file,
    closed,
    gone_reader,  // a pipe whose read end was closed before the program started
    read_only,    // a file handle without the right to write
};
const char* const output_names[] = {"a file", "closed", "a pipe without a reader",
                                    "a handle that refuses writes"};

// The standard output handle for a run: its end for the program, and a handle
// to read back or close afterwards.
struct OutputHandles {
    HANDLE for_program = INVALID_HANDLE_VALUE;
    HANDLE own = INVALID_HANDLE_VALUE;
};

// A program beside this one, and what a run gives it.
struct Command {
    const wchar_t* program;
    const wchar_t* arguments;
    Input input;
    Output output;
    const wchar_t* environment;  // an environment block, or null for this one's
};

// One run of a command: the handles it runs with, and what it did.
struct Run {
    Command command;
    HANDLE process = nullptr;
    HANDLE null_input = INVALID_HANDLE_VALUE;
    HANDLE stderr_file = INVALID_HANDLE_VALUE;
    OutputHandles stdout_handles;

    DWORD status = 0;
    Bytes stdout_bytes;  // with Output::file only
    Bytes stderr_bytes;
    char failure[160] = "";  // why the run itself failed, if it did
};

HANDLE inheritable_temporary_file() {
    wchar_t folder[MAX_PATH + 1];
    wchar_t path[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"hsc", 0, path) == 0) {
        return INVALID_HANDLE_VALUE;
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    return CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &inheritable, CREATE_ALWAYS,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// Off the stack, which would need probing past a page, and clang-cl's probe
// is in Visual C++'s runtime.
char read_buffer[65536];

// What a run wrote to one of its files; nothing where the file cannot be read,
// which no case takes for what it expects.
void read_from_start(HANDLE file, Bytes& bytes) {
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) {
        return;
    }
    DWORD got = 0;
    while (ReadFile(file, read_buffer, sizeof read_buffer, &got, nullptr) && got > 0) {
        bytes.append(read_buffer, got);
    }
}

bool open_output(Output output, OutputHandles& handles) {
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    switch (output) {
        case Output::file:
            handles.own = inheritable_temporary_file();
            handles.for_program = handles.own;
            return handles.own != INVALID_HANDLE_VALUE;
        case Output::closed:
            return true;
        case Output::gone_reader: {
            HANDLE reader = nullptr;
            HANDLE writer = nullptr;
            if (!CreatePipe(&reader, &writer, &inheritable, 0)) {
                return false;
            }
            CloseHandle(reader);
            handles.own = handles.for_program = writer;
            return true;
        }
        case Output::read_only: {
            HANDLE file = inheritable_temporary_file();
            if (file == INVALID_HANDLE_VALUE) {
                return false;
            }
            // The same file again, for reading only.
            const BOOL duplicated = DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(),
                                                    &handles.own, GENERIC_READ, TRUE, 0);
            CloseHandle(file);
            handles.for_program = handles.own;
            return duplicated != FALSE;
        }
    }
    return false;
}

// Appends text to the string in to; false where it does not fit.
template <size_t capacity>
bool append(wchar_t (&to)[capacity], const wchar_t* text) {
    size_t end = std::wcslen(to);
    for (; *text != L'\0'; ++text, ++end) {
        if (end + 1 >= capacity) {
            return false;
        }
        to[end] = *text;
    }
    to[end] = L'\0';
    return true;
}

// Starts a run; where it cannot start, says why in its failure.
void start(Run& run) {
    const Command& command = run.command;
    wchar_t path[MAX_PATH + 1];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH + 1);
    wchar_t* folder_end = path + length;
    while (folder_end > path && folder_end[-1] != L'\\' && folder_end[-1] != L'/') {
        --folder_end;
    }
    *folder_end = L'\0';
    wchar_t command_line[2 * MAX_PATH] = L"\"";
    if (length == 0 || length > MAX_PATH || !append(path, command.program) ||
        !append(command_line, path) || !append(command_line, L"\" ") ||
        !append(command_line, command.arguments)) {
        std::snprintf(run.failure, sizeof run.failure, "cannot name %ls beside this program",
                      command.program);
        return;
    }
    SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
    run.null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inheritable, OPEN_EXISTING, 0, nullptr);
    run.stderr_file = inheritable_temporary_file();
    if (run.null_input == INVALID_HANDLE_VALUE || run.stderr_file == INVALID_HANDLE_VALUE ||
        !open_output(command.output, run.stdout_handles)) {
        std::snprintf(run.failure, sizeof run.failure,
                      "cannot make the standard handles: error %lu", GetLastError());
        return;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = command.input == Input::closed ? INVALID_HANDLE_VALUE : run.null_input;
    startup.hStdOutput = run.stdout_handles.for_program;
    startup.hStdError = run.stderr_file;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(path, command_line, nullptr, nullptr, TRUE,
                        command.environment ? CREATE_UNICODE_ENVIRONMENT : 0,
                        const_cast<wchar_t*>(command.environment), nullptr, &startup, &process)) {
        std::snprintf(run.failure, sizeof run.failure, "cannot start %ls: error %lu",
                      command.program, GetLastError());
        return;
    }
    CloseHandle(process.hThread);
    run.process = process.hProcess;
}

// Waits for a run until the time limit from started (GetTickCount's), ends it
// there, and takes what it wrote.
void finish(Run& run, DWORD started) {
    if (run.process != nullptr) {
        const DWORD spent = GetTickCount() - started;
        const DWORD left = spent < time_limit_ms ? time_limit_ms - spent : 0;
        if (WaitForSingleObject(run.process, left) != WAIT_OBJECT_0) {
            TerminateProcess(run.process, 1);
            WaitForSingleObject(run.process, INFINITE);
            std::snprintf(run.failure, sizeof run.failure, "%ls did not end within %lu s",
                          run.command.program, time_limit_ms / 1000);
        }
        GetExitCodeProcess(run.process, &run.status);
        CloseHandle(run.process);
        read_from_start(run.stderr_file, run.stderr_bytes);
        if (run.command.output == Output::file) {
            read_from_start(run.stdout_handles.own, run.stdout_bytes);
        }
    }
    for (HANDLE handle : {run.null_input, run.stderr_file, run.stdout_handles.own}) {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
}

// The cases' verdicts, as they are printed.
int passed = 0;
int failed = 0;

// Ends a case: passed when why is null, else failed for the reason that the
// format gives.
void verdict(const char* name, const char* why, ...) {
    if (why == nullptr) {
        ++passed;
        std::printf("ok   %s\n", name);
        return;
    }
    ++failed;
    std::printf("FAIL %s: ", name);
    va_list arguments;
    va_start(arguments, why);
    std::vprintf(why, arguments);
    va_end(arguments);
    std::printf("\n");
}

// The 16 bytes of a listing from start, CR and LF shown as \r and \n, in
// quotes; or "the end".
const char* line_at(const Bytes& listing, size_t start, char (&shown)[40]) {
    if (start >= listing.size) {
        return "the end";
    }
    char* out = shown;
    *out++ = '"';
    for (size_t at = start; at < listing.size && at < start + 16; ++at) {
        const char byte = listing.data[at];
        if (byte == '\r' || byte == '\n') {
            *out++ = '\\';
            *out++ = byte == '\r' ? 'r' : 'n';
        } else {
            *out++ = byte;
        }
    }
    *out++ = '"';
    *out = '\0';
    return shown;
}

// A run that must end with status 0, expected_stderr on stderr and the
// expected listing; a failure says where the listing first differs, not a
// megabyte of text.
void listing_verdict(const char* name, const Run& run, const Bytes& expected,
                     const char* expected_stderr = "") {
    if (run.failure[0]) {
        return verdict(name, "%s", run.failure);
    }
    if (run.status != 0 ||
        !run.stderr_bytes.equals(expected_stderr, std::strlen(expected_stderr))) {
        return verdict(name, "exit status %lu, stderr \"%s\", expected 0 and \"%s\"", run.status,
                       run.stderr_bytes.text(), expected_stderr);
    }
    if (run.stdout_bytes.equals(expected)) {
        return verdict(name, nullptr);
    }
    size_t offset = 0;
    while (offset < run.stdout_bytes.size && offset < expected.size &&
           run.stdout_bytes.data[offset] == expected.data[offset]) {
        ++offset;
    }
    const size_t line_start = offset - offset % 16;
    char line[40];
    char expected_line[40];
    verdict(
        name, "%lu bytes, expected %lu; line %lu is %s, expected %s",
        static_cast<unsigned long>(run.stdout_bytes.size),
        static_cast<unsigned long>(expected.size), static_cast<unsigned long>(line_start / 16 + 1),
        line_at(run.stdout_bytes, line_start, line), line_at(expected, line_start, expected_line));
}

// Whether text, from start on, is "PROGRAM: write error: REASON\r\n" with a
// reason of its own (the C library words it); returns where the line ends.
const char* write_error_line(const char* text, const char* program) {
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "%s: write error: ", program);
    if (std::strncmp(text, prefix, std::strlen(prefix)) != 0) {
        return nullptr;
    }
    const char* reason = text + std::strlen(prefix);
    const char* end = std::strpbrk(reason, "\r\n");
    if (end == nullptr || end == reason || std::strncmp(end, "\r\n", 2) != 0) {
        return nullptr;
    }
    return end + 2;
}

void write_failure_verdict(const char* name, const Run& run, const char* program,
                           bool nothing_to_write) {
    if (run.failure[0]) {
        return verdict(name, "%s", run.failure);
    }
    if (nothing_to_write) {  // nothing written, so no write to fail
        return verdict(name,
                       run.status == 0 && run.stderr_bytes.size == 0
                           ? nullptr
                           : "exit status %lu, stderr \"%s\", expected 0 and nothing",
                       run.status, run.stderr_bytes.text());
    }
    const char* end = write_error_line(run.stderr_bytes.text(), program);
    verdict(name,
            run.status == 1 && end != nullptr && *end == '\0'
                ? nullptr
                : "exit status %lu, stderr \"%s\", expected 1 and one write error line",
            run.status, run.stderr_bytes.text());
}

// What a case checks of its run.
enum class Check {
    listing,        // exit status 0, nothing on stderr, and the expected listing
    write_failure,  // exit status 1 and one write error line, if there was anything to write
    every_unit,     // the scan's listing with a fake mapping, and its count of calls
    stops_at_first_failed_write,
};

struct Case {
    char name[160];
    Check check;
    const char* program_name;  // as it names itself on stderr
    const Bytes* expected;     // the listing that the program prints here
    Run run;
};

// The listings that the programs print here, and the scan with a fake mapping.
Bytes expected_listings[sizeof programs / sizeof *programs];
Bytes every_unit_listing;

// Words a parser of arguments would take, and an environment that a program
// reading its locale from it would not list the same in.
const wchar_t odd_arguments[] = L"--help -x /? \x842C";
const wchar_t odd_environment[] = L"LANG=zh_TW.UTF-8\0LC_ALL=zh_CN\0HANSCAN=--help\0";

Case cases[2 * 5 + 2];
size_t case_count = 0;

void add_case(Check check, const char* program_name, const Bytes* expected, const Command& command,
              const char* name_format, const char* detail = "") {
    Case& added = cases[case_count++];
    std::snprintf(added.name, sizeof added.name, name_format, program_name, detail);
    added.check = check;
    added.program_name = program_name;
    added.expected = expected;
    added.run.command = command;
}

void add_cases() {
    for (size_t index = 0; index < sizeof programs / sizeof *programs; ++index) {
        const Program& program = programs[index];
        Bytes& expected = expected_listings[index];
        expected_listing(program.direction_flag, expected);
        add_case(Check::listing, program.name, &expected,
                 {program.file, L"", Input::null_device, Output::file, nullptr},
                 "%s lists what LCMapStringW changes here");
        add_case(Check::listing, program.name, &expected,
                 {program.file, odd_arguments, Input::closed, Output::file, odd_environment},
                 "%s lists the same with arguments, another environment and stdin closed");
        for (Output output : {Output::closed, Output::gone_reader, Output::read_only}) {
            add_case(Check::write_failure, program.name, &expected,
                     {program.file, L"", Input::null_device, output, nullptr},
                     "%s fails once with stdout %s", output_names[static_cast<int>(output)]);
        }
    }
    // scan_every_unit.exe is the scan of hanreduce with a fake mapping that
    // changes every unit; it says on stderr how often the mapping was called.
    for (unsigned unit = first_unit; unit <= last_unit; ++unit) {
        append_pair_line(every_unit_listing, unit, unit ^ 0x8001);
    }
    add_case(Check::every_unit, "hanreduce", &every_unit_listing,
             {every_unit_scan, L"", Input::null_device, Output::file, nullptr},
             "the scan lists every unit that the mapping changes, in order");
    add_case(Check::stops_at_first_failed_write, "hanreduce", nullptr,
             {every_unit_scan, L"", Input::null_device, Output::read_only, nullptr},
             "the scan stops at the first failed write");
}

// "hanreduce: write error: REASON", then "mapping calls: N", with fewer calls
// than units.
void stops_verdict(const char* name, const Run& run) {
    if (run.failure[0]) {
        return verdict(name, "%s", run.failure);
    }
    const char* calls = write_error_line(run.stderr_bytes.text(), "hanreduce");
    const char count_prefix[] = "mapping calls: ";
    char* end = nullptr;
    const unsigned long count =
        calls != nullptr && std::strncmp(calls, count_prefix, sizeof count_prefix - 1) == 0
            ? std::strtoul(calls + sizeof count_prefix - 1, &end, 10)
            : 0;
    const bool said = end != nullptr && std::strcmp(end, "\r\n") == 0;
    verdict(name,
            run.status == 1 && said && count < last_unit - first_unit + 1
                ? nullptr
                : "exit status %lu, stderr \"%s\", expected 1, a write error and fewer "
                  "mapping calls than units",
            run.status, run.stderr_bytes.text());
}

}  // namespace

int main() {
    add_cases();
    // All at once: a process start is slow under emulation.
    const DWORD started = GetTickCount();
    for (size_t index = 0; index < case_count; ++index) {
        start(cases[index].run);
    }
    for (size_t index = 0; index < case_count; ++index) {
        finish(cases[index].run, started);
    }
    for (size_t index = 0; index < case_count; ++index) {
        const Case& checked = cases[index];
        switch (checked.check) {
            case Check::listing:
                listing_verdict(checked.name, checked.run, *checked.expected);
                break;
            case Check::write_failure:
                write_failure_verdict(checked.name, checked.run, checked.program_name,
                                      checked.expected->size == 0);
                break;
            case Check::every_unit:
                listing_verdict(checked.name, checked.run, *checked.expected,
                                "mapping calls: 65503\r\n");
                break;
            case Check::stops_at_first_failed_write:
                stops_verdict(checked.name, checked.run);
                break;
        }
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

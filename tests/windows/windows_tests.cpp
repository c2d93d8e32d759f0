// The Windows tests of the programs: runs hanreduce.exe, hanexpand.exe and
// scan_every_unit.exe as a user would, each in a process of its own whose
// standard handles a case chooses, all at once, and checks the exit status and
// every byte that each writes. The listings are checked against this process's
// own calls of the same LCMapStringW, so they hold on Windows and under Wine
// alike, whatever the platform's table.
//
// So that the suite cannot pass on nothing, it runs wrong_program.exe too: as
// controls, which pass only where their check fails the wrong program for the
// reason expected (a wrong line, exit status 0 after a failed write, a hang at
// a limit of the control's own, a handle more than a run was given); and, for
// each set of standard handles that the cases give, as a program that writes
// a census of what it holds into a file that the suite names, judged as a
// listing is: just those handles, with nothing inherited from another run or
// from this suite.
//
//     windows_tests [--without-controls] [--hanreduce PROGRAM.exe]
//
// The programs lie beside it. --without-controls leaves the controls out,
// for where each process start costs seconds of emulation; the same suite
// runs them elsewhere. --hanreduce runs another program beside it in place of
// hanreduce.exe: given hanexpand.exe, its cases must fail, and the suite with
// them, which shows from outside that its verdict reaches its caller.
//
// Prints "ok" or "FAIL" and the case for every case, "again" and the case
// first where its program's start is tried once more (start() says when),
// "not run here: " and the case for a case with nothing to show on this
// platform, and "N passed, N failed, N skipped" last; exits 0 when no case
// failed, 1 otherwise. Plain C++ over the C and Win32 APIs: some toolchains
// have no C++ library to link.
#include <windows.h>

#include <cerrno>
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
// What runs as hanreduce: its own program unless --hanreduce names another.
wchar_t hanreduce_file[MAX_PATH + 1] = L"hanreduce.exe";
const Program programs[] = {
    {hanreduce_file, "hanreduce", LCMAP_SIMPLIFIED_CHINESE},
    {L"hanexpand.exe", "hanexpand", LCMAP_TRADITIONAL_CHINESE},
};
constexpr size_t program_count = sizeof programs / sizeof *programs;
// The scan of hanreduce with a fake mapping that changes every unit: a listing
// of about 1 MB, which fills any pipe.
const wchar_t* const every_unit_scan = L"scan_every_unit.exe";
// The program of the controls, which names its fault as its argument.
const wchar_t* const wrong_program = L"wrong_program.exe";

constexpr unsigned first_unit = 0x0020;
constexpr unsigned last_unit = 0xFFFE;
// Every line of a listing is this long: "0xXXXX, 0xYYYY\r\n".
constexpr size_t line_length = sizeof "0x0000, 0x0000\r\n" - 1;
// The runs take a few seconds here, and about twenty under emulation (the
// guest of wine32_guest.sh); the limit catches a hang, with ten times room.
constexpr DWORD time_limit_ms = 240 * 1000;
// The control that hangs has a limit of its own, so that it costs the suite
// seconds, not the limit above.
constexpr DWORD hang_time_limit_ms = 5 * 1000;
// How long a pipe's reader may take to see the end once its program has
// ended: a moment, but for a process that holds the pipe.
constexpr DWORD reader_time_limit_ms = 30 * 1000;
// A pipe's buffer, which the listings sent through pipes fill many times.
constexpr DWORD pipe_buffer_size = 4096;
// The scan of every unit sends every 16th through a pipe read to the end:
// 64 KB. Wine hands each line written to a pipe to its server, so that the
// whole megabyte takes seconds, and under emulation a minute.
constexpr unsigned piped_units_divisor = 16;
// What a reader that goes early reads first: a few lines.
constexpr size_t brief_read = 4 * line_length;

// Bytes in memory, grown as needed.
struct Bytes {
    char* data = nullptr;
    size_t size = 0;
    size_t capacity = 0;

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
    void append(const char* text) { append(text, std::strlen(text)); }
    const char* text() const { return size ? data : ""; }
    bool equals(const char* text, size_t length) const {
        return size == length && (length == 0 || std::memcmp(data, text, length) == 0);
    }
    bool equals(const Bytes& other) const { return equals(other.data, other.size); }
    bool starts(const Bytes& whole) const {
        return size <= whole.size && (size == 0 || std::memcmp(data, whole.data, size) == 0);
    }
};

// A unit takes four hex digits at most, so every line fits.
void append_pair_line(Bytes& listing, WCHAR source, WCHAR result) {
    char line[line_length + 1];
    std::snprintf(line, sizeof line, "0x%04X, 0x%04X\r\n", unsigned{source}, unsigned{result});
    listing.append(line, line_length);
}

// The listing that a program of this direction must print here; false where
// not one of this process's own calls succeeded, so that a mapping that fails
// everywhere cannot agree with an empty listing.
bool expected_listing(DWORD direction_flag, Bytes& listing) {
    bool any_call_succeeded = false;
    for (unsigned unit = first_unit; unit <= last_unit; ++unit) {
        const WCHAR source = static_cast<WCHAR>(unit);
        WCHAR result = source;
        if (LCMapStringW(LOCALE_NEUTRAL, direction_flag, &source, 1, &result, 1) != 0) {
            any_call_succeeded = true;
        }
        if (result != source) {
            append_pair_line(listing, source, result);
        }
    }
    return any_call_succeeded;
}

// The system's words for an error code, as the programs give them.
void system_message(DWORD error, Bytes& message) {
    char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, error, 0, text, sizeof text, nullptr);
    while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n')) {
        --length;
    }
    message.append(text, length);
}

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Where the standard handles of a run lead.
enum class Input { null_device, closed, none };
enum class Output {
    file,
    live_pipe,     // a pipe that this process reads to the end
    brief_reader,  // a pipe whose reader goes after the first lines
    closed,        // INVALID_HANDLE_VALUE
    none,          // NULL, as a service's programs get them
    gone_reader,   // a pipe whose reader went before the program started
    read_only,     // a file handle without the right to write
    full_device,   // Wine's view of /dev/full, where every write fails
};
enum class ErrorOutput { file, none };

// A program in the programs' folder, and what a run gives it.
struct Command {
    const wchar_t* program;
    const wchar_t* arguments;
    Input input;
    Output output;
    ErrorOutput error_output;
    const wchar_t* environment;  // an environment block, or null for this one's
    // False for the run that shows what a process holds with nothing inherited.
    bool inherits_handles = true;
};

// A handle that a control gives a run beyond those of its command, which its
// census must show.
enum class Extra {
    none,
    inheritable_file,
    inheritable_pipe,
    put_in,  // a file's handle that this process puts into it, whether it inherits or not
};

// One run of a command: the handles it runs with, and what it did.
struct Run {
    Command command;
    Extra extra = Extra::none;
    bool takes_census = false;  // names a file for wrong_program's census after its arguments
    DWORD time_limit_ms = 0;    // from the start of the runs
    HANDLE process = nullptr;
    HANDLE input = nullptr;
    HANDLE output = nullptr;  // this process's end: the file, or the pipe's read end
    HANDLE error_file = nullptr;
    HANDLE reader = nullptr;  // the thread that reads a pipe
    HANDLE census = nullptr;  // the census's file, deleted when closed

    DWORD status = 0;
    Bytes stdout_bytes;  // from a file or a pipe that this process reads
    Bytes stderr_bytes;
    Bytes census_text;
    char failure[200] = "";  // why the run itself failed, if it did
};

// This program's folder, with a separator at its end: the programs lie in it.
wchar_t programs_folder[MAX_PATH + 1];

// Puts this program's folder in programs_folder; false where its path does not
// fit.
bool find_programs_folder() {
    const DWORD length = GetModuleFileNameW(nullptr, programs_folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return false;
    }
    wchar_t* end = programs_folder + length;
    while (end > programs_folder && end[-1] != L'\\' && end[-1] != L'/') {
        --end;
    }
    *end = L'\0';
    return true;
}

// A file of this process's own, deleted when its handle is closed, also when
// this process is ended; its path into path.
using Path = wchar_t[MAX_PATH + 1];

HANDLE temporary_file(Path& path) {
    Path folder;
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"hsc", 0, path) == 0) {
        return nullptr;
    }
    const HANDLE file =
        CreateFileW(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    return file == INVALID_HANDLE_VALUE ? nullptr : file;
}

HANDLE temporary_file() {
    Path path;
    return temporary_file(path);
}

// Reads a file or pipe until its end, or until limit bytes, into bytes, in
// blocks of a buffer off the stack (a stack over a page needs probing, and
// clang-cl's probe is in Visual C++'s runtime).
void read_into(HANDLE from, Bytes& bytes, size_t limit) {
    constexpr DWORD block = 65536;
    char* buffer = static_cast<char*>(std::malloc(block));
    if (buffer == nullptr) {
        return;
    }
    DWORD got = 0;
    while (bytes.size < limit) {
        const size_t wanted = limit - bytes.size < block ? limit - bytes.size : block;
        if (!ReadFile(from, buffer, static_cast<DWORD>(wanted), &got, nullptr) || got == 0) {
            break;
        }
        bytes.append(buffer, got);
    }
    std::free(buffer);
}

// What a run wrote to a file of its own; nothing where it cannot be read, which
// no case takes for what it expects.
void read_from_start(HANDLE file, Bytes& bytes) {
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER) {
        read_into(file, bytes, static_cast<size_t>(-1));
    }
}

// The thread that reads a run's pipe: to the end, or the first lines, after
// which its reader goes.
DWORD WINAPI read_pipe(void* argument) {
    Run& run = *static_cast<Run*>(argument);
    const bool brief = run.command.output == Output::brief_reader;
    read_into(run.output, run.stdout_bytes, brief ? brief_read : static_cast<size_t>(-1));
    if (brief) {
        CloseHandle(run.output);
        run.output = nullptr;
    }
    return 0;
}

// The program's standard output for a run: its handle for the program, with
// this process's own end in run.output. Returns false where it cannot be made.
bool open_output(Run& run, HANDLE& for_program) {
    switch (run.command.output) {
        case Output::file:
            run.output = for_program = temporary_file();
            return for_program != nullptr;
        case Output::live_pipe:
        case Output::brief_reader:
        case Output::gone_reader:
            if (!CreatePipe(&run.output, &for_program, nullptr, pipe_buffer_size)) {
                return false;
            }
            if (run.command.output == Output::gone_reader) {
                CloseHandle(run.output);
                run.output = nullptr;
            }
            return true;
        case Output::closed:
            for_program = INVALID_HANDLE_VALUE;
            return true;
        case Output::none:
            for_program = nullptr;
            return true;
        case Output::read_only: {
            const HANDLE file = temporary_file();
            // The same file again, for reading only.
            const bool duplicated =
                file != nullptr && DuplicateHandle(GetCurrentProcess(), file, GetCurrentProcess(),
                                                   &for_program, GENERIC_READ, FALSE, 0);
            if (file != nullptr) {
                CloseHandle(file);
            }
            return duplicated;
        }
        case Output::full_device:
            for_program = CreateFileW(L"Z:\\dev\\full", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            return for_program != INVALID_HANDLE_VALUE;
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

bool is_handle(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}

// Starts the run of the case named; where it cannot start, says why in its
// failure. The child inherits its three standard handles and nothing else:
// they are inheritable only while it starts, and the runs start one after
// another.
void start(Run& run, const char* name) {
    const Command& command = run.command;
    wchar_t path[MAX_PATH + 1] = L"";
    wchar_t command_line[3 * MAX_PATH] = L"\"";
    Path census_path = L"";
    if (run.takes_census) {
        run.census = temporary_file(census_path);
    }
    if (!append(path, programs_folder) || !append(path, command.program) ||
        !append(command_line, path) || !append(command_line, L"\" ") ||
        !append(command_line, command.arguments) ||
        (run.takes_census && (!append(command_line, L" ") || !append(command_line, census_path)))) {
        std::snprintf(run.failure, sizeof run.failure, "cannot name %ls in %ls", command.program,
                      programs_folder);
        return;
    }
    HANDLE output_for_program = nullptr;
    if (command.input == Input::null_device) {
        run.input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    }
    if (command.error_output == ErrorOutput::file) {
        run.error_file = temporary_file();
    }
    // A control's handle beyond its command's, and a pipe's other end.
    HANDLE extra[2] = {};
    switch (run.extra) {
        case Extra::none:
            break;
        case Extra::inheritable_file:
        case Extra::put_in:
            extra[0] = temporary_file();
            break;
        case Extra::inheritable_pipe:
            CreatePipe(&extra[0], &extra[1], nullptr, 0);
            break;
    }
    if (run.input == INVALID_HANDLE_VALUE ||
        (command.error_output == ErrorOutput::file && run.error_file == nullptr) ||
        (run.takes_census && run.census == nullptr) ||
        (run.extra != Extra::none && extra[0] == nullptr) ||
        !open_output(run, output_for_program)) {
        std::snprintf(run.failure, sizeof run.failure,
                      "cannot make the standard handles: error %lu", GetLastError());
        return;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = command.input == Input::closed ? INVALID_HANDLE_VALUE : run.input;
    startup.hStdOutput = output_for_program;
    startup.hStdError = run.error_file;
    const HANDLE given[] = {startup.hStdInput, startup.hStdOutput, startup.hStdError,
                            run.extra == Extra::put_in ? nullptr : extra[0]};
    for (HANDLE handle : given) {
        if (is_handle(handle)) {
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
        }
    }
    PROCESS_INFORMATION process = {};
    BOOL started = FALSE;
    DWORD error = 0;
    // Wine's CreateProcess fails with ERROR_INTERNAL_ERROR where the new
    // process ends before it has started, before its loader has even loaded
    // kernel32, which a loaded machine shows now and then: that one failure
    // is tried once more, and said.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        started =
            CreateProcessW(path, command_line, nullptr, nullptr, command.inherits_handles,
                           (command.environment ? CREATE_UNICODE_ENVIRONMENT : 0) |
                               (run.extra == Extra::put_in ? CREATE_SUSPENDED : 0),
                           const_cast<wchar_t*>(command.environment), nullptr, &startup, &process);
        error = GetLastError();
        if (started || error != ERROR_INTERNAL_ERROR || attempt == 2) {
            break;
        }
        std::printf(
            "again %s: the start of %ls failed with error %lu "
            "(ERROR_INTERNAL_ERROR); starting it once more\n",
            name, command.program, error);
    }
    for (HANDLE handle : given) {
        if (is_handle(handle)) {
            SetHandleInformation(handle, HANDLE_FLAG_INHERIT, 0);
        }
    }
    // The program holds its end of the output now: a pipe ends when it does.
    if (is_handle(output_for_program) && output_for_program != run.output) {
        CloseHandle(output_for_program);
    }
    HANDLE put = nullptr;
    const bool put_in = started && run.extra == Extra::put_in &&
                        DuplicateHandle(GetCurrentProcess(), extra[0], process.hProcess, &put, 0,
                                        FALSE, DUPLICATE_SAME_ACCESS);
    const DWORD put_error = GetLastError();
    for (HANDLE handle : extra) {
        if (handle != nullptr) {
            CloseHandle(handle);
        }
    }
    if (!started) {
        std::snprintf(run.failure, sizeof run.failure, "cannot start %ls: error %lu",
                      command.program, error);
        return;
    }
    if (run.extra == Extra::put_in) {
        if (!put_in) {
            std::snprintf(run.failure, sizeof run.failure,
                          "cannot put a handle into %ls: error %lu", command.program, put_error);
        }
        ResumeThread(process.hThread);
    }
    CloseHandle(process.hThread);
    run.process = process.hProcess;
    if (run.output != nullptr &&
        (command.output == Output::live_pipe || command.output == Output::brief_reader)) {
        run.reader = CreateThread(nullptr, 0, read_pipe, &run, 0, nullptr);
        if (run.reader == nullptr) {
            std::snprintf(run.failure, sizeof run.failure, "cannot start a reader: error %lu",
                          GetLastError());
        }
    }
}

DWORD time_left(DWORD started, DWORD limit) {
    const DWORD spent = GetTickCount() - started;
    return spent < limit ? limit - spent : 0;
}

// Waits for a run until its time limit from started (GetTickCount's), ends it
// there, and takes what it wrote.
void finish(Run& run, DWORD started) {
    if (run.process != nullptr) {
        if (WaitForSingleObject(run.process, time_left(started, run.time_limit_ms)) !=
            WAIT_OBJECT_0) {
            TerminateProcess(run.process, 1);
            WaitForSingleObject(run.process, INFINITE);
            std::snprintf(run.failure, sizeof run.failure, "%ls did not end within %lu s",
                          run.command.program, run.time_limit_ms / 1000);
        }
        GetExitCodeProcess(run.process, &run.status);
        CloseHandle(run.process);
        if (run.reader != nullptr) {
            // The pipe ends with the program, at once; a reader still waiting
            // is held by a process that inherited the pipe.
            if (WaitForSingleObject(run.reader, reader_time_limit_ms) != WAIT_OBJECT_0) {
                std::snprintf(run.failure, sizeof run.failure,
                              "the pipe of %ls did not end with it", run.command.program);
                return;  // the reader still uses the run
            }
            CloseHandle(run.reader);
        }
        if (run.error_file != nullptr) {
            read_from_start(run.error_file, run.stderr_bytes);
        }
        if (run.command.output == Output::file) {
            read_from_start(run.output, run.stdout_bytes);
        }
        if (run.census != nullptr) {
            read_from_start(run.census, run.census_text);
        }
    }
    for (HANDLE handle : {run.input, run.output, run.error_file, run.census}) {
        if (is_handle(handle)) {
            CloseHandle(handle);
        }
    }
}

// The cases' verdicts, as they are printed.
int passed = 0;
int failed = 0;
int not_run = 0;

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

// Why a check failed a case; empty where it passed.
using Reason = char[512];

void give(Reason& why, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(why, sizeof why, format, arguments);
    va_end(arguments);
}

// Writes text, CR and LF as \r and \n, into out as far as room allows, with a
// NUL after it.
void escape_line_ends(const char* text, size_t length, char* out, size_t room) {
    size_t end = 0;
    for (size_t at = 0; at < length && end + 2 < room; ++at) {
        if (text[at] == '\r' || text[at] == '\n') {
            out[end++] = '\\';
            out[end++] = text[at] == '\r' ? 'r' : 'n';
        } else {
            out[end++] = text[at];
        }
    }
    out[end] = '\0';
}

// A line as shown: in quotes, CR and LF as two characters each, cut short
// after twice a listing's line, and a NUL.
using ShownLine = char[2 + 4 * line_length + 1];

// The line of a listing from start, up to and with its LF, CR and LF shown as
// \r and \n, in quotes; or "the end".
const char* line_at(const Bytes& listing, size_t start, ShownLine& shown) {
    if (start >= listing.size) {
        return "the end";
    }
    const char* const line = listing.data + start;
    const size_t left = listing.size - start;
    const void* const end = std::memchr(line, '\n', left);
    shown[0] = '"';
    escape_line_ends(line, end ? static_cast<const char*>(end) - line + 1 : left, shown + 1,
                     sizeof shown - 2);
    std::strcat(shown, "\"");
    return shown;
}

// Why a listing is not the expected one: the line where it first differs, not
// a megabyte of text; nothing where it is the same.
void listing_difference(const Bytes& listing, const Bytes& expected, Reason& why) {
    if (listing.equals(expected)) {
        return;
    }
    size_t offset = 0;
    size_t line_start = 0;
    unsigned long line_number = 1;
    while (offset < listing.size && offset < expected.size &&
           listing.data[offset] == expected.data[offset]) {
        if (listing.data[offset++] == '\n') {
            line_start = offset;
            ++line_number;
        }
    }
    ShownLine line;
    ShownLine expected_line;
    give(why, "%lu bytes, expected %lu; line %lu is %s, expected %s",
         static_cast<unsigned long>(listing.size), static_cast<unsigned long>(expected.size),
         line_number, line_at(listing, line_start, line),
         line_at(expected, line_start, expected_line));
}

// What a case checks of its run.
enum class Check {
    listing,         // exit status 0, its expected stderr, and the expected listing
    write_failure,   // exit status 1, its expected stderr, and no more than a start of the listing
    stops_early,     // the same, the scan's count of mapping calls after it, and fewer than units
    unseen_failure,  // exit status 1, with nowhere to say why
    census,          // exit status 0, its expected stderr, and wrong_program's expected census
};

struct Case {
    char name[160];
    Check check;
    const Bytes* expected_listing;
    Bytes expected_census;
    Bytes expected_stderr;
    // A control's: words that its check's reason for failing it must hold.
    // Empty for every other case.
    Bytes expected_failure;
    Run run;
};

// The listings that the programs print here, and the scan with a fake mapping.
Bytes expected_listings[program_count];
bool mapping_answers[program_count];
Bytes every_unit_listing;
Bytes piped_units_listing;

// Words a parser of arguments would take, and an environment that a program
// reading its locale from it would not list the same in.
const wchar_t odd_arguments[] = L"--help -x /? \x842C";
const wchar_t odd_environment[] = L"LANG=zh_TW.UTF-8\0LC_ALL=zh_CN\0HANSCAN=--help\0";

// Room for every case; a case added beyond it stops the suite.
constexpr size_t case_room = 48;
Case cases[case_room];
size_t case_count = 0;

// Stops the suite where a table has no room for another entry.
void check_room(size_t count, size_t room, const char* what) {
    if (count >= room) {
        std::fprintf(stderr, "windows_tests: no room for more than %lu %s\n",
                     static_cast<unsigned long>(room), what);
        std::exit(2);
    }
}

Case& add_case_named(Check check, const Bytes* expected, const Command& command,
                     const char* name_format, va_list arguments) {
    check_room(case_count, case_room, "cases");
    Case& added = cases[case_count++];
    std::vsnprintf(added.name, sizeof added.name, name_format, arguments);
    added.check = check;
    added.expected_listing = expected;
    added.run.command = command;
    added.run.takes_census = check == Check::census;
    added.run.time_limit_ms = time_limit_ms;
    return added;
}

Case& add_case(Check check, const Bytes* expected, const Command& command, const char* name_format,
               ...) {
    va_list arguments;
    va_start(arguments, name_format);
    Case& added = add_case_named(check, expected, command, name_format, arguments);
    va_end(arguments);
    return added;
}

// The line that a program prints when a write fails for the system's error,
// or, where error is 0, for the C runtime's errno alone.
void write_error_line(Bytes& line, const char* program, DWORD error, int errno_value) {
    line.append(program);
    line.append(": write error: ");
    if (error != 0) {
        system_message(error, line);
    } else {
        line.append(std::strerror(errno_value));
    }
    line.append("\r\n");
}

// A fault in the standard output, and what the program says of it.
struct OutputFault {
    Output output;
    const char* what;
    DWORD error;  // the system's error for the failed write; 0: none, only errno
    int errno_value;
};
const OutputFault output_faults[] = {
    {Output::closed, "a closed stdout", 0, EBADF},
    {Output::gone_reader, "a pipe whose reader has gone", ERROR_NO_DATA, 0},
    {Output::read_only, "a handle not open for writing", ERROR_ACCESS_DENIED, 0},
    {Output::full_device, "a full disk", ERROR_DISK_FULL, 0},
};

// Cases that show nothing here are named with the reason and not run.
struct Skipped {
    char name[160];
    const char* why;
};
constexpr size_t skipped_room = 16;
Skipped skipped[skipped_room];
size_t skipped_count = 0;

void skip(const char* why, const char* name_format, const char* program, const char* what) {
    check_room(skipped_count, skipped_room, "skipped cases");
    Skipped& added = skipped[skipped_count++];
    std::snprintf(added.name, sizeof added.name, name_format, program, what);
    added.why = why;
}

void add_cases() {
    const bool wine = under_wine();
    for (size_t index = 0; index < program_count; ++index) {
        const Program& program = programs[index];
        Bytes& expected = expected_listings[index];
        mapping_answers[index] = expected_listing(program.direction_flag, expected);
        add_case(Check::listing, &expected,
                 {program.file, L"", Input::null_device, Output::file, ErrorOutput::file, nullptr},
                 "%s lists what LCMapStringW changes here", program.name);
        add_case(Check::listing, &expected,
                 {program.file, odd_arguments, Input::closed, Output::file, ErrorOutput::file,
                  odd_environment},
                 "%s lists the same with arguments, another environment and stdin closed",
                 program.name);
        const char* const fault_name = "%s fails once with %s";
        for (const OutputFault& fault : output_faults) {
            if (expected.size == 0) {
                skip("nothing to write here, so no write to fail", fault_name, program.name,
                     fault.what);
            } else if (fault.output == Output::full_device && !wine) {
                skip("Windows has no full device", fault_name, program.name, fault.what);
            } else {
                write_error_line(add_case(Check::write_failure, nullptr,
                                          {program.file, L"", Input::null_device, fault.output,
                                           ErrorOutput::file, nullptr},
                                          fault_name, program.name, fault.what)
                                     .expected_stderr,
                                 program.name, fault.error, fault.errno_value);
            }
        }
        // Programs started by a service, or detached from any console, have no
        // standard handles at all.
        const char* const none_name = "%s without standard handles%s";
        if (expected.size == 0) {
            skip("nothing to write here, so no write to fail", none_name, program.name, "");
            skip("nothing to write here, so no write to fail", none_name, program.name,
                 " but stderr");
            continue;
        }
        add_case(Check::unseen_failure, nullptr,
                 {program.file, L"", Input::none, Output::none, ErrorOutput::none, nullptr},
                 none_name, program.name, " fails");
        write_error_line(
            add_case(Check::write_failure, nullptr,
                     {program.file, L"", Input::none, Output::none, ErrorOutput::file, nullptr},
                     none_name, program.name, " but stderr fails once")
                .expected_stderr,
            program.name, 0, EBADF);
    }
    // scan_every_unit.exe, the scan of hanreduce with a fake mapping that changes
    // every unit, says on stderr how often the mapping was called.
    for (unsigned unit = first_unit; unit <= last_unit; ++unit) {
        const WCHAR source = static_cast<WCHAR>(unit);
        const WCHAR result = static_cast<WCHAR>(unit ^ 0x8001);
        append_pair_line(every_unit_listing, source, result);
        if (unit % piped_units_divisor == 0) {
            append_pair_line(piped_units_listing, source, result);
        }
    }
    const char every_call[] = "mapping calls: 65503\r\n";
    add_case(Check::listing, &every_unit_listing,
             {every_unit_scan, L"", Input::null_device, Output::file, ErrorOutput::file, nullptr},
             "the scan lists every unit that the mapping changes, in order")
        .expected_stderr.append(every_call);
    add_case(Check::listing, &piped_units_listing,
             {every_unit_scan, L"16" /* piped_units_divisor */, Input::null_device,
              Output::live_pipe, ErrorOutput::file, nullptr},
             "the scan writes its whole listing into a pipe read to the end")
        .expected_stderr.append(every_call);
    Case& brief = add_case(Check::stops_early, &every_unit_listing,
                           {every_unit_scan, L"", Input::null_device, Output::brief_reader,
                            ErrorOutput::file, nullptr},
                           "the scan fails once when its reader goes after the first lines");
    write_error_line(brief.expected_stderr, "hanreduce", ERROR_NO_DATA, 0);
    Case& stops = add_case(
        Check::stops_early, nullptr,
        {every_unit_scan, L"", Input::null_device, Output::read_only, ErrorOutput::file, nullptr},
        "the scan stops at the first failed write");
    write_error_line(stops.expected_stderr, "hanreduce", ERROR_ACCESS_DENIED, 0);
}

// The controls: wrong_program, given to the checks of the cases whose
// program it plays, each of which must fail it for the reason expected.
void add_controls() {
    add_case(Check::listing, &every_unit_listing,
             {wrong_program, L"wrong_line", Input::null_device, Output::file, ErrorOutput::file,
              nullptr},
             "control: a listing with one wrong line fails")
        // 0x4E00 is line 0x4E00 - 0x20 + 1 of the scan of every unit.
        .expected_failure.append("line 19937 is \"0x4E00, 0x4E01\\r\\n\"");
    Case& ignored = add_case(Check::write_failure, nullptr,
                             {wrong_program, L"exits_0_after_failed_write", Input::null_device,
                              Output::read_only, ErrorOutput::file, nullptr},
                             "control: exit status 0 after a failed write fails");
    write_error_line(ignored.expected_stderr, "hanreduce", ERROR_ACCESS_DENIED, 0);
    ignored.expected_failure.append("exit status 0, ");
    // Through a pipe, whose reader must end too once the run is ended.
    Case& hang = add_case(Check::listing, &piped_units_listing,
                          {wrong_program, L"hangs", Input::null_device, Output::live_pipe,
                           ErrorOutput::file, nullptr},
                          "control: a run that hangs fails at its own limit");
    hang.run.time_limit_ms = hang_time_limit_ms;
    char ended[64];
    std::snprintf(ended, sizeof ended, "%ls did not end within %lu s", wrong_program,
                  hang_time_limit_ms / 1000);
    hang.expected_failure.append(ended);
}

// How a run's standard handle is named, and the kind that its program must see
// it as: GetFileType's, or closed.
struct Given {
    const char* name;
    const char* kind;
};

Given given(Input input) {
    switch (input) {
        case Input::null_device:
            return {"NUL", "char"};
        case Input::closed:
            return {"closed", "closed"};
        case Input::none:
            return {"none", "closed"};
    }
    return {"?", "?"};
}

Given given(Output output) {
    switch (output) {
        case Output::file:
            return {"a file", "disk"};
        case Output::live_pipe:
            return {"a pipe read to the end", "pipe"};
        case Output::brief_reader:
            return {"a pipe left early", "pipe"};
        case Output::closed:
            return {"closed", "closed"};
        case Output::none:
            return {"none", "closed"};
        case Output::gone_reader:
            return {"a pipe whose reader has gone", "pipe"};
        case Output::read_only:
            return {"a read-only file", "disk"};
        case Output::full_device:  // Wine's view of a character device
            return {"the full device", "char"};
    }
    return {"?", "?"};
}

Given given(ErrorOutput error_output) {
    return error_output == ErrorOutput::file ? Given{"a file", "disk"} : Given{"none", "closed"};
}

bool same_handles(const Command& one, const Command& other) {
    return one.input == other.input && one.output == other.output &&
           one.error_output == other.error_output;
}

// What wrong_program's census must say of a run given these standard handles:
// their kinds, its own current folder, which a fresh process holds, and no
// other folder, file or pipe.
void expected_census(Input input, Output output, ErrorOutput error_output, Bytes& census) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "stdin %s\r\nstdout %s\r\nstderr %s\r\nfolders 1\r\nother files 0\r\n"
                  "other pipes 0\r\n",
                  given(input).kind, given(output).kind, given(error_output).kind);
    census.append(text);
}

Case& add_census_case(const Command& command, const char* name_format, ...) {
    va_list arguments;
    va_start(arguments, name_format);
    Case& added = add_case_named(Check::census, nullptr, command, name_format, arguments);
    va_end(arguments);
    expected_census(command.input, command.output, command.error_output, added.expected_census);
    return added;
}

// The census's controls: a run given one handle more than its command names,
// inherited, or put into a run that inherits nothing, as a handle that every
// run were given would be, must each fail it. The census judges every run by
// what a fresh process holds, never by what another run held.
void add_census_controls() {
    struct Control {
        Extra extra;
        const char* name;
        const char* caught;
    };
    const Control controls[] = {
        {Extra::inheritable_file, "control: a run given one inheritable file more fails its census",
         "line 5 is \"other files 1\\r\\n\", expected \"other files 0\\r\\n\""},
        {Extra::inheritable_pipe, "control: a run given one inheritable pipe more fails its census",
         "line 6 is \"other pipes 1\\r\\n\", expected \"other pipes 0\\r\\n\""},
        {Extra::put_in,
         "control: a run that inherits nothing, with a file put into it, fails its census",
         "line 5 is \"other files 1\\r\\n\", expected \"other files 0\\r\\n\""},
    };
    for (const Control& control : controls) {
        const bool inherits = control.extra != Extra::put_in;
        Case& added =
            add_census_case(inherits ? Command{wrong_program, L"shows_handles", Input::null_device,
                                               Output::file, ErrorOutput::file, nullptr}
                                     : Command{wrong_program, L"shows_handles", Input::none,
                                               Output::none, ErrorOutput::none, nullptr, false},
                            "%s", control.name);
        added.run.extra = control.extra;
        added.expected_failure.append(control.caught);
    }
}

// For every set of standard handles that the cases give, wrong_program's
// census shows that a run holds just those. Started after every other run,
// these see any handle that the suite let another run inherit, or its own.
void add_handle_cases() {
    add_census_controls();
    add_census_case({wrong_program, L"shows_handles", Input::none, Output::none, ErrorOutput::none,
                     nullptr, false},
                    "a run that inherits nothing holds no standard handles, and nothing else "
                    "but its current folder");
    const size_t cases_before = case_count;
    for (size_t index = 0; index < cases_before; ++index) {
        const Command& command = cases[index].run.command;
        bool seen = command.program == wrong_program;
        for (size_t earlier = 0; earlier < index && !seen; ++earlier) {
            seen = cases[earlier].run.command.program != wrong_program &&
                   same_handles(cases[earlier].run.command, command);
        }
        if (!seen) {
            add_census_case({wrong_program, L"shows_handles", command.input, command.output,
                             command.error_output, nullptr},
                            "a run given stdin %s, stdout %s, stderr %s holds those, and no other "
                            "run's handle or the suite's",
                            given(command.input).name, given(command.output).name,
                            given(command.error_output).name);
        }
    }
}

// What a run wrote on stderr, or was to write, shown on one line: CR and LF
// as \r and \n, and cut short where it is long.
using ShownText = char[160];

const char* shown(const Bytes& text, ShownText& out) {
    escape_line_ends(text.data, text.size, out, sizeof out);
    return out;
}

// The check of a listing, or of a census: exit status 0, the stderr expected,
// and what it wrote as expected.
void listing_verdict(const Case& checked, const Bytes& written, const Bytes& expected,
                     Reason& why) {
    const Run& run = checked.run;
    if (run.status != 0 || !run.stderr_bytes.equals(checked.expected_stderr)) {
        ShownText said;
        ShownText expected;
        return give(why, "exit status %lu, stderr \"%s\", expected 0 and \"%s\"", run.status,
                    shown(run.stderr_bytes, said), shown(checked.expected_stderr, expected));
    }
    listing_difference(written, expected, why);
}

// Whether what follows the write error line is the scan's count of its
// mapping calls, fewer than the units: the scan stopped at the failed write.
bool stopped_early(const Case& checked) {
    const char* calls = checked.run.stderr_bytes.text() + checked.expected_stderr.size;
    const char prefix[] = "mapping calls: ";
    if (std::strncmp(calls, prefix, sizeof prefix - 1) != 0) {
        return false;
    }
    char* end = nullptr;
    const unsigned long count = std::strtoul(calls + sizeof prefix - 1, &end, 10);
    return std::strcmp(end, "\r\n") == 0 && count < last_unit - first_unit + 1;
}

void write_failure_verdict(const Case& checked, Reason& why) {
    const Run& run = checked.run;
    const Bytes& said = run.stderr_bytes;
    const bool said_as_expected = checked.check == Check::stops_early
                                      ? said.size >= checked.expected_stderr.size &&
                                            std::memcmp(said.data, checked.expected_stderr.data,
                                                        checked.expected_stderr.size) == 0 &&
                                            stopped_early(checked)
                                      : said.equals(checked.expected_stderr);
    if (run.status != 1 || !said_as_expected) {
        ShownText said_shown;
        ShownText expected;
        return give(
            why, "exit status %lu, stderr \"%s\", expected 1 and \"%s\"%s", run.status,
            shown(said, said_shown), shown(checked.expected_stderr, expected),
            checked.check == Check::stops_early ? " with fewer mapping calls than units" : "");
    }
    if (checked.expected_listing != nullptr &&
        !run.stdout_bytes.starts(*checked.expected_listing)) {
        give(why, "what it wrote first is not the start of its listing");
    }
}

// Why the case's check failed it, if it did.
void judge(const Case& checked, Reason& why) {
    if (checked.run.failure[0]) {
        return give(why, "%s", checked.run.failure);
    }
    switch (checked.check) {
        case Check::listing:
            return listing_verdict(checked, checked.run.stdout_bytes, *checked.expected_listing,
                                   why);
        case Check::write_failure:
        case Check::stops_early:
            return write_failure_verdict(checked, why);
        case Check::unseen_failure:
            if (checked.run.status != 1) {
                give(why, "exit status %lu, expected 1", checked.run.status);
            }
            return;
        case Check::census:
            return listing_verdict(checked, checked.run.census_text, checked.expected_census, why);
    }
}

// A control passes where its check failed it with the words expected; its
// line shows the check's reason, so that the log shows what was caught.
void control_verdict(const Case& control, const Reason& why) {
    const char* const expected = control.expected_failure.text();
    if (why[0] == '\0') {
        return verdict(control.name, "its check passed it, expected it to fail with \"%s\"",
                       expected);
    }
    if (std::strstr(why, expected) == nullptr) {
        return verdict(control.name, "its check failed it with \"%s\", expected \"%s\"", why,
                       expected);
    }
    char shown[sizeof control.name + sizeof why + 32];
    std::snprintf(shown, sizeof shown, "%s, as its check says: %s", control.name, why);
    verdict(shown, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    bool without_controls = false;
    bool understood = true;
    for (int at = 1; at < argc && understood; ++at) {
        if (std::strcmp(argv[at], "--without-controls") == 0) {
            without_controls = true;
        } else if (std::strcmp(argv[at], "--hanreduce") == 0 && at + 1 < argc) {
            understood = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, argv[++at], -1,
                                             hanreduce_file, MAX_PATH + 1) != 0;
        } else {
            understood = false;
        }
    }
    if (!understood) {
        std::fputs("usage: windows_tests [--without-controls] [--hanreduce PROGRAM.exe]\n", stderr);
        return 2;
    }
    if (!find_programs_folder()) {
        std::fputs("windows_tests: cannot name this program's folder\n", stderr);
        return 2;
    }
    // The suite's own handles, such as CTest's pipe, go to no child.
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE own = GetStdHandle(which);
        if (is_handle(own)) {
            SetHandleInformation(own, HANDLE_FLAG_INHERIT, 0);
        }
    }
    add_cases();
    if (without_controls) {
        skip("left out by --without-controls", "%s%s", "the controls and the handles of each run",
             "");
    } else {
        add_controls();
        add_handle_cases();
    }
    // All at once: a process start is slow under emulation.
    const DWORD started = GetTickCount();
    for (size_t index = 0; index < case_count; ++index) {
        start(cases[index].run, cases[index].name);
    }
    for (size_t index = 0; index < case_count; ++index) {
        finish(cases[index].run, started);
    }
    for (size_t index = 0; index < program_count; ++index) {
        char name[160];
        std::snprintf(name, sizeof name, "LCMapStringW answers in %s's direction here",
                      programs[index].name);
        verdict(name, mapping_answers[index] ? nullptr : "not one call succeeded");
    }
    for (size_t index = 0; index < case_count; ++index) {
        const Case& checked = cases[index];
        Reason why = "";
        judge(checked, why);
        if (checked.expected_failure.size == 0) {
            verdict(checked.name, why[0] ? "%s" : nullptr, why);
        } else {
            control_verdict(checked, why);
        }
    }
    for (size_t index = 0; index < skipped_count; ++index) {
        ++not_run;
        std::printf("not run here: %s: %s\n", skipped[index].name, skipped[index].why);
    }
    std::printf("%d passed, %d failed, %d skipped\n", passed, failed, not_run);
    return failed == 0 ? 0 : 1;
}

// Drives the window program from outside, as Windows, the shell and a user would: starts it, finds its windows,
// reads their texts, answers its dialogs and drops jobs into its folder. Shared by the end-to-end scenarios and the
// 32-bit smoke test.
#pragma once

#include "platform/win32/handles.h"
#include "png_writer.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

using Clock = std::chrono::steady_clock;

inline constexpr wchar_t kFormClass[] = L"TMonitorImpressaoTermicaFrm";
inline constexpr char kFormCaption[] = "Monitor de impressão de etiquetas térmicas";
inline constexpr wchar_t kJobFolder[] = L"C:\\EtiquetasTermicas\\";
inline constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// A Unix path given on the command line as Wine reaches it (drive Z:); Windows paths stay as they are.
std::wstring WindowsPath(const std::string& path);

// The program's file name: the name of its autostart value.
std::wstring FileNameOf(const std::wstring& path);

// Polls until the condition holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

std::wstring ClassOf(HWND window);
// The text through WM_GETTEXT, so it is the control's own, not a cached title.
std::string TextOf(HWND window);
DWORD ProcessOf(HWND window);
// Top-level windows of a class; of one process unless `process` is 0.
std::vector<HWND> TopLevelWindows(const wchar_t* className, DWORD process);
HWND ChildOfClass(HWND parent, const wchar_t* className);

// The process's top-level windows (class, caption, visible or not), for a failure's message.
std::string DescribeWindowsOf(DWORD process);

// A visible message box of the process, if one is open.
HWND OpenDialog(DWORD process);

struct DialogContents {
    std::string title;
    std::vector<std::string> texts;                    // of the static controls that hold text
    std::vector<std::pair<int, std::string>> buttons;  // visible ones: id and caption
};
DialogContents Inspect(HWND dialog);

RECT WindowRect(HWND window);
// A child's rectangle relative to its parent's client area.
RECT RectInParent(HWND child);
std::string Describe(const RECT& r);

int ScreenDpi();
// What the screen shows in `area`: the window as a user would see it.
Picture Capture(const RECT& area);
std::uint32_t Rgb(COLORREF color);
// Counts the pixels of one colour inside a rectangle given relative to the picture.
int CountColour(const Picture& picture, const RECT& inside, std::uint32_t rgb);

std::string ReadAll(const std::wstring& path);
// False, with the system's error code in `error`, when the file cannot be written whole.
bool WriteAll(const std::wstring& path, const std::string& bytes, DWORD* error = nullptr);
bool Exists(const std::wstring& path);

struct RegistryValue {
    DWORD type = REG_NONE;
    DWORD bytes = 0;  // as stored, terminating NULs included
    std::wstring text;
};
// The autostart value of that name under HKCU, or nothing when it is absent.
std::optional<RegistryValue> RunValue(const std::wstring& name);
void DeleteRunValue(const std::wstring& name);

std::wstring ImagePath(HANDLE process);
// The autostart value the program writes for its path: quoted when it holds a space.
inline std::wstring AutostartData(const std::wstring& path) {
    return path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
}

// The program under test; ended by force if the test leaves it running.
class ProgramProcess {
public:
    ProgramProcess(const std::wstring& program, const std::wstring& folder);
    ~ProgramProcess();
    ProgramProcess(const ProgramProcess&) = delete;
    ProgramProcess& operator=(const ProgramProcess&) = delete;

    bool Started() const { return process_.Valid(); }
    // CreateProcessW's error when it did not start.
    DWORD StartError() const { return startError_; }
    bool Running() const;
    DWORD Id() const { return id_; }
    HANDLE Handle() const { return process_.Get(); }
    // The exit status, or nothing when it is still running after `limit`.
    std::optional<DWORD> WaitForExit(std::chrono::milliseconds limit) const;

private:
    platform::win32::UniqueHandle process_;
    DWORD id_ = 0;
    DWORD startError_ = 0;
};

// A folder of this run under %TEMP%, with an `out` folder for the jobs' destinations.
std::wstring MakeWorkFolder(const wchar_t* prefix);

// Under Wine the window manager, if any, draws the title bar; the virtual display has none, so a screenshot would
// show no title bar at all. Wine draws its own when told that windows are not decorated by the manager.
void LetWineDrawTitleBars();

// Makes the job folder and removes what a previous run may have left: its test jobs, and the mark of a program it
// ended by force.
void CleanJobFolder();

// Returns once the program's thread handles messages again. Under Wine without a window manager, hiding a window
// blocks its thread for a while (Wine waits for a window manager to confirm), and a message posted meanwhile is only
// handled afterwards.
void WaitUntilIdle(HWND window);

// What the shell sends for a double click on the tray entry.
void DoubleClickTrayIcon(HWND trayWindow);

// Whether the shell holds the program's tray entry: a modify that changes nothing succeeds only for an entry that
// exists (the shell names an entry by window and id).
bool TrayEntryExists(HWND trayWindow);

// The windows of a started program that a user works with.
struct ProgramWindows {
    HWND form = nullptr;
    HWND main = nullptr;  // pnlPrincipal
    HWND label = nullptr;
    HWND edit = nullptr;
    HWND button = nullptr;
    HWND status = nullptr;
    HWND tray = nullptr;
};
// True once the program's form exists with every control; the tray component's window comes last.
bool FindProgramWindows(DWORD process, ProgramWindows& found);

// A job dropped into the job folder: `name`.txt holds `data`, `name`.bat sends it to `destination`.
struct TestJob {
    std::wstring name;
    std::string data;
    std::wstring destination;

    std::wstring Batch() const { return kJobFolder + name + L".bat"; }
    std::wstring Data() const { return kJobFolder + name + L".txt"; }
    // Writes the data file first, as the producing application does; false, with the system's error code in
    // `error`, when a file cannot be written.
    bool Drop(DWORD* error = nullptr) const;
    bool Delivered() const { return ReadAll(destination) == data; }
    bool Purged() const { return !Exists(Batch()) && !Exists(Data()); }
};

// A destination that takes nothing: a named pipe whose server (this process) never reads what a client writes.
class SilentPipe {
public:
    // `name` as \\.\pipe\NAME.
    explicit SilentPipe(std::wstring name);
    SilentPipe(const SilentPipe&) = delete;
    SilentPipe& operator=(const SilentPipe&) = delete;
    bool Valid() const;
    // A client came (and may have gone again).
    bool Connected() const;
    // The client let go of its end again.
    bool ClientGone() const;
    // The pipe's name in UTF-8, as a batch file names it.
    std::string Path() const;

private:
    std::wstring name_;
    platform::win32::UniqueHandle server_;
    platform::win32::UniqueHandle event_;
    OVERLAPPED connect_{};
    DWORD listening_ = 0;
};

// The driver's own command line: --program= and --screenshot=, as Windows paths.
struct DriverOptions {
    std::wstring program;
    std::wstring screenshot;
};
DriverOptions ParseOptions(int argc, char** argv);

}  // namespace e2e

/*
 * Acts on the monitor program from a separate process and observes what it does through windows,
 * screen, files, registry and a pipe. ProgramProcess starts the executable and yields the process
 * id by which TopLevelWindows, OpenDialog and FindProgramWindows tell its windows from those of
 * other runs. The handles they return then go to TextOf, Inspect, RectInParent or the tray
 * functions. Most functions report one instant only, and WaitUntil turns such a check into a wait.
 * Messages sent to the program carry a time limit, so a hung window delays a test but does not
 * block it for good.
 */
#include "driver.h"

#include "app/crash_report.h"
#include "platform/log_file.h"
#include "platform/win32/gui_handles.h"
#include "platform/win32/text.h"

#include <shellapi.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace e2e {

using platform::win32::Narrow;
using platform::win32::UniqueHandle;
using platform::win32::Widen;
using namespace std::chrono_literals;

// Only a leading slash starts the conversion: "/tmp/a.exe" becomes "Z:\tmp\a.exe", while an empty
// path or "C:/a.exe" comes back unchanged.
std::wstring WindowsPath(const std::string& path) {
    std::wstring wide = Widen(path);
    if (!wide.empty() && wide[0] == L'/') {
        for (auto& c : wide) c = c == L'/' ? L'\\' : c;
        wide = L"Z:" + wide;
    }
    return wide;
}

// A colon ends the folder part too, so "C:a.exe" gives "a.exe". Without a separator npos + 1 wraps
// to 0 and the whole string is returned.
std::wstring FileNameOf(const std::wstring& path) { return path.substr(path.find_last_of(L"\\:") + 1); }

// The condition is tested before the clock, so it runs at least once even with a limit of zero,
// and once more after the last sleep.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// When the call fails the zeroed buffer gives an empty name; a name longer than 127 characters is
// cut.
std::wstring ClassOf(HWND window) {
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return name;
}

std::string TextOf(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "<no answer>";
    // WM_GETTEXT counts the terminating NUL in the size it is given but not in its reply, hence
    // one extra character here and the resize afterwards.
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG, 5000,
                        &copied);
    text.resize(copied);
    return Narrow(text);
}

DWORD ProcessOf(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process;
}

// Each hit is handed back as the window to search after, so the walk follows the Z order and the
// frontmost match comes first, the one FindProgramWindows takes.
std::vector<HWND> TopLevelWindows(const wchar_t* className, DWORD process) {
    std::vector<HWND> found;
    for (HWND window = FindWindowExW(nullptr, nullptr, className, nullptr); window;
         window = FindWindowExW(nullptr, window, className, nullptr)) {
        if (process == 0 || ProcessOf(window) == process) found.push_back(window);
    }
    return found;
}

// Searches direct children only, and FindProgramWindows depends on that.
HWND ChildOfClass(HWND parent, const wchar_t* className) { return FindWindowExW(parent, nullptr, className, nullptr); }

namespace {

// Travels through EnumWindows as its LPARAM: `process` filters, `text` collects one line for each
// window.
struct WindowList {
    DWORD process;
    std::string text;
};

BOOL CALLBACK NoteTopLevelWindow(HWND window, LPARAM context) {
    auto& list = *reinterpret_cast<WindowList*>(context);
    // Returning FALSE would end the enumeration, so another process's window is skipped with TRUE.
    if (ProcessOf(window) != list.process) return TRUE;
    list.text += "\n  " + Narrow(ClassOf(window)) + " \"" + TextOf(window) + "\"" +
                 (IsWindowVisible(window) ? " visible" : " hidden");
    return TRUE;
}

}  // namespace

std::string DescribeWindowsOf(DWORD process) {
    WindowList list{process, {}};
    EnumWindows(&NoteTopLevelWindow, reinterpret_cast<LPARAM>(&list));
    return list.text.empty() ? "no top-level windows" : "top-level windows:" + list.text;
}

HWND OpenDialog(DWORD process) {
    // #32770 is the system's window class for dialogs, message boxes included.
    for (HWND dialog : TopLevelWindows(L"#32770", process)) {
        if (IsWindowVisible(dialog)) return dialog;
    }
    return nullptr;
}

namespace {

BOOL CALLBACK NoteDialogChild(HWND child, LPARAM context) {
    auto& found = *reinterpret_cast<DialogContents*>(context);
    const std::wstring kind = ClassOf(child);
    // Window class names do not depend on case, so the comparison ignores it.
    if (_wcsicmp(kind.c_str(), L"Button") == 0 && IsWindowVisible(child)) {
        found.buttons.emplace_back(GetDlgCtrlID(child), TextOf(child));
    } else if (_wcsicmp(kind.c_str(), L"Static") == 0) {
        // A message box's icon is a static control without text, and this drops it.
        if (std::string text = TextOf(child); !text.empty()) found.texts.push_back(text);
    }
    return TRUE;
}

// The screen's device context for as long as this lives.
class ScreenDc {
public:
    // A null window means the whole screen. This context is given back with ReleaseDC, a created
    // one with DeleteDC, hence two owners.
    ScreenDc() : dc_(GetDC(nullptr)) {}
    ~ScreenDc() {
        if (dc_) ReleaseDC(nullptr, dc_);
    }
    ScreenDc(const ScreenDc&) = delete;
    ScreenDc& operator=(const ScreenDc&) = delete;
    HDC Get() const { return dc_; }

private:
    HDC dc_;
};

struct MemoryDcCloser {
    static void Close(HDC dc) { DeleteDC(dc); }
};
using UniqueMemoryDc = platform::win32::UniqueGuiHandle<HDC, MemoryDcCloser>;
using platform::win32::UniqueBitmap;

}  // namespace

DialogContents Inspect(HWND dialog) {
    DialogContents contents;
    contents.title = TextOf(dialog);
    EnumChildWindows(dialog, &NoteDialogChild, reinterpret_cast<LPARAM>(&contents));
    return contents;
}

RECT WindowRect(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

RECT RectInParent(HWND child) {
    RECT rect = WindowRect(child);
    // A RECT is laid out as two POINTs, so both corners are mapped in one call. With the parent's
    // client area at 100,200 on the screen, a child at 110,220 ends up at 10,20.
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The edges 10, 20, 110, 50 read "10,20 100x30".
std::string Describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

// The temporary lives until the end of the full expression, so the context is released only after
// GetDeviceCaps has used it.
int ScreenDpi() { return GetDeviceCaps(ScreenDc().Get(), LOGPIXELSX); }

Picture Capture(const RECT& area) {
    Picture picture{area.right - area.left, area.bottom - area.top, {}};
    // Zero pixels of the full size come first, so a failure to create the GDI objects still
    // returns a picture that can be indexed. The cast widens before the multiplication.
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    const ScreenDc screen;
    const UniqueMemoryDc memory(CreateCompatibleDC(screen.Get()));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = picture.width;
    // A negative height makes row 0 the top one, which is what the index y * width + x in
    // CountColour expects.
    info.bmiHeader.biHeight = -picture.height;
    info.bmiHeader.biPlanes = 1;
    // At 32 bits a row has no padding, so the whole image can be copied with one memcpy.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    // `bits` points into memory the bitmap owns and is valid only while the bitmap lives.
    const UniqueBitmap bitmap(CreateDIBSection(screen.Get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!memory || !bitmap) return picture;
    const HGDIOBJ old = SelectObject(memory.Get(), bitmap.Get());
    BitBlt(memory.Get(), 0, 0, picture.width, picture.height, screen.Get(), area.left, area.top, SRCCOPY);
    // GDI may hold drawing calls back in a batch; without the flush the copy could read memory
    // that BitBlt has not filled yet.
    GdiFlush();
    std::memcpy(picture.pixels.data(), bits, picture.pixels.size() * sizeof(std::uint32_t));
    // The bitmap is destroyed before the memory context, and a bitmap still selected into a
    // context cannot be deleted.
    SelectObject(memory.Get(), old);
    return picture;
}

// A COLORREF keeps red in its lowest byte and the captured pixels keep blue there: RGB(255, 128,
// 0) is 0x0080FF as a COLORREF and 0xFF8000 here.
std::uint32_t Rgb(COLORREF color) { return GetRValue(color) << 16 | GetGValue(color) << 8 | GetBValue(color); }

int CountColour(const Picture& picture, const RECT& inside, std::uint32_t rgb) {
    int count = 0;
    // The rectangle is clipped to the picture, right and bottom edges excluded, so one lying
    // wholly outside counts 0.
    for (int y = std::max(0L, inside.top); y < std::min<long>(picture.height, inside.bottom); ++y) {
        for (int x = std::max(0L, inside.left); x < std::min<long>(picture.width, inside.right); ++x) {
            // The top byte of a 32-bit pixel carries no colour, so it is masked off before
            // comparing.
            if ((picture.pixels[static_cast<std::size_t>(y) * picture.width + x] & 0xFFFFFF) == rgb) ++count;
        }
    }
    return count;
}

std::string ReadAll(const std::wstring& path) {
    // Sharing for writing lets this open a file another process is still writing. A missing file
    // reads like an empty one.
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    if (!file.Valid()) return {};
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (ReadFile(file.Get(), buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    return bytes;
}

bool WriteAll(const std::wstring& path, const std::string& bytes, DWORD* error) {
    DWORD ignored = 0;
    DWORD& code = error ? *error : ignored;
    code = ERROR_SUCCESS;
    // Share mode 0 keeps other processes from opening the file until the handle closes, so none of
    // them reads it half written.
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file.Valid()) {
        // Read at once, before the handle's destructor can make another system call.
        code = GetLastError();
        return false;
    }
    DWORD written = 0;
    if (!WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        code = GetLastError();
        return false;
    }
    return written == bytes.size();
}

// True for folders as well as files.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::optional<RegistryValue> RunValue(const std::wstring& name) {
    RegistryValue value;
    std::wstring data(1024, L'\0');
    value.bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    // Accepting any type without expanding variables returns the value as it is stored. `bytes`
    // goes in as the buffer's capacity and comes back as the size of the data.
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &value.type, data.data(),
                     &value.bytes) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    data.resize(value.bytes / sizeof(wchar_t));
    // "C:\a.exe" takes 18 bytes: 9 characters, of which the terminating NUL is dropped from the
    // text but stays counted in `bytes`.
    if (!data.empty() && data.back() == L'\0') data.pop_back();
    value.text = data;
    return value;
}

void DeleteRunValue(const std::wstring& name) { RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, name.c_str()); }

std::wstring ImagePath(HANDLE process) {
    std::wstring path(MAX_PATH * 4, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    // `size` goes in as the capacity in characters and comes back as the length without the NUL.
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
    path.resize(size);
    return path;
}

ProgramProcess::ProgramProcess(const std::wstring& program, const std::wstring& folder) {
    // The quotes keep a path with spaces together as the first argument. The string is a
    // modifiable copy because CreateProcessW may write into its command line.
    std::wstring commandLine = L"\"" + program + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                       &startup, &info)) {
        process_ = UniqueHandle(info.hProcess);
        // Owned only so that it is closed at the end of this block; the thread runs on.
        UniqueHandle thread(info.hThread);
        id_ = info.dwProcessId;
    } else {
        startError_ = GetLastError();
    }
}

ProgramProcess::~ProgramProcess() {
    // TerminateProcess does not wait, so the process may still be ending when this returns. Status
    // 99 marks the forced end.
    if (Running()) TerminateProcess(process_.Get(), 99);
}

// A process handle becomes signalled when the process ends, so a zero wait that times out means it
// is still running.
bool ProgramProcess::Running() const { return Started() && WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT; }

std::optional<DWORD> ProgramProcess::WaitForExit(std::chrono::milliseconds limit) const {
    if (WaitForSingleObject(process_.Get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return {};
    DWORD code = 0;
    GetExitCodeProcess(process_.Get(), &code);
    return code;
}

std::wstring MakeWorkFolder(const wchar_t* prefix) {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW's result ends in a backslash, so the prefix follows directly: "e2e-" in process
    // 1234 names the folder "e2e-1234".
    std::wstring folder = std::wstring(temp) + prefix + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    CreateDirectoryW((folder + L"\\out").c_str(), nullptr);
    return folder;
}

void LetWineDrawTitleBars() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Only Wine's ntdll exports this function, so on Windows the registry stays untouched.
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return;
    const wchar_t no[] = L"N";
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", L"Decorated", REG_SZ, no, sizeof no);
}

void CleanJobFolder() {
    CreateDirectoryW(kJobFolder, nullptr);
    for (const wchar_t* name : {L"e2e.bat", L"e2e.txt"}) DeleteFileW((std::wstring(kJobFolder) + name).c_str());
    // A program that an earlier scenario ended by force left its mark, which would turn this start's "Monitorando"
    // into the notice of a run that died.
    const std::string logFolder = platform::logging::DefaultLogFolder();
    // With no log folder the bare marker name would point into the current directory, hence the
    // check.
    if (!logFolder.empty()) DeleteFileW(Widen(logFolder + std::string(app::win32::kRunMarkerName)).c_str());
}

// A sent message returns only once the receiving thread has handled it, and WM_NULL does nothing
// there. After 15 seconds the wait ends without telling the caller.
void WaitUntilIdle(HWND window) { SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 15000, nullptr); }

void DoubleClickTrayIcon(HWND trayWindow) {
    // The callback message, the entry's id 0 and WM_LBUTTONDBLCLK.
    SendMessageTimeoutW(trayWindow, WM_USER, 0, WM_LBUTTONDBLCLK, SMTO_ABORTIFHUNG, 10000, nullptr);
}

bool TrayEntryExists(HWND trayWindow) {
    // uFlags stays 0, which declares no icon, tip or message as given, so the modify has nothing
    // to change.
    NOTIFYICONDATAW entry{};
    entry.cbSize = sizeof entry;
    entry.hWnd = trayWindow;
    entry.uID = 0;
    return Shell_NotifyIconW(NIM_MODIFY, &entry) != FALSE;
}

bool FindProgramWindows(DWORD process, ProgramWindows& found) {
    const auto forms = TopLevelWindows(kFormClass, process);
    if (forms.empty()) return false;
    found.form = forms.front();
    found.tray = ChildOfClass(found.form, L"TTaskIcon");
    found.main = ChildOfClass(found.form, L"TPanel");
    if (found.tray == nullptr || found.main == nullptr) return false;
    found.label = ChildOfClass(found.main, L"TLabel");
    found.edit = ChildOfClass(found.main, L"TEdit");
    found.button = ChildOfClass(found.main, L"TButton");
    // The status panel has the same class as the main panel but lies inside it; searching one
    // level at a time keeps the two apart. On false, `found` may be partly filled.
    found.status = ChildOfClass(found.main, L"TPanel");
    return found.label && found.edit && found.button && found.status;
}

bool TestJob::Drop(DWORD* error) const {
    DeleteFileW(destination.c_str());  // the copy never overwrites, and Wine reuses process ids
    // A failed data file stops the chain, so no batch file is left naming data that was not
    // written.
    return WriteAll(Data(), data, error) &&
           WriteAll(Batch(), "copy /b " + Narrow(name) + ".txt > " + Narrow(destination) + "\r\n", error);
}

SilentPipe::SilentPipe(std::wstring name)
    : name_(std::move(name)),
      // One instance and no buffer to speak of: a client's write waits for a read that never comes.
      server_(CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE | PIPE_WAIT, 1,
                               0, 0, 0, nullptr)),
      event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    // Set before ConnectNamedPipe, which signals it when a client comes. The event is
    // manual-reset, so later checks still find it signalled. The system keeps the address of
    // `connect_` while the connect is pending, which copying the object would break.
    connect_.hEvent = event_.Get();
    if (!server_.Valid()) return;
    ConnectNamedPipe(server_.Get(), &connect_);
    // An overlapped connect returns zero even when all is well and the outcome is in the error
    // code: pending, or already connected when a client came between the two calls.
    listening_ = GetLastError();
}

bool SilentPipe::Valid() const {
    return server_.Valid() && (listening_ == ERROR_IO_PENDING || listening_ == ERROR_PIPE_CONNECTED);
}

bool SilentPipe::Connected() const {
    // A client that was there before ConnectNamedPipe leaves the event unsignalled, so that
    // outcome is tested by its code.
    return listening_ == ERROR_PIPE_CONNECTED || WaitForSingleObject(event_.Get(), 0) == WAIT_OBJECT_0;
}

bool SilentPipe::ClientGone() const {
    DWORD available = 0;
    // Connected comes first because peeking also fails before any client has arrived. The peek has
    // no buffer and takes nothing out of the pipe.
    return Connected() && !PeekNamedPipe(server_.Get(), nullptr, 0, nullptr, &available, nullptr) &&
           GetLastError() == ERROR_BROKEN_PIPE;
}

std::string SilentPipe::Path() const { return Narrow(name_); }

DriverOptions ParseOptions(int argc, char** argv) {
    DriverOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // rfind from position 0 tests for a prefix, and 10 and 13 are the lengths of the two
        // prefixes. A repeated option overrides the earlier one and unknown arguments are ignored.
        if (arg.rfind("--program=", 0) == 0) options.program = WindowsPath(arg.substr(10));
        if (arg.rfind("--screenshot=", 0) == 0) options.screenshot = WindowsPath(arg.substr(13));
    }
    return options;
}

}  // namespace e2e

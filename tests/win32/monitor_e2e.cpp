// End to end in real time under Wine: starts the window program and drives its windows as Windows and a user would.
//
// Usage: monitor_e2e --program=PATH.exe --screenshot=PATH.png [gtest options]
// Paths may be Unix paths; under Wine they are reached through drive Z:.
#include "png_writer.h"
#include "platform/win32/gui_handles.h"
#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::win32::Narrow;
using platform::win32::UniqueHandle;
using platform::win32::Widen;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::wstring g_program;
std::wstring g_screenshot;

constexpr wchar_t kFormClass[] = L"TMonitorImpressaoTermicaFrm";
constexpr wchar_t kJobFolder[] = L"C:\\EtiquetasTermicas\\";
constexpr wchar_t kRunKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr char kNotice[] = "Formulário será fechado mas o processo continuará em execução.";
constexpr char kNoticeTitle[] = "Processamento em segundo plano";

std::wstring WindowsPath(const std::string& path) {
    std::wstring wide = Widen(path);
    if (!wide.empty() && wide[0] == L'/') {
        for (auto& c : wide) c = c == L'/' ? L'\\' : c;
        wide = L"Z:" + wide;
    }
    return wide;
}

// Polls until the condition holds or the time is up.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (Clock::now() >= end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::wstring ClassOf(HWND window) {
    wchar_t name[128] = {};
    GetClassNameW(window, name, 128);
    return name;
}

// The text through WM_GETTEXT, so it is the control's own, not a cached title.
std::string TextOf(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_ABORTIFHUNG, 5000, &length)) return "<no answer>";
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), SMTO_ABORTIFHUNG,
                        5000, &copied);
    text.resize(copied);
    return Narrow(text);
}

DWORD ProcessOf(HWND window) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    return process;
}

std::vector<HWND> TopLevelWindows(const wchar_t* className, DWORD process) {
    std::vector<HWND> found;
    for (HWND window = FindWindowExW(nullptr, nullptr, className, nullptr); window;
         window = FindWindowExW(nullptr, window, className, nullptr)) {
        if (process == 0 || ProcessOf(window) == process) found.push_back(window);
    }
    return found;
}

HWND ChildOfClass(HWND parent, const wchar_t* className) { return FindWindowExW(parent, nullptr, className, nullptr); }

// A visible message box of the process, if one is open.
HWND OpenDialog(DWORD process) {
    for (HWND dialog : TopLevelWindows(L"#32770", process)) {
        if (IsWindowVisible(dialog)) return dialog;
    }
    return nullptr;
}

struct DialogContents {
    std::string title;
    std::vector<std::string> texts;  // of the static controls that hold text
    std::vector<std::pair<int, std::string>> buttons;  // visible ones: id and caption
};

BOOL CALLBACK NoteDialogChild(HWND child, LPARAM context) {
    auto& found = *reinterpret_cast<DialogContents*>(context);
    const std::wstring kind = ClassOf(child);
    if (_wcsicmp(kind.c_str(), L"Button") == 0 && IsWindowVisible(child)) {
        found.buttons.emplace_back(GetDlgCtrlID(child), TextOf(child));
    } else if (_wcsicmp(kind.c_str(), L"Static") == 0) {
        if (std::string text = TextOf(child); !text.empty()) found.texts.push_back(text);
    }
    return TRUE;
}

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

// A child's rectangle relative to its parent's client area.
RECT RectInParent(HWND child) {
    RECT rect = WindowRect(child);
    MapWindowPoints(nullptr, GetParent(child), reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

std::string Describe(const RECT& r) {
    return std::to_string(r.left) + "," + std::to_string(r.top) + " " + std::to_string(r.right - r.left) + "x" +
           std::to_string(r.bottom - r.top);
}

int ScreenDpi();

// The screen's device context for as long as this lives.
class ScreenDc {
public:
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

// What the screen shows in `area`: the window as a user would see it.
e2e::Picture Capture(const RECT& area) {
    e2e::Picture picture{area.right - area.left, area.bottom - area.top, {}};
    picture.pixels.resize(static_cast<std::size_t>(picture.width) * picture.height);
    const ScreenDc screen;
    const UniqueMemoryDc memory(CreateCompatibleDC(screen.Get()));
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = picture.width;
    info.bmiHeader.biHeight = -picture.height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    const UniqueBitmap bitmap(CreateDIBSection(screen.Get(), &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    if (!memory || !bitmap) return picture;
    const HGDIOBJ old = SelectObject(memory.Get(), bitmap.Get());
    BitBlt(memory.Get(), 0, 0, picture.width, picture.height, screen.Get(), area.left, area.top, SRCCOPY);
    GdiFlush();
    std::memcpy(picture.pixels.data(), bits, picture.pixels.size() * sizeof(std::uint32_t));
    SelectObject(memory.Get(), old);
    return picture;
}

int ScreenDpi() { return GetDeviceCaps(ScreenDc().Get(), LOGPIXELSX); }

std::uint32_t Rgb(COLORREF color) { return GetRValue(color) << 16 | GetGValue(color) << 8 | GetBValue(color); }

// Counts the pixels of one colour inside a rectangle given relative to the picture.
int CountColour(const e2e::Picture& picture, const RECT& inside, std::uint32_t rgb) {
    int count = 0;
    for (int y = std::max(0L, inside.top); y < std::min<long>(picture.height, inside.bottom); ++y) {
        for (int x = std::max(0L, inside.left); x < std::min<long>(picture.width, inside.right); ++x) {
            if ((picture.pixels[static_cast<std::size_t>(y) * picture.width + x] & 0xFFFFFF) == rgb) ++count;
        }
    }
    return count;
}

std::string ReadAll(const std::wstring& path) {
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, 0, nullptr));
    if (!file.Valid()) return {};
    std::string bytes(4096, '\0');
    DWORD got = 0;
    ReadFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    bytes.resize(got);
    return bytes;
}

void WriteAll(const std::wstring& path, const std::string& bytes) {
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(file.Valid()) << Narrow(path);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file.Get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::wstring RunValue(const std::wstring& name, DWORD& type, DWORD& bytes) {
    std::wstring data(1024, L'\0');
    bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    type = REG_NONE;
    if (RegGetValueW(HKEY_CURRENT_USER, kRunKey, name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, data.data(),
                     &bytes) != ERROR_SUCCESS) {
        bytes = 0;
        return {};
    }
    data.resize(bytes / sizeof(wchar_t));
    if (!data.empty() && data.back() == L'\0') data.pop_back();
    return data;
}

std::wstring ImagePath(HANDLE process) {
    std::wstring path(MAX_PATH * 4, L'\0');
    DWORD size = static_cast<DWORD>(path.size());
    if (!QueryFullProcessImageNameW(process, 0, path.data(), &size)) return {};
    path.resize(size);
    return path;
}

// The program under test; ended by force if the test leaves it running.
class ProgramProcess {
public:
    ProgramProcess(const std::wstring& program, const std::wstring& folder) {
        std::wstring commandLine = L"\"" + program + L"\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION info{};
        if (CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(),
                           &startup, &info)) {
            process_ = UniqueHandle(info.hProcess);
            UniqueHandle thread(info.hThread);
            id_ = info.dwProcessId;
        }
    }
    ~ProgramProcess() {
        if (Running()) TerminateProcess(process_.Get(), 99);
    }
    bool Started() const { return process_.Valid(); }
    bool Running() const { return Started() && WaitForSingleObject(process_.Get(), 0) == WAIT_TIMEOUT; }
    DWORD Id() const { return id_; }
    HANDLE Handle() const { return process_.Get(); }
    // The exit status, or nothing when it is still running after `limit`.
    std::optional<DWORD> WaitForExit(std::chrono::milliseconds limit) const {
        if (WaitForSingleObject(process_.Get(), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return {};
        DWORD code = 0;
        GetExitCodeProcess(process_.Get(), &code);
        return code;
    }

private:
    UniqueHandle process_;
    DWORD id_ = 0;
};

std::wstring MakeWorkFolder() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    std::wstring folder = std::wstring(temp) + L"monitor-e2e-" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(folder.c_str(), nullptr);
    CreateDirectoryW((folder + L"\\out").c_str(), nullptr);
    return folder;
}

// Under Wine the window manager, if any, draws the title bar; the virtual
// display has none, so the screenshot would show no title bar at all. Wine
// draws its own when told that windows are not decorated by the manager.
void LetWineDrawTitleBars() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !GetProcAddress(ntdll, "wine_get_version")) return;
    const wchar_t no[] = L"N";
    RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", L"Decorated", REG_SZ, no, sizeof no);
}

void CleanJobFolder() {
    CreateDirectoryW(kJobFolder, nullptr);
    for (const wchar_t* name : {L"e2e.bat", L"e2e.txt"}) DeleteFileW((std::wstring(kJobFolder) + name).c_str());
}

// Returns once the program's thread handles messages again. Under Wine
// without a window manager, hiding a window blocks its thread for a while
// (Wine waits for a window manager to confirm), and a message posted
// meanwhile is only handled afterwards.
void WaitUntilIdle(HWND window) { SendMessageTimeoutW(window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 15000, nullptr); }

void DoubleClickTrayIcon(HWND trayWindow) {
    // What the shell sends for a double click on the entry: the callback
    // message, the entry's id 0 and WM_LBUTTONDBLCLK.
    SendMessageTimeoutW(trayWindow, 0x0400, 0, WM_LBUTTONDBLCLK, SMTO_ABORTIFHUNG, 10000, nullptr);
}

TEST(MonitorProgram, RunsBehindItsTrayIconAndFollowsTheCloseAndSessionRules) {
    ASSERT_FALSE(g_program.empty()) << "--program= is missing";
    const std::wstring work = MakeWorkFolder();
    CleanJobFolder();
    const std::wstring valueName = g_program.substr(g_program.find_last_of(L"\\:") + 1);
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, valueName.c_str());
    const int dpi = ScreenDpi();
    LetWineDrawTitleBars();

    ProgramProcess program(g_program, work);
    ASSERT_TRUE(program.Started()) << "CreateProcessW failed: " << GetLastError();

    // Right after start: the window exists, hidden, with the design's first state.
    HWND form = nullptr;
    ASSERT_TRUE(WaitUntil(
        [&] {
            const auto forms = TopLevelWindows(kFormClass, program.Id());
            form = forms.empty() ? nullptr : forms.front();
            // The tray component's window comes last, once every control exists.
            return form != nullptr && ChildOfClass(form, L"TTaskIcon") != nullptr;
        },
        60s))
        << "no " << Narrow(kFormClass) << " window with its tray icon appeared";
    const auto formFound = Clock::now();
    const HWND pnlPrincipal = ChildOfClass(form, L"TPanel");
    ASSERT_NE(pnlPrincipal, nullptr);
    const HWND lblCaminho = ChildOfClass(pnlPrincipal, L"TLabel");
    const HWND edtCaminho = ChildOfClass(pnlPrincipal, L"TEdit");
    const HWND btnPararProcesso = ChildOfClass(pnlPrincipal, L"TButton");
    const HWND pnlStatus = ChildOfClass(pnlPrincipal, L"TPanel");
    const HWND trayWindow = ChildOfClass(form, L"TTaskIcon");
    ASSERT_TRUE(lblCaminho && edtCaminho && btnPararProcesso && pnlStatus && trayWindow);
    {
        SCOPED_TRACE("right after start");
        EXPECT_FALSE(IsWindowVisible(form));
        EXPECT_EQ(TextOf(pnlStatus), "Iniciando");
        EXPECT_FALSE(IsWindowEnabled(btnPararProcesso));
        EXPECT_EQ(TextOf(btnPararProcesso), "Interromper processamento");
        EXPECT_EQ(TextOf(form), "Monitor de impressão de etiquetas térmicas");
        EXPECT_EQ(TextOf(lblCaminho), "Caminho:");
        EXPECT_EQ(TextOf(edtCaminho), "C:\\EtiquetasTermicas\\");
        EXPECT_NE(GetWindowLongPtrW(edtCaminho, GWL_STYLE) & ES_READONLY, 0);
        const LONG_PTR style = GetWindowLongPtrW(form, GWL_STYLE);
        EXPECT_NE(style & WS_SYSMENU, 0);
        EXPECT_NE(style & WS_THICKFRAME, 0);
        EXPECT_EQ(style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX), 0);
    }

    {
        SCOPED_TRACE("autostart value");
        DWORD type = 0;
        DWORD bytes = 0;
        const std::wstring data = RunValue(valueName, type, bytes);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_EQ(_wcsicmp(data.c_str(), ImagePath(program.Handle()).c_str()), 0)
            << Narrow(data) << " vs " << Narrow(ImagePath(program.Handle()));
        EXPECT_EQ(bytes, (data.size() + 1) * sizeof(wchar_t)) << "the value keeps its terminating NUL";
    }

    {
        SCOPED_TRACE("a second copy");
        ProgramProcess second(g_program, work);
        ASSERT_TRUE(second.Started());
        const auto status = second.WaitForExit(60s);
        ASSERT_TRUE(status.has_value()) << "the second copy kept running";
        EXPECT_EQ(*status, 0u);
        EXPECT_EQ(TopLevelWindows(kFormClass, 0).size(), 1u);
        EXPECT_TRUE(program.Running());
    }

    {
        SCOPED_TRACE("first scan cycle");
        ASSERT_TRUE(WaitUntil([&] { return TextOf(pnlStatus) == "Monitorando" && IsWindowEnabled(btnPararProcesso); },
                              20s))
            << "status " << TextOf(pnlStatus);
        // The timer's 2000 ms run from the window's creation, a moment before we found it.
        EXPECT_GE(Clock::now() - formFound, 1000ms);
        EXPECT_FALSE(IsWindowVisible(form));
    }

    {
        SCOPED_TRACE("tray double click shows the window centred");
        DoubleClickTrayIcon(trayWindow);
        ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(form) != FALSE; }, 5s));
        const RECT outer = WindowRect(form);
        EXPECT_EQ(outer.right - outer.left, MulDiv(430, dpi, 96));
        EXPECT_EQ(outer.bottom - outer.top, MulDiv(160, dpi, 96));
        EXPECT_EQ(outer.left, std::max<long>(0, (GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2));
        EXPECT_EQ(outer.top, std::max<long>(0, (GetSystemMetrics(SM_CYSCREEN) - (outer.bottom - outer.top)) / 2));
    }

    {
        SCOPED_TRACE("layout at the screen's DPI");
        const auto at = [&](int left, int top, int width, int height) {
            return Describe(RECT{MulDiv(left, dpi, 96), MulDiv(top, dpi, 96), MulDiv(left + width, dpi, 96),
                                 MulDiv(top + height, dpi, 96)});
        };
        RECT client{};
        GetClientRect(form, &client);
        EXPECT_EQ(Describe(RectInParent(pnlPrincipal)), Describe(client)) << "pnlPrincipal fills the client area";
        EXPECT_EQ(Describe(RectInParent(lblCaminho)), at(8, 8, 44, 13));
        EXPECT_EQ(Describe(RectInParent(edtCaminho)), at(8, 21, 390, 21));
        EXPECT_EQ(Describe(RectInParent(btnPararProcesso)), at(133, 53, 147, 25));
        const int statusHeight = MulDiv(20, dpi, 96);
        EXPECT_EQ(Describe(RectInParent(pnlStatus)),
                  Describe(RECT{0, client.bottom - statusHeight, client.right, client.bottom}))
            << "pnlStatus docked at the bottom at full width";
        // The tab order: the edit, then the button; the panels take no focus.
        EXPECT_EQ(GetNextDlgTabItem(form, edtCaminho, FALSE), btnPararProcesso);
        EXPECT_EQ(GetNextDlgTabItem(form, btnPararProcesso, FALSE), edtCaminho);
    }

    {
        SCOPED_TRACE("screenshot");
        std::this_thread::sleep_for(500ms);  // let the window paint
        const RECT outer = WindowRect(form);
        const e2e::Picture picture = Capture(outer);
        if (!g_screenshot.empty()) {
            EXPECT_TRUE(e2e::WritePng(g_screenshot, picture)) << Narrow(g_screenshot);
        }
        RECT status = WindowRect(pnlStatus);
        OffsetRect(&status, -outer.left, -outer.top);
        EXPECT_GT(CountColour(picture, status, 0x0000FF), 20) << "the status text is drawn in blue";
        RECT edit = WindowRect(edtCaminho);
        OffsetRect(&edit, -outer.left, -outer.top);
        InflateRect(&edit, -3, -3);
        const int area = (edit.right - edit.left) * (edit.bottom - edit.top);
        EXPECT_GT(CountColour(picture, edit, Rgb(GetSysColor(COLOR_BTNFACE))), area / 2)
            << "the read-only path field has the face colour";
    }

    // A job dropped now is sent while the steps below run.
    const std::string label = "^XA^FO50,50^FDetiqueta^FS^XZ\r\n";
    const std::wstring destination = work + L"\\out\\label.prn";
    DeleteFileW(destination.c_str());  // the copy never overwrites, and Wine reuses process ids
    WriteAll(std::wstring(kJobFolder) + L"e2e.txt", label);
    WriteAll(std::wstring(kJobFolder) + L"e2e.bat", "copy /b e2e.txt > " + Narrow(destination) + "\r\n");

    const auto closeAndAcceptNotice = [&] {
        PostMessageW(form, WM_CLOSE, 0, 0);
        HWND dialog = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (dialog = OpenDialog(program.Id())) != nullptr; }, 10s))
            << "no background notice";
        const DialogContents contents = Inspect(dialog);
        EXPECT_EQ(contents.title, kNoticeTitle);
        EXPECT_EQ(contents.texts, std::vector<std::string>{kNotice});
        ASSERT_EQ(contents.buttons.size(), 1u);
        EXPECT_EQ(contents.buttons.front().first, IDOK);
        EXPECT_EQ(GetWindow(dialog, GW_OWNER), form);
        EXPECT_TRUE(IsWindowVisible(form)) << "hidden only once the notice is closed";
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        EXPECT_TRUE(WaitUntil([&] { return !IsWindowVisible(form); }, 5s)) << "the window stays visible";
        WaitUntilIdle(form);
        EXPECT_TRUE(program.Running());
        EXPECT_NE(ChildOfClass(form, L"TTaskIcon"), nullptr);
    };

    {
        SCOPED_TRACE("close while visible and running");
        // Moved by the user: later showings keep this place.
        SetWindowPos(form, nullptr, 10, 12, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
        closeAndAcceptNotice();
    }

    {
        SCOPED_TRACE("close while hidden and running");
        PostMessageW(form, WM_CLOSE, 0, 0);
        WaitUntilIdle(form);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(OpenDialog(program.Id()), nullptr);
        EXPECT_FALSE(IsWindowVisible(form));
        EXPECT_TRUE(program.Running());
    }

    {
        SCOPED_TRACE("shown again where the user left it");
        DoubleClickTrayIcon(trayWindow);
        ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(form) != FALSE; }, 5s));
        const RECT outer = WindowRect(form);
        EXPECT_EQ(outer.left, 10);
        EXPECT_EQ(outer.top, 12);
    }

    {
        SCOPED_TRACE("session end query, then a cancelled end");
        DWORD_PTR answer = 0;
        ASSERT_TRUE(SendMessageTimeoutW(form, WM_QUERYENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer));
        EXPECT_EQ(answer, 1u);
        std::this_thread::sleep_for(500ms);
        if (const HWND dialog = OpenDialog(program.Id())) {
            const DialogContents contents = Inspect(dialog);
            ADD_FAILURE() << "a dialog opened: " << contents.title << ": "
                          << (contents.texts.empty() ? "" : contents.texts.front());
        }
        EXPECT_TRUE(IsWindowVisible(form)) << "the query does not hide the window";
        ASSERT_TRUE(SendMessageTimeoutW(form, WM_ENDSESSION, 0, 0, SMTO_ABORTIFHUNG, 10000, &answer));
        EXPECT_TRUE(program.Running());
        closeAndAcceptNotice();
    }

    {
        SCOPED_TRACE("the dropped job");
        EXPECT_TRUE(WaitUntil([&] { return ReadAll(destination) == label; }, 20s)) << "not delivered";
        EXPECT_TRUE(WaitUntil(
            [&] {
                return !Exists(std::wstring(kJobFolder) + L"e2e.bat") && !Exists(std::wstring(kJobFolder) + L"e2e.txt");
            },
            45s))
            << "not purged";
    }

    {
        SCOPED_TRACE("a real session end");
        SendMessageTimeoutW(form, WM_ENDSESSION, 1, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
        const auto status = program.WaitForExit(20s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 0u);
        EXPECT_TRUE(TopLevelWindows(kFormClass, 0).empty());
        DWORD type = 0;
        DWORD bytes = 0;
        EXPECT_FALSE(RunValue(valueName, type, bytes).empty()) << "the autostart value stays";
    }
}

// The windows of a started program that a user works with.
struct ProgramWindows {
    HWND form = nullptr;
    HWND button = nullptr;
    HWND status = nullptr;
    HWND tray = nullptr;
};

bool FindProgramWindows(const ProgramProcess& program, ProgramWindows& found) {
    const auto forms = TopLevelWindows(kFormClass, program.Id());
    if (forms.empty()) return false;
    found.form = forms.front();
    found.tray = ChildOfClass(found.form, L"TTaskIcon");
    const HWND main = ChildOfClass(found.form, L"TPanel");
    if (found.tray == nullptr || main == nullptr) return false;
    found.button = ChildOfClass(main, L"TButton");
    found.status = ChildOfClass(main, L"TPanel");
    return found.button != nullptr && found.status != nullptr;
}

TEST(MonitorProgram, StopsAfterPurgingSentJobsResumesAndEndsOnlyAfterConfirmation) {
    ASSERT_FALSE(g_program.empty()) << "--program= is missing";
    const std::wstring work = MakeWorkFolder();
    CleanJobFolder();
    const std::wstring valueName = g_program.substr(g_program.find_last_of(L"\\:") + 1);

    ProgramProcess program(g_program, work);
    ASSERT_TRUE(program.Started()) << "CreateProcessW failed: " << GetLastError();
    ProgramWindows w;
    ASSERT_TRUE(WaitUntil([&] { return FindProgramWindows(program, w); }, 60s)) << "the program's window did not appear";
    ASSERT_TRUE(WaitUntil([&] { return TextOf(w.status) == "Monitorando" && IsWindowEnabled(w.button); }, 20s));
    DoubleClickTrayIcon(w.tray);
    ASSERT_TRUE(WaitUntil([&] { return IsWindowVisible(w.form) != FALSE; }, 5s));

    const std::wstring batch = std::wstring(kJobFolder) + L"e2e.bat";
    const std::wstring data = std::wstring(kJobFolder) + L"e2e.txt";
    const auto sendJob = [&](const std::string& label) {
        const std::wstring destination = work + L"\\out\\" + Widen(label) + L".prn";
        DeleteFileW(destination.c_str());
        WriteAll(data, label);
        WriteAll(batch, "copy /b e2e.txt > " + Narrow(destination) + "\r\n");
        EXPECT_TRUE(WaitUntil([&] { return ReadAll(destination) == label; }, 20s)) << label << " not delivered";
    };
    // BM_CLICK is posted: the stop drains inside the click's handler.
    const auto clickAndWaitForParado = [&] {
        PostMessageW(w.button, BM_CLICK, 0, 0);
        EXPECT_TRUE(WaitUntil([&] { return TextOf(w.status) == "Parado"; }, 30s)) << "status " << TextOf(w.status);
        EXPECT_EQ(TextOf(w.button), "Iniciar processamento");
        EXPECT_TRUE(IsWindowEnabled(w.button));
    };

    {
        SCOPED_TRACE("a stop right after a job waits until its files are purged");
        sendJob("primeira");
        PostMessageW(w.button, BM_CLICK, 0, 0);
        EXPECT_TRUE(WaitUntil(
            [&] { return TextOf(w.status) == "Excluindo arquivos já impressos." && !IsWindowEnabled(w.button); }, 5s))
            << "status " << TextOf(w.status);
        EXPECT_TRUE(Exists(batch)) << "purged before its time";
        EXPECT_TRUE(WaitUntil([&] { return TextOf(w.status) == "Parado"; }, 30s)) << "status " << TextOf(w.status);
        EXPECT_EQ(TextOf(w.button), "Iniciar processamento");
        EXPECT_TRUE(IsWindowEnabled(w.button));
        EXPECT_FALSE(Exists(batch));
        EXPECT_FALSE(Exists(data));
    }

    {
        SCOPED_TRACE("a resume sends jobs again");
        PostMessageW(w.button, BM_CLICK, 0, 0);
        EXPECT_TRUE(WaitUntil(
            [&] { return TextOf(w.status) == "Monitorando" && TextOf(w.button) == "Interromper processamento"; }, 5s));
        sendJob("segunda");
        clickAndWaitForParado();
    }

    const auto closeAndAnswer = [&](int button) {
        PostMessageW(w.form, WM_CLOSE, 0, 0);
        HWND dialog = nullptr;
        ASSERT_TRUE(WaitUntil([&] { return (dialog = OpenDialog(program.Id())) != nullptr; }, 10s))
            << "no exit confirmation";
        const DialogContents contents = Inspect(dialog);
        EXPECT_EQ(contents.title, "Encerrar");
        EXPECT_EQ(contents.texts, std::vector<std::string>{"Deseja encerrar o processo de impressão?"});
        std::vector<int> ids;
        for (const auto& entry : contents.buttons) ids.push_back(entry.first);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<int>{IDYES, IDNO}));
        // The default button is the one drawn as such: Enter presses it.
        const HWND no = GetDlgItem(dialog, IDNO);
        const HWND yes = GetDlgItem(dialog, IDYES);
        EXPECT_EQ(GetWindowLongW(no, GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON) << "No is the default";
        EXPECT_EQ(GetWindowLongW(yes, GWL_STYLE) & BS_TYPEMASK, BS_PUSHBUTTON);
        PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
    };

    {
        SCOPED_TRACE("closing the stopped window asks; No keeps the program");
        closeAndAnswer(IDNO);
        EXPECT_TRUE(WaitUntil([&] { return OpenDialog(program.Id()) == nullptr; }, 5s));
        WaitUntilIdle(w.form);
        EXPECT_TRUE(program.Running());
        EXPECT_TRUE(IsWindowVisible(w.form));
    }

    {
        SCOPED_TRACE("Yes ends it");
        closeAndAnswer(IDYES);
        const auto status = program.WaitForExit(20s);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 0u);
        // The shell names an entry by window and id: one the program removed
        // cannot be removed a second time.
        NOTIFYICONDATAW entry{};
        entry.cbSize = sizeof entry;
        entry.hWnd = w.tray;
        entry.uID = 0;
        EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &entry)) << "the tray entry was left behind";
        EXPECT_TRUE(TopLevelWindows(kFormClass, 0).empty());
        DWORD type = 0;
        DWORD bytes = 0;
        EXPECT_FALSE(RunValue(valueName, type, bytes).empty()) << "the autostart value stays";
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--program=", 0) == 0) g_program = WindowsPath(arg.substr(10));
        if (arg.rfind("--screenshot=", 0) == 0) g_screenshot = WindowsPath(arg.substr(13));
    }
    return RUN_ALL_TESTS();
}

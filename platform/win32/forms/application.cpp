// The event loop, the event pump and the program's end.
#include "platform/win32/forms/application.h"

#include "platform/win32/forms/form.h"
#include "platform/win32/text.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

namespace platform::win32::forms {

Application::Application(SystemCalls calls) : calls_(std::move(calls)) {
    if (!calls_.messageBox) {
        calls_.messageBox = [](HWND owner, const std::wstring& text, const std::wstring& title, UINT flags) {
            return ::MessageBoxW(owner, text.c_str(), title.c_str(), flags);
        };
    }
    if (!calls_.exitProcess) calls_.exitProcess = [](UINT code) { ::ExitProcess(code); };
}

Application::~Application() = default;

void Application::AddForm(Form& form) { forms_.push_back(&form); }

void Application::RemoveForm(Form& form) {
    forms_.erase(std::remove(forms_.begin(), forms_.end(), &form), forms_.end());
}

bool Application::HandleMessage(MSG& message) {
    if (message.message == WM_QUIT) {
        terminated_ = true;
        return false;
    }
    // The dialog keys (Tab, Shift+Tab, Enter) work on the main form as in a
    // dialog; the function dispatches whatever it does not use.
    if (Form* form = MainForm(); form && form->Handle() && IsDialogMessageW(form->Handle(), &message)) return true;
    TranslateMessage(&message);
    DispatchMessageW(&message);
    return true;
}

void Application::Run() {
    if (ShowMainForm) {
        if (Form* form = MainForm()) form->Show();
    }
    while (!terminated_) {
        MSG message{};
        const BOOL got = GetMessageW(&message, nullptr, 0, 0);
        if (got == -1) break;
        if (got == 0) {
            terminated_ = true;
            break;
        }
        HandleMessage(message);
    }
}

void Application::Terminate() {
    // The quit message also wakes a loop that waits in GetMessageW; the flag
    // covers a nested pump that takes the message out before the loop sees it.
    terminated_ = true;
    PostQuitMessage(0);
}

void Application::ProcessMessages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        if (!HandleMessage(message)) break;
    }
}

void Application::WaitForEvents(std::uint32_t milliseconds) {
    // MWMO_INPUTAVAILABLE: also wake for events that arrived before the wait
    // began but that nobody has looked at yet.
    const DWORD woken = MsgWaitForMultipleObjectsEx(0, nullptr, milliseconds, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woken == WAIT_OBJECT_0) ProcessMessages();
}

bool Application::WaitServing(HANDLE object, std::uint32_t milliseconds) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG spent = GetTickCount64() - start;
        const DWORD left = spent >= milliseconds ? 0 : static_cast<DWORD>(milliseconds - spent);
        const DWORD woken = MsgWaitForMultipleObjectsEx(1, &object, left, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (woken == WAIT_OBJECT_0) return true;
        if (woken != WAIT_OBJECT_0 + 1) return false;
        ProcessMessages();
    }
}

int Application::MessageBox(std::string_view text, std::string_view title, UINT flags) {
    Form* form = MainForm();
    return calls_.messageBox(form ? form->Handle() : nullptr, Widen(text), Widen(title), flags);
}

std::string ErrorMessage(std::exception_ptr error) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return caught.what();
    } catch (...) {
    }
    return "Erro desconhecido.";
}

void Application::ShowException(std::exception_ptr error) {
    const std::string message = ErrorMessage(error);
    if (OnException) OnException(message);
    MessageBox(message, Title(), MB_OK | MB_ICONSTOP);
}

void Application::Halt(UINT exitCode) {
    for (Form* form : std::vector<Form*>(forms_.rbegin(), forms_.rend())) form->Release();
    calls_.exitProcess(exitCode);
    // An exit that came back would resume the callers over freed forms.
    std::abort();
}

std::string Application::ExeName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        if (length < path.size()) {
            path.resize(length);
            return Narrow(path);
        }
        // Truncated: long paths reach 32767 characters.
        if (path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
}

std::string Application::Title() const {
    std::string name = ExeName();
    if (const auto slash = name.find_last_of("\\/:"); slash != std::string::npos) name.erase(0, slash + 1);
    if (const auto dot = name.rfind('.'); dot != std::string::npos) name.erase(dot);
    return name;
}

}  // namespace platform::win32::forms

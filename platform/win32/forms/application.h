// The form library's application object: main form, event loop and pump, message boxes and the program's end.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::win32::forms {

class Form;

// The calls that end the process or block on the user, replaceable so that
// tests can watch them.
struct SystemCalls {
    std::function<int(HWND owner, const std::wstring& text, const std::wstring& title, UINT flags)> messageBox;
    // Must not return: Halt has already released the forms, and a caller
    // deep in a nested loop would go on with them gone.
    std::function<void(UINT exitCode)> exitProcess;
};

class Application {
public:
    explicit Application(SystemCalls calls = {});
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Whether Run shows the main form before its loop starts.
    bool ShowMainForm = true;
    // Told the message of every error that ShowException reports, before its
    // box opens (the box may stay open for hours on an unattended machine).
    std::function<void(const std::string& message)> OnException;

    // The first form made; nullptr before it and after it goes.
    Form* MainForm() const { return forms_.empty() ? nullptr : forms_.front(); }

    // The event loop: returns once the application is told to end.
    void Run();
    void Terminate();
    bool Terminated() const { return terminated_; }

    // Handles every event already waiting, then returns.
    void ProcessMessages();
    // Waits at most `milliseconds` for events and handles those that came;
    // returns as soon as some were handled.
    void WaitForEvents(std::uint32_t milliseconds);
    // Waits until `object` is signalled, handling events as they come, for
    // at most `milliseconds`; true when the object was signalled.
    bool WaitServing(HANDLE object, std::uint32_t milliseconds);

    // A modal message box owned by the main form (UTF-8 texts); the button pressed.
    int MessageBox(std::string_view text, std::string_view title, UINT flags);
    // The report of an error that escaped an event handler: a box with its message.
    void ShowException(std::exception_ptr error);

    // Ends the program at once through the normal shutdown: the main form
    // is released (its OnDestroy runs), then the process ends with `exitCode`.
    // Called from inside a nested loop (a session's end during a scan
    // cycle), it destroys what the loop's callers still stand on; that is
    // sound only because nothing returns to them.
    [[noreturn]] void Halt(UINT exitCode);

    // The program file's full path (GetModuleFileNameW) and the title boxes
    // carry: the file's name without its extension.
    static std::string ExeName();
    std::string Title() const;

private:
    friend class Form;
    void AddForm(Form& form);
    void RemoveForm(Form& form);
    // False when the message was WM_QUIT.
    bool HandleMessage(MSG& message);

    SystemCalls calls_;
    std::vector<Form*> forms_;
    bool terminated_ = false;
};

// The text the error box shows for an error: its message, or a fixed text
// for an error that carries none.
std::string ErrorMessage(std::exception_ptr error);

}  // namespace platform::win32::forms

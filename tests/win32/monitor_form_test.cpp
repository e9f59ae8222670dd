// The monitor window's tray entry on Windows: the attention look and the tooltip as the shell's single-byte field takes
// them.
#include "app/monitor_form.h"
#include "platform/files.h"
#include "platform/win32/forms/application.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>

namespace {

namespace forms = platform::win32::forms;

// Measures first and converts second. The explicit length means no terminator is counted, so the
// string comes back without a trailing null. CP_ACP makes the result depend on the machine's code
// page.
std::wstring FromAnsi(const std::string& ansi) {
    // MultiByteToWideChar fails on a length of zero, so empty text returns before it.
    if (ansi.empty()) return {};
    const int size = MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), wide.data(), size);
    return wide;
}

taskicon::Image Solid(std::uint32_t pixel) {
    return taskicon::Image{64, 64, std::vector<std::uint32_t>(64 * 64, pixel)};
}

// Ticks stand at 1000 and Sleep returns at once, so the form under test never waits in real time.
class StillClock final : public monitor::Clock {
public:
    std::uint32_t TickCount() override { return 1000; }
    void Sleep(std::uint32_t) override {}
};

TEST(ToolTipBytes, FitsTheShellsFieldAndKeepsWholeCharacters) {
    const std::string accented =
        "Processamento interrompido no arquivo a\xC3\xA7\xC3\xA3o-\xC3\xA7\xC3\xA3\xC3\xA9-"
        "\xC3\x87\xC3\x83\xC3\x89-0001.bat: arquivo em uso.";
    // One text that fits, one of 70 ASCII bytes that must be cut, and one of 76 characters in 84
    // UTF-8 bytes, too long in either encoding.
    for (const std::string& utf8 : {std::string("Parado"), std::string(70, 'x'), accented}) {
        SCOPED_TRACE(utf8);
        const std::string bytes = app::ToolTipBytes(utf8);
        EXPECT_LE(bytes.size(), 63u);
        // Guards against cutting too much: "Parado" must keep all 6 bytes, the longer texts at
        // least 50.
        EXPECT_GE(bytes.size(), std::min<std::size_t>(utf8.size(), 50u));
        // What the shell shows reads as the start of the text.
        std::wstring whole(utf8.size(), L'\0');
        // UTF-8 never decodes to more UTF-16 units than it has bytes, so the buffer is large
        // enough; the returned count then trims it, from 84 to 76 for the accented text.
        whole.resize(static_cast<std::size_t>(MultiByteToWideChar(
            CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), whole.data(), static_cast<int>(whole.size()))));
        const std::wstring shown = FromAnsi(bytes);
        // Code page 1252 holds all these accented letters; another one may substitute some, and
        // the prefix would no longer match.
        if (GetACP() == 1252) {
            EXPECT_EQ(whole.compare(0, shown.size(), shown), 0);
        }
    }
}

TEST(MonitorFormTray, AttentionLookMarksTheIconAndFillsTheTipAndTheNormalLookClearsBoth) {
    forms::Application application(
        forms::SystemCalls{[](HWND, const std::wstring&, const std::wstring&, UINT) { return IDOK; }, [](UINT) {}});
    application.ShowMainForm = false;
    const auto files = platform::files::MakeNativeFileSystem();
    StillClock clock;
    const taskicon::Image normal = Solid(0xFF2E3A4Bu);
    const taskicon::Image attention = Solid(0xFFD31F1Fu);
    app::ProgramIcons icons;
    icons.picture = normal;
    icons.attention = attention;
    app::MonitorForm form(application, *files, clock, std::move(icons));
    // A reference to the form's own entry, so the checks after each call below see its current
    // state.
    const taskicon::TTaskIcon& tray = *form.TaskIcon();
    ASSERT_TRUE(tray.Active()) << "the session's notification area took the entry";
    EXPECT_EQ(tray.ToolTip(), "");
    EXPECT_EQ(tray.Icon().Picture(), normal);

    const std::string failure = "Falha ao imprimir o arquivo a\xC3\xA7\xC3\xA3o.bat.";
    form.SetTrayLook(monitor::TrayLook::Attention, failure);
    EXPECT_EQ(tray.ToolTip(), app::ToolTipBytes(failure));
    // At 37 characters the text is under the 63-byte limit in 1252, so it is expected back whole.
    if (GetACP() == 1252) {
        EXPECT_EQ(FromAnsi(tray.ToolTip()), L"Falha ao imprimir o arquivo a\u00E7\u00E3o.bat.");
    }
    EXPECT_EQ(tray.Icon().Picture(), attention);
    EXPECT_TRUE(tray.Active());

    form.SetTrayLook(monitor::TrayLook::Normal, "");
    EXPECT_EQ(tray.ToolTip(), "");
    EXPECT_EQ(tray.Icon().Picture(), normal);

    form.RetryTrayIcon();
    EXPECT_TRUE(tray.Active()) << "a retry with nothing pending changes nothing";
}

}  // namespace

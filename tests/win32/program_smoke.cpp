// The shipped program itself, started once and watched by this one process: meant for the 32-bit build under
// 32-bit Wine, where every process start is slow, so all checks share one start of the program.
//
// Usage: program_smoke --program=PATH.exe [gtest options]
#include "driver.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using platform::win32::Narrow;

e2e::DriverOptions g_options;

// Limits sized for emulation, where the program's start alone may take a minute; natively each holds at once.
constexpr auto kStartLimit = 240s;
constexpr auto kStepLimit = 60s;

TEST(ProgramSmoke, StartsHiddenRegistersItselfSendsAJobAndEndsWithTheSession) {
    ASSERT_FALSE(g_options.program.empty()) << "--program= is missing";
    const std::wstring work = e2e::MakeWorkFolder(L"program-smoke-");
    e2e::CleanJobFolder();
    const std::wstring valueName = e2e::FileNameOf(g_options.program);
    e2e::DeleteRunValue(valueName);

    e2e::ProgramProcess program(g_options.program, work);
    ASSERT_TRUE(program.Started()) << "CreateProcessW failed: " << program.StartError();

    e2e::ProgramWindows w;
    const bool found =
        e2e::WaitUntil([&] { return e2e::FindProgramWindows(program.Id(), w) || !program.Running(); }, kStartLimit);
    ASSERT_TRUE(program.Running()) << "the program ended with status " << *program.WaitForExit(0ms);
    ASSERT_TRUE(found) << "no " << Narrow(e2e::kFormClass)
                       << " window with its controls and tray component appeared; the program's "
                       << e2e::DescribeWindowsOf(program.Id());
    {
        SCOPED_TRACE("the window");
        EXPECT_FALSE(IsWindowVisible(w.form));
        EXPECT_EQ(e2e::TextOf(w.form), e2e::kFormCaption);
    }
    {
        SCOPED_TRACE("the tray entry");
        EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::TrayEntryExists(w.tray); }, kStepLimit));
    }
    {
        SCOPED_TRACE("the autostart value");
        // Written before the window is made.
        const auto value = e2e::RunValue(valueName);
        ASSERT_TRUE(value.has_value()) << Narrow(valueName) << " is not under HKCU\\" << Narrow(e2e::kRunKey);
        EXPECT_EQ(value->type, static_cast<DWORD>(REG_SZ));
        const std::wstring image = e2e::AutostartData(e2e::ImagePath(program.Handle()));
        EXPECT_EQ(_wcsicmp(value->text.c_str(), image.c_str()), 0) << Narrow(value->text) << " vs " << Narrow(image);
    }
    {
        SCOPED_TRACE("a dropped job");
        ASSERT_TRUE(e2e::WaitUntil([&] { return e2e::TextOf(w.status) == "Monitorando"; }, kStepLimit))
            << "status " << e2e::TextOf(w.status);
        // Every byte value, so that no text conversion on the way goes unseen.
        std::string data = "^XA^FO50,50^FDetiqueta^FS^XZ\r\n";
        for (int byte = 0; byte < 256; ++byte) data += static_cast<char>(byte);
        const e2e::TestJob job{L"e2e", data, work + L"\\out\\smoke.prn"};
        DWORD error = 0;
        ASSERT_TRUE(job.Drop(&error)) << "cannot write the job: " << error;
        EXPECT_TRUE(e2e::WaitUntil([&] { return job.Delivered(); }, kStepLimit))
            << "not delivered: " << e2e::ReadAll(job.destination).size() << " bytes arrived";
        // Kept for 15 s after it was sent, then both files go.
        EXPECT_TRUE(e2e::WaitUntil([&] { return job.Purged(); }, 15s + kStepLimit)) << "not purged";
    }
    {
        SCOPED_TRACE("the session ends");
        SendMessageTimeoutW(w.form, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 60000, nullptr);
        const auto status = program.WaitForExit(kStepLimit);
        ASSERT_TRUE(status.has_value()) << "still running";
        EXPECT_EQ(*status, 0u);
    }
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    g_options = e2e::ParseOptions(argc, argv);
    return RUN_ALL_TESTS();
}

// The shipped program itself, started once and watched by this one process: meant for the 32-bit build under
// 32-bit Wine, where every process start is slow, so all checks share one start of the program. Beside it, the
// 32-bit build's rule for the stack that the system hands to our code.
//
// Usage: program_smoke --program=PATH.exe [gtest options]
#include "driver.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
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

#if defined(__i386__)
// Stands for any function the system calls, a window procedure here. Its local wants 16-byte alignment, as SSE
// values kept on the stack do; where the compiler takes an aligned entry for granted, it places the local at a fixed
// distance from the stack pointer it was given. The address passes through an empty asm so that the compiler cannot
// answer the question from what it assumes.
__attribute__((noinline)) LRESULT CALLBACK LocalsAlignment(HWND, UINT, WPARAM, LPARAM) {
    alignas(16) volatile unsigned char local[16] = {};
    local[0] = 1;
    auto address = reinterpret_cast<std::uintptr_t>(&local[0]);
    asm("" : "+r"(address));
    return static_cast<LRESULT>(address % 16);
}

// Calls `procedure` as 32-bit Windows may: its four arguments pushed on a stack that sits `offset` bytes below a
// 16-byte boundary, so that the callee finds it aligned to 4 bytes only.
LRESULT CallWithStackOff(std::uintptr_t offset, WNDPROC procedure) {
    LRESULT result = 0;
    asm volatile(
        "movl %%esp, %%edi\n\t"
        "andl $-16, %%esp\n\t"
        "subl %[offset], %%esp\n\t"
        "pushl $0\n\tpushl $0\n\tpushl $0\n\tpushl $0\n\t"
        "call *%[procedure]\n\t"
        "movl %%edi, %%esp"
        : "=a"(result)
        : [offset] "r"(offset), [procedure] "r"(procedure)
        : "edi", "ecx", "edx", "memory", "cc");
    return result;
}
#endif

TEST(Build32, ACallbackEnteredWithAStackAlignedTo4BytesStillAlignsItsLocals) {
#if defined(__i386__)
    for (const std::uintptr_t offset : {0u, 4u, 8u, 12u}) {
        EXPECT_EQ(CallWithStackOff(offset, &LocalsAlignment), 0) << "entered " << offset << " bytes off";
    }
#else
    GTEST_SKIP() << "a 64-bit Windows program's stack is aligned to 16 bytes at every call";
#endif
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    g_options = e2e::ParseOptions(argc, argv);
    return RUN_ALL_TESTS();
}

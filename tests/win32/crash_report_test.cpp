// What the window program leaves when it dies: the fault's line in the log, the process's end with the fault's code,
// and the mark that lets the next start tell that a run never ended.
#include "app/crash_report.h"
#include "platform/log_file.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using app::win32::RunMarker;
using testing_support::TempFolder;

// A death test's child runs the test again from its start: the folder it logs to comes from the parent through the
// environment, so that the parent can read what the child wrote.
constexpr char kLogFolderVariable[] = "ETIQUETAS_CRASH_TEST_LOG";

std::string LogFolderForChild(const TempFolder& temp) {
    if (const char* inherited = std::getenv(kLogFolderVariable)) return inherited;
    const std::string folder = temp.PathOf("logs/");
    SetEnvironmentVariableA(kLogFolderVariable, folder.c_str());
    return folder;
}

void WriteThroughNull() { *static_cast<volatile int*>(nullptr) = 1; }

void Throw() { throw std::runtime_error("papel acabou"); }
// Called through a pointer the compiler cannot see through, so that it does not refuse a throw that must terminate.
void (*volatile g_throw)() = &Throw;

// A log whose writing faults in turn, as one may over a heap that the first fault broke.
class FaultingLog final : public monitor::DiagnosticLog {
public:
    void Write(monitor::LogLevel, std::string_view) override { WriteThroughNull(); }
};

DWORD WINAPI FaultOnThisThread(LPVOID) {
    WriteThroughNull();
    return 0;
}

struct DeathCase {
    const char* name;
    std::function<void()> die;
    DWORD exitCode;
    std::vector<std::string> lineHolds;  // empty: no line is expected
    bool logFaults = false;
    friend void PrintTo(const DeathCase& c, std::ostream* os) { *os << c.name; }
};

class CrashReportTest : public ::testing::TestWithParam<DeathCase> {
protected:
    TempFolder temp;
};

TEST_P(CrashReportTest, TheFaultIsLoggedAndTheProcessEndsWithItsCodeWithoutADialog) {
    const DeathCase& c = GetParam();
    const std::string folder = LogFolderForChild(temp);
    EXPECT_EXIT(
        {
            static const auto log = platform::logging::OpenLogFile(folder);
            static FaultingLog faulting;
            app::win32::InstallCrashReport(c.logFaults ? static_cast<monitor::DiagnosticLog*>(&faulting) : log.get());
            c.die();
        },
        ::testing::ExitedWithCode(static_cast<int>(c.exitCode)), "");
    if (c.lineHolds.empty()) return;
    const std::string bytes = testing_support::ReadFileBytes(testing_support::FromUtf8(folder + "monitor.log"));
    EXPECT_NE(bytes.find("ERRO  Falha grave: "), std::string::npos) << bytes;
    for (const std::string& piece : c.lineHolds)
        EXPECT_NE(bytes.find(piece), std::string::npos) << piece << "\n" << bytes;
    EXPECT_EQ(bytes.find("\r\n"), bytes.size() - 2) << "one line, the first fault's";
}

INSTANTIATE_TEST_SUITE_P(
    Table, CrashReportTest,
    ::testing::Values(DeathCase{"AWriteThroughNull",
                                WriteThroughNull,
                                EXCEPTION_ACCESS_VIOLATION,
                                {"exceção 0xC0000005 (acesso inválido à memória) em window_program_tests.exe+0x",
                                 "ao escrever o endereço 0x0", "Chamadas na pilha: +0x", "O monitor termina."}},
                      DeathCase{"AFaultOnAnotherThread",
                                [] {
                                    const HANDLE thread =
                                        CreateThread(nullptr, 0, &FaultOnThisThread, nullptr, 0, nullptr);
                                    WaitForSingleObject(thread, INFINITE);
                                },
                                EXCEPTION_ACCESS_VIOLATION,
                                {"exceção 0xC0000005", "na linha de execução "}},
                      DeathCase{"AnExceptionThatNothingCatches",
                                [] {
                                    // Leaving a noexcept function ends the program through std::terminate.
                                    const auto escape = []() noexcept { g_throw(); };
                                    escape();
                                },
                                0xE06D7363,
                                {"uma exceção que nenhuma parte do programa tratou: papel acabou"}},
                      // The report faulting in turn still ends the process, with the first fault's code.
                      DeathCase{
                          "ALogThatFaultsWhileReporting", WriteThroughNull, EXCEPTION_ACCESS_VIOLATION, {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct MarkCase {
    const char* name;
    const char* left;  // what an earlier run left in its mark; nullptr: no mark
    const char* told;  // what the next start reads from it; nullptr: nothing
    friend void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }
};

class RunMarkerTest : public ::testing::TestWithParam<MarkCase> {
protected:
    TempFolder temp;
};

TEST_P(RunMarkerTest, AMarkLeftBehindIsToldOnceAndAnOrderlyEndLeavesNone) {
    const MarkCase& c = GetParam();
    temp.MakeFolder("logs");
    if (c.left != nullptr) temp.Write("logs/monitor.em-execucao", c.left);
    {
        const RunMarker marker(temp.PathOf("logs/"));
        if (c.told == nullptr) {
            EXPECT_FALSE(marker.EarlierRunUnended().has_value());
        } else {
            ASSERT_TRUE(marker.EarlierRunUnended().has_value());
            EXPECT_EQ(*marker.EarlierRunUnended(), c.told);
        }
        ASSERT_TRUE(temp.Exists("logs/monitor.em-execucao")) << "this run's own mark, for a death to come";
        const std::string mine = temp.Read("logs/monitor.em-execucao");
        EXPECT_EQ(mine.find("processo " + std::to_string(GetCurrentProcessId())), 21u) << mine;
    }
    EXPECT_FALSE(temp.Exists("logs/monitor.em-execucao"));
    const RunMarker next(temp.PathOf("logs/"));
    EXPECT_FALSE(next.EarlierRunUnended().has_value()) << "an orderly end is no news";
}

INSTANTIATE_TEST_SUITE_P(
    Table, RunMarkerTest,
    ::testing::Values(MarkCase{"NoneLeft", nullptr, nullptr},
                      MarkCase{"LeftByARunThatDied", "2026-12-18 10:00:00\r\nprocesso 1234\r\n", "2026-12-18 10:00:00"},
                      // The date only: nothing else read back from the disk goes into the log.
                      MarkCase{"Unreadable", "amanhã\x1b[31m\r\n", "?"}, MarkCase{"Empty", "", "?"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunMarkerWithoutAFolder, MarksNothing) {
    const RunMarker marker("");
    EXPECT_FALSE(marker.EarlierRunUnended().has_value());
}

}  // namespace

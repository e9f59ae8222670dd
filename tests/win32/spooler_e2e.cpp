// Installed printers end to end under Wine, against the spooler Wine really has: its printers are the queues of the
// private cupsd that spooler_e2e.py starts, each a raw queue to a printer listening on 127.0.0.1. First the spooler
// sink through the program's file services, then the window program itself with its destination map in the
// registry: the label arrives at the printer byte for byte, and a missing printer, a printer set to work offline and
// a stopped queue each do what the log says.
//
// Usage (spooler_e2e.py runs it): spooler_e2e --program=PATH.exe --work=DIR [gtest options]
#include "driver.h"

#include "app/destination_map.h"
#include "app/printing_file_system.h"
#include "monitor/logo_merge.h"
#include "monitor/status_texts.h"
#include "platform/log_file.h"
#include "platform/win32/files.h"
#include "platform/win32/spooler.h"
#include "platform/win32/text.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::win32::Narrow;
using platform::win32::Widen;

e2e::DriverOptions g_options;
std::wstring g_work;  // spooler_e2e.py's scratch folder, as Wine reaches it

// What the printer behind a queue received: one entry per connection, in order.
std::vector<std::string> Received(const std::string& queue) {
    std::vector<std::string> received;
    for (int n = 0;; ++n) {
        const std::wstring file = g_work + L"\\recebido\\" + Widen(queue) + L"\\" + std::to_wstring(n) + L".bin";
        if (!e2e::Exists(file)) return received;
        received.push_back(e2e::ReadAll(file));
    }
}

// Asks spooler_e2e.py to run a command against the cupsd; its answer's lines after the exit status.
std::vector<std::string> AskCups(const std::string& command) {
    static int asked = 0;
    const std::wstring base = g_work + L"\\pedidos\\" + std::to_wstring(asked++);
    EXPECT_TRUE(e2e::WriteAll(base + L".tmp", command));
    EXPECT_TRUE(MoveFileW((base + L".tmp").c_str(), (base + L".txt").c_str()));
    std::string answer;
    EXPECT_TRUE(e2e::WaitUntil(
        [&] {
            answer = e2e::ReadAll(base + L".feito");
            return !answer.empty();
        },
        60s))
        << "no answer to " << command;
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < answer.size();) {
        const std::size_t end = std::min(answer.find('\n', start), answer.size());
        lines.push_back(answer.substr(start, end - start));
        start = end + 1;
    }
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "0") << command;
    if (!lines.empty()) lines.erase(lines.begin());
    return lines;
}

// "Usar impressora offline" in the printer's queue window: what Wine's spooler offers of a printer that is not
// ready. It does not report a queue CUPS stopped, nor a pause (SetPrinterW's PRINTER_CONTROL_PAUSE is not there).
void SetWorkOffline(const wchar_t* printer, bool offline) {
    PRINTER_DEFAULTSW all{nullptr, nullptr, PRINTER_ALL_ACCESS};
    HANDLE handle = nullptr;
    ASSERT_TRUE(OpenPrinterW(const_cast<wchar_t*>(printer), &handle, &all)) << GetLastError();
    DWORD needed = 0;
    GetPrinterW(handle, 2, nullptr, 0, &needed);
    std::vector<BYTE> buffer(needed);
    ASSERT_TRUE(GetPrinterW(handle, 2, buffer.data(), needed, &needed)) << GetLastError();
    auto* info = reinterpret_cast<PRINTER_INFO_2W*>(buffer.data());
    info->Attributes = offline ? info->Attributes | PRINTER_ATTRIBUTE_WORK_OFFLINE
                               : info->Attributes & ~static_cast<DWORD>(PRINTER_ATTRIBUTE_WORK_OFFLINE);
    EXPECT_TRUE(SetPrinterW(handle, 2, buffer.data(), 0)) << GetLastError();
    ClosePrinter(handle);
}

// Bytes of every value, lines ended in CR LF: what a label holds, NUL and 0xFF included.
std::string BinaryLines(std::size_t lines, unsigned seed) {
    std::string text;
    for (std::size_t line = 0; line < lines; ++line) {
        for (std::size_t i = 0; i < 100; ++i) {
            auto byte = static_cast<char>((line * 7919 + i * 31 + seed) & 0xFF);
            if (byte == '\r' || byte == '\n') byte = '\0';
            text.push_back(byte);
        }
        text += "\r\n";
    }
    return text;
}

// ---- The sink through the program's file services, with the printer "Lenta". ----

// A spooler call that does not return until the test lets it (at the latest when the test ends, so a worker given up
// on still ends), then is made for real: a spooler stuck in that call.
class HeldCall {
public:
    platform::win32::spooler::PrinterCall Around(platform::win32::spooler::PrinterCall real) const {
        return [gate = gate_, real = std::move(real)](HANDLE printer) {
            WaitForSingleObject(gate.get(), INFINITE);
            return real(printer);
        };
    }
    void Release() const { SetEvent(gate_.get()); }

private:
    std::shared_ptr<void> gate_{CreateEventW(nullptr, TRUE, FALSE, nullptr), [](HANDLE event) {
                                    SetEvent(event);
                                    CloseHandle(event);
                                }};
};

class SpoolerSink : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(g_work.empty()) << "--work= is missing: run this through spooler_e2e.py";
        temp.Write("job.txt", label);
    }

    monitor::CopyResult Send(app::win32::PrintingFileSystem& files, const char* target) {
        files.ReplaceMap(app::win32::BuildDestinationMap({{L"LENTA", REG_SZ, Widen(target)}}).map);
        return monitor::SendFile(files, temp.PathOf("job.txt"), "lenta", {.jobName = "l.bat"});
    }

    // The label reached the printer behind "Lenta" whole, after the `before` labels it had.
    bool ArrivedSince(std::size_t before) const {
        const auto received = Received("Lenta");
        return std::find(received.begin() + static_cast<std::ptrdiff_t>(std::min(before, received.size())),
                         received.end(), label) != received.end();
    }

    testing_support::TempFolder temp;
    const std::string label = BinaryLines(700, 1);
    const std::unique_ptr<monitor::FileSystem> native = platform::files::win32::MakeFileSystem({});
};

// A spooler that takes nothing while it says it succeeded: the copy is cancelled once it made no progress for the
// bound, and the document is abandoned.
TEST_F(SpoolerSink, ASpoolerThatTakesNothingIsCancelledAfterTheBoundWithoutProgress) {
    app::win32::PrintingFileSystem files(*native, {.noProgressLimitMs = 500},
                                         {.write = [](HANDLE, const void*, DWORD, DWORD* written) {
                                             *written = 0;
                                             return TRUE;
                                         }});
    const monitor::CopyResult result = Send(files, "impressora:Lenta");
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::TimedOut);
    EXPECT_NE(result.failure->detail.find(monitor::status::DurationText(500)), std::string::npos)
        << result.failure->detail;
    EXPECT_FALSE(result.Delivered());
    EXPECT_EQ(result.bytesDelivered, 0u);
    EXPECT_EQ(result.note.rfind("impressora:Lenta, trabalho ", 0), 0u) << result.note;
}

// A spooler that takes a little at a time, slowly, is never cut off, and what it took adds up to the label in order.
TEST_F(SpoolerSink, ASpoolerTakingSmallPiecesSlowlyGetsTheWholeLabelInOrder) {
    const std::size_t before = Received("Lenta").size();
    app::win32::PrintingFileSystem files(*native, {.noProgressLimitMs = 400},
                                         {.write = [](HANDLE printer, const void* data, DWORD size, DWORD* written) {
                                             Sleep(5);
                                             return platform::win32::spooler::SystemWritePrinter(
                                                 printer, data, std::min<DWORD>(size, 1000), written);
                                         }});
    const monitor::CopyResult result = Send(files, "impressora:Lenta");
    EXPECT_TRUE(result.Delivered()) << (result.failure ? result.failure->detail : "");
    EXPECT_EQ(result.bytesDelivered, label.size());
    EXPECT_TRUE(e2e::WaitUntil([&] { return ArrivedSince(before); }, 60s))
        << "the printer never received the label whole";
}

// A spooler that accepted the whole document and then hangs in closing the printer: the label is the spooler's, so
// the copy given up on counts as sent with a warning, never as a failure whose retry would print it twice.
TEST_F(SpoolerSink, AStuckCloseAfterTheSpoolerAcceptedTheDocumentCountsAsSent) {
    const std::size_t before = Received("Lenta").size();
    const HeldCall close;
    {
        app::win32::PrintingFileSystem files(*native, {.noProgressLimitMs = 500, .cancelGraceMs = 300},
                                             {.close = close.Around(platform::win32::spooler::SystemClosePrinter)});
        const monitor::CopyResult result = Send(files, "impressora:Lenta");
        EXPECT_EQ(result.outcome, monitor::CopyOutcome::SentWithWarning)
            << (result.failure ? result.failure->detail : "");
        EXPECT_EQ(result.bytesDelivered, label.size());
        EXPECT_EQ(result.failure.value_or(monitor::FileFailure{}).kind, monitor::FileErrorKind::TimedOut);
        close.Release();
    }
    EXPECT_TRUE(e2e::WaitUntil([&] { return ArrivedSince(before); }, 60s)) << "the printer never received the label";
}

// A spooler slow to accept the document: the copy is given up at the bound as not sent, and the printer stays busy
// while the stuck call lasts. Once the spooler accepted it after all, the same job asking again is told its label is
// out, and nothing is sent twice.
TEST_F(SpoolerSink, ADocumentAcceptedAfterTheCopyWasGivenUpIsNotSentAgain) {
    const std::size_t before = Received("Lenta").size();
    const HeldCall endDoc;
    app::win32::PrintingFileSystem files(*native, {.noProgressLimitMs = 500, .cancelGraceMs = 300},
                                         {.endDoc = endDoc.Around(platform::win32::spooler::SystemEndDocPrinter)});
    files.ReplaceMap(app::win32::BuildDestinationMap({{L"LENTA", REG_SZ, L"impressora:Lenta"}}).map);
    const monitor::CopyOptions options{.jobTag = "l.bat|1", .jobName = "l.bat"};
    const auto send = [&] { return monitor::SendFile(files, temp.PathOf("job.txt"), "lenta", options); };

    const monitor::CopyResult first = send();
    EXPECT_EQ(first.outcome, monitor::CopyOutcome::Failed) << (first.failure ? first.failure->detail : "");
    EXPECT_EQ(send().outcome, monitor::CopyOutcome::Busy);
    endDoc.Release();
    monitor::CopyResult again;
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            again = send();
            return again.outcome != monitor::CopyOutcome::Busy;
        },
        30s));
    EXPECT_EQ(again.outcome, monitor::CopyOutcome::SentWithWarning) << (again.failure ? again.failure->detail : "");
    EXPECT_EQ(again.bytesDelivered, label.size());
    ASSERT_TRUE(e2e::WaitUntil([&] { return Received("Lenta").size() > before; }, 60s)) << "the label never arrived";
    Sleep(2000);
    EXPECT_EQ(Received("Lenta").size(), before + 1) << "the label was printed twice";
    EXPECT_EQ(Received("Lenta").back(), label);
}

// The spooler keeps each document whole on its disk before it prints: a label from a sparse data file (1 TiB that
// cost its writer nothing) is refused before a document is started, by what that disk really has free.
TEST_F(SpoolerSink, ALabelThatWouldFillTheSpoolersDiskIsRefusedBeforeADocumentStarts) {
    temp.Write("sparse.txt", "");
    {
        HANDLE data = CreateFileW(Widen(temp.PathOf("sparse.txt")).c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(data, INVALID_HANDLE_VALUE) << GetLastError();
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = std::int64_t{1} << 40;
        const BOOL sized = SetFileInformationByHandle(data, FileEndOfFileInfo, &end, sizeof end);
        CloseHandle(data);
        ASSERT_TRUE(sized) << GetLastError();
    }
    const auto writes = std::make_shared<std::atomic<int>>(0);
    app::win32::PrintingFileSystem files(
        *native, {}, {.write = [writes](HANDLE printer, const void* data, DWORD size, DWORD* written) {
            ++*writes;
            return platform::win32::spooler::SystemWritePrinter(printer, data, size, written);
        }});
    files.ReplaceMap(app::win32::BuildDestinationMap({{L"LENTA", REG_SZ, L"impressora:Lenta"}}).map);
    const monitor::CopyResult result =
        monitor::SendFile(files, temp.PathOf("sparse.txt"), "lenta", {.jobName = "s.bat"});
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_FALSE(result.Delivered());
    EXPECT_EQ(result.failure->refusal, monitor::Refusal::DiskSpace) << result.failure->detail;
    EXPECT_NE(result.failure->detail.find("do spooler de impressão"), std::string::npos) << result.failure->detail;
    EXPECT_EQ(writes->load(), 0);
    const std::vector<std::string> jobs = AskCups("jobs Lenta");
    EXPECT_TRUE(std::find(jobs.begin(), jobs.end(), "s.bat") == jobs.end()) << "a document was started";
}

// ---- The window program with its destination map, printing to "Zebra" and "Parada". ----

constexpr wchar_t kMapKey[] = L"Software\\EtiquetasTermicas\\Destinos";
const std::string kLogo = "^FO10,10^GFA,4,4,1,F0F0F0F0^FS";

class StationProgram : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (g_work.empty() || g_options.program.empty()) return;
        RegDeleteTreeW(HKEY_CURRENT_USER, kMapKey);
        SetMapValue(L"\\\\servidor\\Zebra", L"impressora:Zebra");
        SetMapValue(L"FALTA", L"impressora:Zebra Nova");
        SetMapValue(L"PARADA", L"impressora:Parada");
        SetMapValue(L"RUIM", L"C:\\saida.prn");
        // Started in a folder of its own that holds the logo, as a shortcut's "Iniciar em" would.
        work_ = e2e::MakeWorkFolder(L"spooler-e2e-");
        e2e::WriteAll(work_ + L"\\Logomarca.prn", kLogo);
        e2e::CleanJobFolder();
        e2e::DeleteRunValue(e2e::FileNameOf(g_options.program));
        logPath_ = Widen(platform::logging::DefaultLogFolder() + std::string(platform::logging::kLogFileName));
        logStart_ = e2e::ReadAll(logPath_).size();
        program_ = std::make_unique<e2e::ProgramProcess>(g_options.program, work_);
        if (!program_->Started()) return;
        e2e::WaitUntil([] { return e2e::FindProgramWindows(program_->Id(), windows_) || !program_->Running(); }, 60s);
    }

    static void TearDownTestSuite() {
        if (program_ != nullptr && program_->Running() && windows_.form != nullptr) {
            SendMessageTimeoutW(windows_.form, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
            program_->WaitForExit(20s);
        }
        program_.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kMapKey);
        if (!g_options.program.empty()) e2e::DeleteRunValue(e2e::FileNameOf(g_options.program));
    }

    void SetUp() override {
        ASSERT_FALSE(g_work.empty()) << "--work= is missing: run this through spooler_e2e.py";
        ASSERT_NE(program_, nullptr) << "--program= is missing";
        ASSERT_TRUE(program_->Started()) << "CreateProcessW failed: " << program_->StartError();
        ASSERT_TRUE(program_->Running()) << "the program ended";
        ASSERT_NE(windows_.form, nullptr)
            << "the program's window never appeared; " << e2e::DescribeWindowsOf(program_->Id());
    }

    static void SetMapValue(const wchar_t* name, const wchar_t* data) {
        const auto bytes = static_cast<DWORD>((wcslen(data) + 1) * sizeof(wchar_t));
        RegSetKeyValueW(HKEY_CURRENT_USER, kMapKey, name, REG_SZ, data, bytes);
    }

    // The program's log since it started.
    static std::string Log() {
        const std::string log = e2e::ReadAll(logPath_);
        // A log that reached its bound started anew.
        return logStart_ <= log.size() ? log.substr(logStart_) : log;
    }
    static bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
    static std::string LogLineWith(const std::string& text) {
        const std::string log = Log();
        const std::size_t at = log.find(text);
        if (at == std::string::npos) return {};
        const std::size_t start = log.rfind('\n', at) + 1;
        return log.substr(start, log.find('\r', at) - start);
    }

    // Writes the data file first and the batch file last, as the producing application does.
    static void Drop(const std::wstring& name, const std::string& data, const std::string& destination) {
        const std::wstring base = std::wstring(e2e::kJobFolder) + name;
        ASSERT_TRUE(e2e::WriteAll(base + L".txt", data));
        ASSERT_TRUE(e2e::WriteAll(base + L".bat", "copy /b " + Narrow(name) + ".txt > " + destination + "\r\n"));
    }

    static bool JobFilesThere(const std::wstring& name) {
        const std::wstring base = std::wstring(e2e::kJobFolder) + name;
        return e2e::Exists(base + L".bat") && e2e::Exists(base + L".txt");
    }

    static inline std::unique_ptr<e2e::ProgramProcess> program_;
    static inline e2e::ProgramWindows windows_;
    static inline std::wstring work_;
    static inline std::wstring logPath_;
    static inline std::size_t logStart_ = 0;
};

TEST_F(StationProgram, TheMapAndTheLogoAreLoggedAtStartWithTheBadValueNamed) {
    ASSERT_TRUE(e2e::WaitUntil([] { return Logged("lido ao iniciar"); }, 30s)) << Log();
    const std::string map = LogLineWith("lido ao iniciar");
    for (const char* mapping :
         {"\\\\servidor\\Zebra -> impressora:Zebra", "FALTA -> impressora:Zebra Nova", "PARADA -> impressora:Parada"}) {
        EXPECT_NE(map.find(mapping), std::string::npos) << map;
    }
    EXPECT_NE(LogLineWith("'RUIM'").find("AVISO"), std::string::npos) << Log();
    EXPECT_TRUE(Logged("Logomarca: " + Narrow(work_) + "\\Logomarca.prn (na pasta de início")) << Log();
}

// The producer names a shared printer the station no longer shares; the map sends it to the printer installed in
// Windows, through its spooler, with the logo merged in, as the batch file's document.
TEST_F(StationProgram, AMappedPrinterGetsTheMergedLabelByteForByte) {
    const std::size_t before = Received("Zebra").size();
    const std::string top = BinaryLines(1500, 7);
    const std::string bottom = BinaryLines(1500, 11);
    Drop(L"z", top + "{{{ESPKORVELLOGO}}}\r\n" + bottom, "\\\\servidor\\Zebra");
    const std::string merged = top + kLogo + "\r\n" + bottom;

    ASSERT_TRUE(e2e::WaitUntil([&] { return Received("Zebra").size() > before; }, 60s)) << Log();
    EXPECT_EQ(Received("Zebra").size(), before + 1);
    EXPECT_TRUE(Received("Zebra").back() == merged) << "the printer received other bytes than the merged label";
    ASSERT_TRUE(e2e::WaitUntil([] { return Logged("Enviado: z.bat"); }, 30s)) << Log();
    const std::string sent = LogLineWith("Enviado: z.bat");
    EXPECT_NE(sent.find("Enviado: z.bat -> \\\\servidor\\Zebra (impressora:Zebra, trabalho "), std::string::npos)
        << sent;
    EXPECT_NE(sent.find(", " + std::to_string(merged.size()) + " bytes)"), std::string::npos) << sent;
    EXPECT_TRUE(e2e::WaitUntil(
        [] {
            const auto jobs = AskCups("jobs Zebra");
            return std::find(jobs.begin(), jobs.end(), "z.bat") != jobs.end();
        },
        30s))
        << "the document is not named after the job";
}

TEST_F(StationProgram, AMissingPrinterFailsSayingWhatToDoUntilItsValueIsCorrected) {
    const std::size_t before = Received("Zebra").size();
    const std::string label = BinaryLines(10, 3);
    Drop(L"f", label, "FALTA");
    ASSERT_TRUE(e2e::WaitUntil([] { return Logged("'Zebra Nova' não existe"); }, 60s)) << Log();
    const std::string failure = LogLineWith("'Zebra Nova' não existe");
    EXPECT_NE(failure.find("ERRO"), std::string::npos) << failure;
    EXPECT_NE(failure.find("nome exato"), std::string::npos) << failure;
    EXPECT_NE(failure.find("impressoras instaladas: 'Lenta', 'Parada', 'Zebra'"), std::string::npos) << failure;
    EXPECT_TRUE(JobFilesThere(L"f")) << "a failed job keeps its files";
    EXPECT_EQ(Received("Zebra").size(), before);

    // Corrected while the program runs: the next cycle uses it.
    SetMapValue(L"FALTA", L"impressora:Zebra");
    ASSERT_TRUE(e2e::WaitUntil([&] { return Received("Zebra").size() > before; }, 60s)) << Log();
    EXPECT_EQ(Received("Zebra").back(), label);
    EXPECT_TRUE(Logged("alterado:")) << Log();
    EXPECT_TRUE(e2e::WaitUntil([] { return Logged("Enviado: f.bat -> FALTA (impressora:Zebra, trabalho "); }, 30s))
        << Log();
}

TEST_F(StationProgram, APrinterSetToWorkOfflineGetsNothingUntilItIsOnlineAgain) {
    const std::size_t before = Received("Zebra").size();
    SetWorkOffline(L"Zebra", true);
    const std::string label = BinaryLines(10, 5);
    Drop(L"o", label, "\\\\SERVIDOR\\zebra");
    const bool failed = e2e::WaitUntil([] { return Logged("'Zebra' está offline"); }, 60s);
    SetWorkOffline(L"Zebra", false);
    ASSERT_TRUE(failed) << Log();
    EXPECT_NE(LogLineWith("'Zebra' está offline").find("Usar impressora offline"), std::string::npos) << Log();
    // No document was started, so the queue got nothing to send: the one label below is the only one.
    ASSERT_TRUE(e2e::WaitUntil([&] { return Received("Zebra").size() > before; }, 60s)) << Log();
    EXPECT_EQ(Received("Zebra").size(), before + 1);
    EXPECT_EQ(Received("Zebra").back(), label);
}

// Wine's spooler does not see a queue CUPS stopped: it takes the document, the log says sent with its job, and the
// label waits in the queue until the queue starts, then arrives once and whole.
TEST_F(StationProgram, AStoppedQueueKeepsTheLabelUntilItStarts) {
    const std::string label = BinaryLines(40, 9);
    Drop(L"p", label, "parada");
    ASSERT_TRUE(e2e::WaitUntil([] { return Logged("Enviado: p.bat -> parada (impressora:Parada, trabalho "); }, 60s))
        << Log();
    EXPECT_TRUE(Received("Parada").empty()) << "a stopped queue sent a job";
    AskCups("cupsenable Parada");
    ASSERT_TRUE(e2e::WaitUntil([] { return !Received("Parada").empty(); }, 60s)) << "the started queue sent nothing";
    EXPECT_EQ(Received("Parada"), std::vector<std::string>{label});
}

TEST_F(StationProgram, StoppingAndStartingProcessingReadsTheMapAgain) {
    ASSERT_TRUE(e2e::WaitUntil([] { return e2e::TextOf(windows_.status) == "Monitorando"; }, 30s))
        << e2e::TextOf(windows_.status);
    PostMessageW(windows_.button, BM_CLICK, 0, 0);
    ASSERT_TRUE(e2e::WaitUntil([] { return e2e::TextOf(windows_.status) == "Parado"; }, 60s))
        << e2e::TextOf(windows_.status);
    PostMessageW(windows_.button, BM_CLICK, 0, 0);
    ASSERT_TRUE(e2e::WaitUntil([] { return Logged("relido ao retomar o processamento: "); }, 30s)) << Log();
    EXPECT_NE(LogLineWith("relido ao retomar").find("FALTA -> impressora:Zebra;"), std::string::npos) << Log();
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    g_options = e2e::ParseOptions(argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--work=", 0) == 0) g_work = e2e::WindowsPath(arg.substr(7));
    }
    return RUN_ALL_TESTS();
}

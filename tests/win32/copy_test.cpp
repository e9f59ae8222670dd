// The Win32 copy to a destination, under Wine: what a failure after some, all or no bytes means, file destinations put
// in place whole and never over another job's label, the label read once as it streams out, the printing-only rule,
// the disk a new file may take, and destinations that take nothing or never let go.
#include "driver.h"
#include "monitor/bounds.h"
#include "monitor/logo_merge.h"
#include "monitor/scan_cycle.h"
#include "monitor/status_texts.h"
#include "monitor/windows_destinations.h"
#include "platform/win32/files.h"
#include "platform/win32/handles.h"
#include "platform/win32/printers.h"
#include "platform/win32/text.h"
#include "support/fakes.h"
#include "support/native.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::SilentPipe;
using monitor::CopyOutcome;
using monitor::CopyResult;
using platform::files::win32::CloseFunction;
using platform::files::win32::CopySettings;
using platform::files::win32::MakeFileSystem;
using platform::files::win32::SystemCloseHandle;
using platform::files::win32::SystemWriteFile;
using platform::files::win32::WriteFunction;
using platform::win32::UniqueHandle;
using testing_support::TempFolder;

const std::string kLabel = "^XA^FO50,50^ADN,36,20^FDEtiqueta^FS^XZ\r\n";
const std::uint64_t kAll = kLabel.size();

bool UnderWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::wstring Wide(const std::string& path) { return testing_support::FromUtf8(path).wstring(); }

// The hidden file a new file destination is written into first.
std::string SendingName(const std::string& name) { return ".etiquetas-envio-" + name; }

CopyResult Send(monitor::FileSystem& files, const std::string& from, const std::string& to,
                const monitor::CopyOptions& options = {}) {
    return monitor::SendFile(files, from, to, options);
}

std::string Detail(const CopyResult& result) { return result.failure ? result.failure->detail : std::string(); }

monitor::CopyOptions ForJob(std::string tag, std::int64_t changed) {
    monitor::CopyOptions options;
    options.jobTag = std::move(tag);
    options.jobChanged = changed;
    return options;
}

// A destination's answer to the copy: it takes `taken` bytes of what it is given (really writing them through the
// handle), then fails with `error` (0: succeeds).
struct Answer {
    std::uint64_t taken = 0;
    DWORD error = 0;
};

WriteFunction Answering(const Answer& answer, int& calls) {
    return [answer, &calls](HANDLE file, const void* data, DWORD size, DWORD* written) -> BOOL {
        ++calls;
        const auto take = static_cast<DWORD>(std::min<std::uint64_t>(size, answer.taken));
        *written = 0;
        if (take > 0 && !SystemWriteFile(file, data, take, written)) return FALSE;
        if (answer.error == 0) return TRUE;
        SetLastError(answer.error);
        return FALSE;
    };
}

// A call that does not return until the test lets it, whatever cancels it meanwhile: a printer share or a spooler
// stuck in a network call. Shared with the seams, which a copy given up on may still call after the test let go.
struct Gate {
    UniqueHandle open{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::atomic<int> waiting{0};

    void Hold() {
        ++waiting;
        WaitForSingleObject(open.Get(), INFINITE);
    }
    void Release() { SetEvent(open.Get()); }
};

// A close that hangs after the destination took every byte.
CloseFunction HangingClose(const std::shared_ptr<Gate>& gate) {
    return [gate](HANDLE file) {
        gate->Hold();
        return SystemCloseHandle(file);
    };
}

struct OutcomeCase {
    const char* name;
    bool file;  // a new file in the test folder; otherwise the NUL device, a printer
    Answer answer;
    bool delivered;
    std::uint64_t bytesDelivered;
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

class CopyOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {
protected:
    TempFolder temp;
};

TEST_P(CopyOutcomeTest, FailureAfterEveryByteToAPrinterCountsAsDeliveredAndAnythingLessDoesNot) {
    const OutcomeCase& c = GetParam();
    temp.Write("job.txt", kLabel);
    int calls = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering(c.answer, calls)});
    const std::string to = c.file ? temp.PathOf("out.prn") : "NUL";

    const CopyResult result = Send(*files, temp.PathOf("job.txt"), to);

    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.bytesTotal, kAll);
    EXPECT_EQ(result.bytesDelivered, c.bytesDelivered);
    EXPECT_EQ(result.Delivered(), c.delivered);
    if (c.answer.error != 0) {
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->systemCode, static_cast<int>(c.answer.error));
        EXPECT_FALSE(result.failure->detail.empty());
        EXPECT_EQ(result.outcome, c.delivered ? CopyOutcome::SentWithWarning : CopyOutcome::Failed);
    } else {
        EXPECT_FALSE(result.failure.has_value());
        EXPECT_EQ(result.outcome, CopyOutcome::Sent);
    }
    if (c.file) {
        // Only a whole label ever carries the destination's name, and no temporary file stays behind.
        EXPECT_EQ(temp.Exists("out.prn"), c.delivered);
        if (c.delivered) {
            EXPECT_EQ(temp.Read("out.prn"), kLabel);
        }
        EXPECT_FALSE(temp.Exists(SendingName("out.prn")));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, CopyOutcomeTest,
                         ::testing::Values(
                             // A printer port that takes nothing: retried next cycle.
                             OutcomeCase{"DeviceNoByte", false, {0, ERROR_NOT_READY}, false, 0},
                             // A port or spooler that took the whole label, then failed: the label
                             // is out, sending it again prints it twice.
                             OutcomeCase{"DeviceAllBytesThenError", false, {kAll, ERROR_INVALID_FUNCTION}, true, kAll},
                             // Cut off half way: printed again whole, never left half printed.
                             OutcomeCase{"DeviceSomeBytes", false, {kAll / 2, ERROR_SEM_TIMEOUT}, false, kAll / 2},
                             OutcomeCase{"DeviceEveryByte", false, {kAll, 0}, true, kAll},
                             OutcomeCase{"FileEveryByte", true, {kAll, 0}, true, kAll},
                             // A file that reported an error is not trusted to hold the label: it
                             // goes, and the next try writes it whole.
                             OutcomeCase{"FileWholeThenError", true, {kAll, ERROR_ACCESS_DENIED}, false, 0},
                             // A partial file would pass for a whole label and block every retry.
                             OutcomeCase{"FilePartIsRemoved", true, {kAll / 2, ERROR_DISK_FULL}, false, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Whether the volume of `path` keeps named streams, where a new file carries the job that made it.
bool KeepsNamedStreams(const std::string& path) {
    const UniqueHandle file(CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    DWORD flags = 0;
    return file.Valid() &&
           GetVolumeInformationByHandleW(file.Get(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_NAMED_STREAMS) != 0;
}

std::int64_t CreationTime(const std::string& path) {
    const UniqueHandle file(CreateFileW(Wide(path).c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    FILE_BASIC_INFO basic{};
    if (!file.Valid() || !GetFileInformationByHandleEx(file.Get(), FileBasicInfo, &basic, sizeof basic)) return 0;
    return basic.CreationTime.QuadPart;
}

// Which job the file found at a destination shows it was put there by.
enum class Evidence {
    None,        // the copy names no job
    ThisJob,     // the tag names this job; without tags, made no earlier than the batch file last changed
    AnotherJob,  // the tag names another job; without tags, made before the batch file last changed
};

// Gives the file at `path` the evidence the volume keeps, and the options of the job that looks at it.
monitor::CopyOptions WithEvidence(const std::string& path, Evidence evidence) {
    monitor::CopyOptions options;
    if (evidence == Evidence::None) return options;
    options.jobTag = "C:\\trabalhos\\a.bat|1:2:3";
    if (KeepsNamedStreams(path)) {
        const std::string tag = evidence == Evidence::ThisJob ? options.jobTag : "C:\\trabalhos\\b.bat|1:4:5";
        const UniqueHandle stream(CreateFileW((Wide(path) + L":etiquetas-trabalho").c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        DWORD written = 0;
        EXPECT_TRUE(stream.Valid() &&
                    WriteFile(stream.Get(), tag.data(), static_cast<DWORD>(tag.size()), &written, nullptr));
        options.jobChanged = 0;
        return options;
    }
    const std::int64_t made = CreationTime(path);
    EXPECT_NE(made, 0);
    options.jobChanged = evidence == Evidence::ThisJob ? made : made + 1;
    return options;
}

// What a file destination already holds decides: only exactly the label, put there by this very job (a copy before
// a crash), counts as sent; anything else stays untouched and the job waits; a hidden file a crash left mid-copy is
// cleared away.
struct ExistingCase {
    const char* name;
    std::string existing;       // at the destination; empty: nothing there
    std::string leftTemporary;  // the hidden file a crashed copy left; empty: none
    bool readOnly;
    Evidence evidence;
    bool alreadyThere;
    friend void PrintTo(const ExistingCase& c, std::ostream* os) { *os << c.name; }
};

class FileDestinationTest : public ::testing::TestWithParam<ExistingCase> {
protected:
    TempFolder temp;
};

TEST_P(FileDestinationTest, OnlyAWholeLabelEverTakesTheNameAndNothingIsOverwritten) {
    const ExistingCase& c = GetParam();
    temp.Write("job.txt", kLabel);
    if (!c.existing.empty()) temp.Write("out.prn", c.existing);
    if (!c.leftTemporary.empty()) temp.Write(SendingName("out.prn"), c.leftTemporary);
    const monitor::CopyOptions options =
        c.existing.empty() ? monitor::CopyOptions{} : WithEvidence(temp.PathOf("out.prn"), c.evidence);
    const std::wstring destination = Wide(temp.PathOf("out.prn"));
    if (c.readOnly) SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_READONLY);
    const auto files = MakeFileSystem({});

    const CopyResult result = Send(*files, temp.PathOf("job.txt"), temp.PathOf("out.prn"), options);

    const bool delivered = c.existing.empty() || c.alreadyThere;
    EXPECT_EQ(result.Delivered(), delivered) << Detail(result);
    EXPECT_EQ(result.outcome == CopyOutcome::AlreadyThere, c.alreadyThere);
    if (!delivered) {
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->systemCode, ERROR_FILE_EXISTS);
        EXPECT_NE(result.failure->detail.find("sai quando ele for retirado"), std::string::npos) << Detail(result);
        EXPECT_EQ(result.bytesDelivered, 0u);
    }
    EXPECT_EQ(temp.Read("out.prn"), c.existing.empty() ? kLabel : c.existing);
    EXPECT_FALSE(temp.Exists(SendingName("out.prn")));
    const DWORD attributes = GetFileAttributesW(destination.c_str());
    EXPECT_EQ(attributes & FILE_ATTRIBUTE_HIDDEN, 0u) << "the label is put in place visible";
    SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FileDestinationTest,
    ::testing::Values(ExistingCase{"Nothing", "", "", false, Evidence::None, false},
                      ExistingCase{"LeftByACrashMidCopy", "", "^XA^FO50,50^AD", false, Evidence::None, false},
                      ExistingCase{"TheLabelFromThisJob", kLabel, "", false, Evidence::ThisJob, true},
                      ExistingCase{"TheLabelFromThisJobReadOnly", kLabel, "", true, Evidence::ThisJob, true},
                      // A producer that writes every label to one name: the second label is not the first.
                      ExistingCase{"TheLabelFromAnotherJob", kLabel, "", false, Evidence::AnotherJob, false},
                      ExistingCase{"TheLabelWithoutAJob", kLabel, "", false, Evidence::None, false},
                      ExistingCase{"AnotherLabel", "^XA^FDoutra^XZ\r\n", "", false, Evidence::ThisJob, false},
                      ExistingCase{"TheLabelCutShort", kLabel.substr(0, 20), "", false, Evidence::ThisJob, false},
                      ExistingCase{"TheLabelAndMore", kLabel + kLabel, "", false, Evidence::ThisJob, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The evidence a copy leaves on the file it makes: a later run (after a crash before the job was recorded) finds
// its own delivery, while a second job with the same label, in the same run or written after the first was
// delivered, never takes the first job's file for its own.
TEST(FileDestinationJob, OnlyTheJobThatMadeTheFileFindsItAlreadyThere) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    temp.Write("a.bat", "copy job.txt > out.prn");
    temp.Write("b.bat", "copy job.txt > out.prn");
    const monitor::CopyOptions a = ForJob("a.bat|1", testing_support::ChangeTime(temp.PathOf("a.bat")));
    const monitor::CopyOptions b = ForJob("b.bat|1", testing_support::ChangeTime(temp.PathOf("b.bat")));
    const std::string to = temp.PathOf("out.prn");

    {
        const auto firstRun = MakeFileSystem({});
        EXPECT_EQ(Send(*firstRun, temp.PathOf("job.txt"), to, a).outcome, CopyOutcome::Sent);
        const CopyResult second = Send(*firstRun, temp.PathOf("job.txt"), to, b);
        EXPECT_EQ(second.outcome, CopyOutcome::Failed) << "the second label was taken for the first";
        EXPECT_EQ(second.failure.value_or(monitor::FileFailure{}).systemCode, ERROR_FILE_EXISTS);
    }

    const auto nextRun = MakeFileSystem({});
    const CopyResult again = Send(*nextRun, temp.PathOf("job.txt"), to, a);
    EXPECT_EQ(again.outcome, CopyOutcome::AlreadyThere) << Detail(again);
    EXPECT_EQ(again.bytesDelivered, kAll);
    // The producer wrote its next label after the first was delivered.
    Sleep(20);
    temp.Write("b.bat", "copy job.txt > out.prn\r\n");
    const monitor::CopyOptions later = ForJob("b.bat|2", testing_support::ChangeTime(temp.PathOf("b.bat")));
    EXPECT_EQ(Send(*nextRun, temp.PathOf("job.txt"), to, later).outcome, CopyOutcome::Failed);
    EXPECT_EQ(temp.Read("out.prn"), kLabel);
}

// The hidden file is made anew: a second name of another file planted under its name is removed, never written
// through, and the file the copy writes has one name.
TEST(SendingFile, APlantedSecondNameIsRemovedAndNeverWrittenThrough) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    temp.Write("segredo.txt", "dados de outra pessoa");
    ASSERT_TRUE(CreateHardLinkW(Wide(temp.PathOf(SendingName("out.prn"))).c_str(),
                                Wide(temp.PathOf("segredo.txt")).c_str(), nullptr))
        << GetLastError();
    const auto files = MakeFileSystem({});

    const CopyResult result = Send(*files, temp.PathOf("job.txt"), temp.PathOf("out.prn"));

    EXPECT_EQ(result.outcome, CopyOutcome::Sent) << Detail(result);
    EXPECT_EQ(temp.Read("segredo.txt"), "dados de outra pessoa");
    EXPECT_EQ(temp.Read("out.prn"), kLabel);
    EXPECT_FALSE(temp.Exists(SendingName("out.prn")));
    const auto stamp = files->Stamp(temp.PathOf("out.prn"));
    ASSERT_TRUE(stamp.has_value());
    EXPECT_EQ(stamp->links, 1u);
}

// A failed copy removes only the file it made: while it wrote, its folder was moved away and a folder of the same
// name put in its place, holding files under the destination's name and the temporary file's name. Those survive;
// the copy's own partial file, now in the moved folder, goes.
TEST(CopyFailure, APartialFileIsRemovedThroughItsHandleNeverByAPathThatNowLeadsElsewhere) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    temp.MakeFolder("out");
    const std::wstring out = Wide(temp.PathOf("out"));
    const std::wstring moved = Wide(temp.PathOf("out-moved"));
    bool swapped = false;
    const auto files =
        MakeFileSystem(CopySettings{.write = [&](HANDLE file, const void* data, DWORD size, DWORD* written) {
            if (!SystemWriteFile(file, data, size / 2, written)) return FALSE;
            swapped = MoveFileW(out.c_str(), moved.c_str()) && CreateDirectoryW(out.c_str(), nullptr);
            if (swapped) {
                temp.Write("out/a.prn", "someone else's label");
                temp.Write("out/" + SendingName("a.prn"), "someone else's file");
            }
            SetLastError(ERROR_DISK_FULL);
            return FALSE;
        }});

    const CopyResult result = Send(*files, temp.PathOf("job.txt"), temp.PathOf("out/a.prn"));

    ASSERT_TRUE(swapped) << "the folder could not be swapped while the copy wrote: " << GetLastError();
    EXPECT_FALSE(result.Delivered());
    EXPECT_EQ(temp.Read("out/a.prn"), "someone else's label");
    EXPECT_EQ(temp.Read("out/" + SendingName("a.prn")), "someone else's file");
    EXPECT_FALSE(temp.Exists("out-moved/a.prn"));
    // Wine removes a file deleted through its handle by the name it was opened with, and only while that name still
    // leads to the same file: here it leaves the partial file in the moved folder rather than touch another.
    if (!UnderWine()) {
        EXPECT_FALSE(temp.Exists("out-moved/" + SendingName("a.prn"))) << "the copy's own partial file stayed";
    }
}

TEST(CopyFailure, NothingOpenedMeansNothingDelivered) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    const auto files = MakeFileSystem({});

    const CopyResult noFolder = Send(*files, temp.PathOf("job.txt"), temp.PathOf("none/x.prn"));
    ASSERT_TRUE(noFolder.failure.has_value());
    EXPECT_EQ(noFolder.failure->kind, monitor::FileErrorKind::NotFound);
    EXPECT_FALSE(noFolder.Delivered());
    EXPECT_FALSE(temp.Exists("none"));
}

TEST(CopyToDevice, NulAndTheDeviceNamesTakeTheWholeLabel) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    const auto files = MakeFileSystem({});
    for (const std::string& device : {std::string("NUL"), std::string("\\\\.\\NUL"), temp.PathOf("NUL")}) {
        SCOPED_TRACE(device);
        const CopyResult result = Send(*files, temp.PathOf("job.txt"), device);
        EXPECT_TRUE(result.Delivered()) << Detail(result);
        EXPECT_EQ(result.bytesTotal, kAll);
        EXPECT_EQ(result.bytesDelivered, kAll);
    }
}

std::wstring PipeName(const wchar_t* what) {
    return L"\\\\.\\pipe\\etiquetas-copy-test-" + std::wstring(what) + L"-" + std::to_wstring(GetCurrentProcessId());
}

// A shared job folder comes from whoever can write there: only a printer may be named, and anything else is refused
// before anything is opened or created.
TEST(PrintingOnly, OnlyPrintersAreWrittenAndAnythingElseIsRefusedUntouched) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    const auto files = MakeFileSystem({});
    monitor::CopyOptions printingOnly;
    printingOnly.printingOnly = true;

    const CopyResult printer = Send(*files, temp.PathOf("job.txt"), "NUL", printingOnly);
    EXPECT_TRUE(printer.Delivered()) << Detail(printer);

    SilentPipe pipe(PipeName(L"refused"));
    ASSERT_TRUE(pipe.Valid());
    // A host nobody set up is refused on its text alone: no connection is tried.
    const std::vector<std::string> refused{temp.PathOf("new.prn"), "\\\\?\\" + temp.PathOf("long.prn"), pipe.Path(),
                                           "new-relative.prn", "\\\\etiquetas-host-que-ninguem-conectou\\Zebra"};
    for (const std::string& destination : refused) {
        SCOPED_TRACE(destination);
        const CopyResult result = Send(*files, temp.PathOf("job.txt"), destination, printingOnly);
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::Refused);
        EXPECT_EQ(result.failure->refusal, monitor::Refusal::SharedFolder);
        EXPECT_NE(result.failure->detail.find("compartilhada"), std::string::npos) << result.failure->detail;
        EXPECT_FALSE(result.Delivered());
    }
    EXPECT_FALSE(temp.Exists("new.prn"));
    EXPECT_FALSE(temp.Exists("long.prn"));
    EXPECT_FALSE(temp.Exists(SendingName("new.prn")));
    EXPECT_FALSE(std::filesystem::exists("new-relative.prn"));
    EXPECT_FALSE(pipe.Connected()) << "the pipe was opened";
}

// The printers a shared folder may reach: listed without error (Wine has none), and named as Windows compares names.
TEST(PrintingOnly, InstalledPrintersAreListedAndTheirNamesComparedAsWindowsDoes) {
    const platform::win32::PrinterList printers = platform::win32::InstalledPrinters();
    EXPECT_EQ(printers.error, 0u);
    for (const std::string& name : printers.names) EXPECT_FALSE(name.empty());
    EXPECT_TRUE(platform::win32::SamePrinterName("\\\\servidor\\Impressão Balcão", "\\\\SERVIDOR\\IMPRESSÃO BALCÃO"));
    EXPECT_FALSE(platform::win32::SamePrinterName("\\\\servidor\\Impressao", "\\\\servidor\\Impressão"));
    EXPECT_TRUE(monitor::SharedFolderMayPrintTo("\\\\Servidor\\zebra", {"\\\\servidor\\Zebra"},
                                                platform::win32::SamePrinterName));
}

// The label streams from the data file to the destination, merged on the way: every sink gets exactly the bytes the
// label produced, and the data file keeps the producer's bytes.
TEST(LabelStream, TheMergedLabelGoesOutWholeToAPrinterAndToANewFile) {
    TempFolder temp;
    temp.Write("Logomarca.prn", "LOGO");
    temp.Write("job.txt", "^XA\n{{{ESPKORVELLOGO}}}\n^XZ");
    const std::string merged = "^XA\r\nLOGO\r\n^XZ\r\n";
    std::string printed;
    const auto files =
        MakeFileSystem(CopySettings{.write = [&](HANDLE file, const void* data, DWORD size, DWORD* written) {
            printed.append(static_cast<const char*>(data), size);
            return SystemWriteFile(file, data, size, written);
        }});
    monitor::LogoMerge merge(*files, temp.PathOf("Logomarca.prn"));

    for (const std::string& to : {std::string("NUL"), temp.PathOf("out.prn")}) {
        SCOPED_TRACE(to);
        printed.clear();
        const auto label = merge.InserirLogomarca(temp.PathOf("job.txt"), *files->Stamp(temp.PathOf("job.txt")));
        const CopyResult result = files->CopyNoOverwrite(label, to, {});
        EXPECT_EQ(result.outcome, CopyOutcome::Sent) << Detail(result);
        EXPECT_EQ(result.bytesDelivered, merged.size());
        EXPECT_EQ(printed, merged);
    }
    EXPECT_EQ(temp.Read("out.prn"), merged);
    EXPECT_EQ(temp.Read("job.txt"), "^XA\n{{{ESPKORVELLOGO}}}\n^XZ");
}

// A data file changed while it is read out (its times set through a handle that the deny-write open does not keep
// out) is a failed copy on every kind of destination, never a sent label.
TEST(LabelStream, ADataFileThatChangesWhileItIsSentIsAFailedCopy) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    bool changed = false;
    const auto files =
        MakeFileSystem(CopySettings{.write = [&](HANDLE file, const void* data, DWORD size, DWORD* written) {
            changed = testing_support::SetModifiedTime(temp.PathOf("job.txt"), 116444736000000000LL);
            return SystemWriteFile(file, data, size, written);
        }});

    for (const std::string& to : {std::string("NUL"), temp.PathOf("out.prn")}) {
        SCOPED_TRACE(to);
        changed = false;
        temp.Write("job.txt", kLabel);
        const CopyResult result = Send(*files, temp.PathOf("job.txt"), to);
        ASSERT_TRUE(changed) << "the data file's time could not be set while it was sent";
        EXPECT_EQ(result.outcome, CopyOutcome::Failed);
        EXPECT_NE(Detail(result).find("mudou"), std::string::npos) << Detail(result);
    }
    EXPECT_FALSE(temp.Exists("out.prn"));
    EXPECT_FALSE(temp.Exists(SendingName("out.prn")));
}

// A new file may not fill the user's disk: a data file that costs its writer nothing (sparse, 1 TiB) is refused
// before anything is written, plain and with the logo, by what the volume really has free.
TEST(DiskSpace, ALabelLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
    TempFolder temp;
    temp.Write("Logomarca.prn", "LOGO");
    temp.Write("job.txt", "");
    {
        const UniqueHandle data(CreateFileW(Wide(temp.PathOf("job.txt")).c_str(), GENERIC_WRITE, 0, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        FILE_END_OF_FILE_INFO end{};
        end.EndOfFile.QuadPart = std::int64_t{1} << 40;
        ASSERT_TRUE(data.Valid() && SetFileInformationByHandle(data.Get(), FileEndOfFileInfo, &end, sizeof end))
            << GetLastError();
    }
    int writes = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering({~std::uint64_t{0}, 0}, writes)});
    const auto stamp = files->Stamp(temp.PathOf("job.txt"));
    ASSERT_TRUE(stamp.has_value());
    monitor::LogoMerge withLogo(*files, temp.PathOf("Logomarca.prn"));
    monitor::LogoMerge withoutLogo(*files, temp.PathOf("nenhum.prn"));

    for (monitor::LogoMerge* merge : {&withoutLogo, &withLogo}) {
        const CopyResult result =
            files->CopyNoOverwrite(merge->InserirLogomarca(temp.PathOf("job.txt"), *stamp), temp.PathOf("out.prn"), {});
        ASSERT_TRUE(result.failure.has_value());
        EXPECT_EQ(result.failure->refusal, monitor::Refusal::DiskSpace) << Detail(result);
        EXPECT_NE(result.failure->detail.find("livres"), std::string::npos) << Detail(result);
    }
    EXPECT_EQ(writes, 0);
    EXPECT_FALSE(temp.Exists("out.prn"));
    EXPECT_FALSE(temp.Exists(SendingName("out.prn")));
}

// The disk is looked at again as the label is written: another program filling it meanwhile stops the copy, and
// the part written goes.
TEST(DiskSpace, ADiskThatFillsDuringTheCopyStopsItAndLeavesNothing) {
    TempFolder temp;
    const std::uint64_t size = std::uint64_t{40} << 20;
    temp.Write("job.txt", std::string(size, 'L'));
    constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
    int looks = 0;
    std::uint64_t written = 0;
    const auto files = MakeFileSystem(CopySettings{
        .write =
            [&](HANDLE file, const void* data, DWORD bytes, DWORD* taken) {
                const BOOL ok = SystemWriteFile(file, data, bytes, taken);
                written += *taken;
                return ok;
            },
        .freeSpace =
            [&](const std::wstring&, ULARGE_INTEGER* available, ULARGE_INTEGER* total) {
                // 100 GiB with room for the label at first; then someone else takes all but 8 MiB above the floor.
                total->QuadPart = 100 * kGiB;
                available->QuadPart = kGiB + (++looks == 1 ? size + (std::uint64_t{24} << 20) : std::uint64_t{8} << 20);
                return TRUE;
            }});

    const CopyResult result = Send(*files, temp.PathOf("job.txt"), temp.PathOf("out.prn"));

    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->refusal, monitor::Refusal::DiskSpace) << Detail(result);
    EXPECT_EQ(looks, 2);
    EXPECT_LT(written, size);
    EXPECT_FALSE(temp.Exists("out.prn"));
    EXPECT_FALSE(temp.Exists(SendingName("out.prn")));
}

// A destination that takes nothing (a pipe whose server never reads, a printer share whose server stopped
// answering): the copy is cancelled once it made no progress for the bound, while the asking thread kept being
// called back to serve its messages.
TEST(StalledDestination, IsCancelledAfterTheBoundWithoutProgressAndTheAskingThreadIsNeverBlocked) {
    TempFolder temp;
    // More than any pipe buffer takes.
    temp.Write("job.txt", std::string(4u << 20, 'Z'));
    SilentPipe pipe(PipeName(L"stall"));
    ASSERT_TRUE(pipe.Valid());
    int waits = 0;
    int progress = 0;
    const auto files = MakeFileSystem(
        CopySettings{.wait =
                         [&](HANDLE done, DWORD milliseconds, const std::function<void()>& cancel) {
                             ++waits;
                             return platform::files::win32::WaitWithoutMessages(done, milliseconds, cancel);
                         },
                     .noProgressLimitMs = 500});

    monitor::CopyOptions watched;
    watched.progress = [&] { ++progress; };
    const CopyResult result = Send(*files, temp.PathOf("job.txt"), pipe.Path(), watched);

    ASSERT_TRUE(result.failure.has_value());
    EXPECT_EQ(result.failure->kind, monitor::FileErrorKind::TimedOut);
    EXPECT_NE(result.failure->detail.find(monitor::status::DurationText(500)), std::string::npos)
        << result.failure->detail;
    EXPECT_FALSE(result.Delivered());
    EXPECT_TRUE(pipe.Connected());
    EXPECT_TRUE(pipe.ClientGone()) << "the copy still holds the pipe";
    EXPECT_GT(waits, 1) << "the asking thread waited in one piece";
    EXPECT_GT(progress, 0) << "the waits were never told to whoever watches the monitor";
}

// The bound is on progress, not on the whole copy: a slow destination that keeps taking bytes is never cut off.
TEST(StalledDestination, ASlowDestinationThatKeepsTakingIsNotCutOff) {
    TempFolder temp;
    const std::string label(64u << 10, 'L');
    temp.Write("job.txt", label);
    int calls = 0;
    const auto files =
        MakeFileSystem(CopySettings{.write =
                                        [&](HANDLE file, const void* data, DWORD size, DWORD* written) {
                                            ++calls;
                                            Sleep(20);
                                            return SystemWriteFile(file, data, std::min<DWORD>(size, 1024), written);
                                        },
                                    .noProgressLimitMs = 400});

    const CopyResult result = Send(*files, temp.PathOf("job.txt"), temp.PathOf("out.prn"));

    EXPECT_TRUE(result.Delivered()) << Detail(result);
    EXPECT_EQ(calls, 64);
    EXPECT_EQ(temp.Read("out.prn"), label);
}

// A session that ends while a copy waits: the window program calls the cancel it was given, which returns once the
// copy let go; the copy is a failed one, so its job is not recorded.
TEST(StalledDestination, ACancelFromTheWaitEndsTheCopyAsAFailure) {
    TempFolder temp;
    temp.Write("job.txt", std::string(4u << 20, 'Z'));
    SilentPipe pipe(PipeName(L"session"));
    ASSERT_TRUE(pipe.Valid());
    int waits = 0;
    bool goneAfterCancel = false;
    const auto files =
        MakeFileSystem(CopySettings{.wait = [&](HANDLE done, DWORD milliseconds, const std::function<void()>& cancel) {
            if (++waits == 3) {
                cancel();
                goneAfterCancel = pipe.ClientGone();
            }
            return platform::files::win32::WaitWithoutMessages(done, milliseconds, cancel);
        }});

    const CopyResult result = Send(*files, temp.PathOf("job.txt"), pipe.Path());

    EXPECT_TRUE(goneAfterCancel) << "the cancel returned while the copy still held the pipe";
    ASSERT_TRUE(result.failure.has_value());
    EXPECT_FALSE(result.Delivered());
    EXPECT_EQ(waits, 3) << "the copy ended at the cancel, not at the no-progress bound";
}

// A copy that is still stuck when the grace after its cancel runs out is given up on, not waited for: it still
// holds a part of a label in its destination, which prints when the stuck call finally returns. Until then the
// destination is busy (a retry beside it would print the whole label next to that part), while other destinations
// are not held up.
TEST(GivenUpCopy, KeepsItsDestinationBusyUntilItEnds) {
    TempFolder temp;
    temp.Write("job.txt", std::string(4u << 20, 'Z'));
    SilentPipe pipe(PipeName(L"given-up"));
    ASSERT_TRUE(pipe.Valid());
    auto gate = std::make_shared<Gate>();
    auto pipeWrites = std::make_shared<std::atomic<int>>(0);
    const std::wstring pipeName = Wide(pipe.Path());
    const auto files = MakeFileSystem(CopySettings{
        // The pipe's write blocks until it is cancelled; a driver that ignores the cancel then hangs on.
        .write =
            [gate, pipeWrites](HANDLE file, const void* data, DWORD size, DWORD* written) {
                if (GetFileType(file) == FILE_TYPE_PIPE) ++*pipeWrites;
                if (SystemWriteFile(file, data, size, written)) return TRUE;
                const DWORD error = GetLastError();
                gate->Hold();
                SetLastError(error);
                return FALSE;
            },
        .noProgressLimitMs = 1000,
        .cancelGraceMs = 300});

    const CopyResult first = Send(*files, temp.PathOf("job.txt"), pipe.Path());
    EXPECT_EQ(first.outcome, CopyOutcome::Failed);
    EXPECT_EQ(first.failure.value_or(monitor::FileFailure{}).kind, monitor::FileErrorKind::TimedOut) << Detail(first);
    EXPECT_TRUE(e2e::WaitUntil([&] { return gate->waiting == 1; }, 30s)) << "the copy was not stuck in its write";
    EXPECT_FALSE(pipe.ClientGone());
    const int writesBefore = *pipeWrites;

    const CopyResult retry = Send(*files, temp.PathOf("job.txt"), pipe.Path());
    EXPECT_EQ(retry.outcome, CopyOutcome::Busy) << Detail(retry);
    EXPECT_EQ(retry.failure.value_or(monitor::FileFailure{}).kind, monitor::FileErrorKind::InUse);
    EXPECT_EQ(*pipeWrites, writesBefore) << "the destination was written beside the copy given up on";
    // Another printer goes on, and the data file the stuck copy still reads is open to the next try.
    EXPECT_EQ(Send(*files, temp.PathOf("job.txt"), "NUL").outcome, CopyOutcome::Sent);

    gate->Release();
    ASSERT_TRUE(e2e::WaitUntil([&] { return pipe.ClientGone(); }, 30s)) << "the stuck copy never let go";
    // Once it ended, the destination is tried again (this pipe takes one client only, so that try fails).
    ASSERT_TRUE(e2e::WaitUntil(
        [&] { return Send(*files, temp.PathOf("job.txt"), pipe.Path()).outcome != CopyOutcome::Busy; }, 30s));
}

// A destination that took every byte and then hangs in its last call (a spooler's close): the label is out, so the
// copy counts as sent with a warning, not as a failure that would print it again; the destination stays busy until
// the call returns, and the data file is free for the purge meanwhile.
TEST(GivenUpCopy, AStuckCloseAfterEveryByteCountsAsSent) {
    TempFolder temp;
    temp.Write("job.txt", kLabel);
    auto gate = std::make_shared<Gate>();
    const auto files =
        MakeFileSystem(CopySettings{.close = HangingClose(gate), .noProgressLimitMs = 1000, .cancelGraceMs = 300});

    const CopyResult result = Send(*files, temp.PathOf("job.txt"), "NUL");

    EXPECT_EQ(result.outcome, CopyOutcome::SentWithWarning) << Detail(result);
    EXPECT_EQ(result.bytesDelivered, kAll);
    EXPECT_EQ(result.failure.value_or(monitor::FileFailure{}).kind, monitor::FileErrorKind::TimedOut);
    EXPECT_TRUE(DeleteFileW(Wide(temp.PathOf("job.txt")).c_str())) << "the stuck copy holds the data file";
    temp.Write("job.txt", kLabel);
    EXPECT_EQ(Send(*files, temp.PathOf("job.txt"), "nul:").outcome, CopyOutcome::Busy);

    gate->Release();
    ASSERT_TRUE(
        e2e::WaitUntil([&] { return Send(*files, temp.PathOf("job.txt"), "NUL").outcome == CopyOutcome::Sent; }, 30s));
}

// The pipeline over the real file layer: a job for a device is sent once,
// registered, and its files go with the purge; later cycles never send it
// again.
class DeviceJobTest : public ::testing::Test {
protected:
    // The same pipeline from the first call on, as the window keeps it.
    void RunCycles(monitor::FileSystem& files, int cycles) {
        if (!pipeline) {
            pipeline = std::make_unique<monitor::LabelPipeline>(
                monitor::PipelinePorts{window, window, window.timer, window, window, files, clock, &log},
                temp.PathOf("Logomarca.prn"));
        }
        for (int i = 0; i < cycles; ++i) {
            pipeline->ProcessarDiretorio();
            clock.Advance(monitor::kTimerIntervalMs);
        }
        registered = pipeline->Register().Count();
    }

    void DropJob(const std::string& destination, const std::string& name = "a") {
        temp.MakeFolder("jobs");
        temp.Write("jobs/" + name + ".txt", kLabel);
        temp.Write("jobs/" + name + ".bat",
                   testing_support::ToBatchFileBytes("copy " + name + ".txt > " + destination));
    }

    TempFolder temp;
    testing_support::RecordingWindow window{temp.PathOf("jobs/")};
    testing_support::FakeClock clock;
    testing_support::CollectingLog log;
    std::size_t registered = 0;
    std::unique_ptr<monitor::LabelPipeline> pipeline;
};

TEST_F(DeviceJobTest, JobForNulIsSentExactlyOnceAndPurged) {
    DropJob("NUL");
    int copies = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering({kAll, 0}, copies)});

    RunCycles(*files, 3);
    EXPECT_EQ(copies, 1);
    EXPECT_EQ(registered, 1u);

    clock.Advance(monitor::kRetentionMs);
    RunCycles(*files, 1);
    EXPECT_EQ(copies, 1);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_FALSE(temp.Exists("jobs/a.txt"));
}

// A port that reports an error after it took the whole label printed it:
// sending it again every cycle would print it for ever.
TEST_F(DeviceJobTest, DeviceThatFailsAfterTakingTheLabelIsNotSentAgain) {
    DropJob("NUL");
    int copies = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering({kAll, ERROR_GEN_FAILURE}, copies)});

    RunCycles(*files, 3);

    EXPECT_EQ(copies, 1);
    EXPECT_EQ(registered, 1u);
    EXPECT_EQ(log.Matching(platform::win32::SystemMessage(ERROR_GEN_FAILURE)), 1)
        << "the late error is logged once, with the system's message";
}

// A crash after the label was put in place but before its job was recorded: the next run finds this job's own
// delivery there, writes nothing, and the job is sent and purged instead of failing for ever on "file exists".
TEST_F(DeviceJobTest, JobWhoseOwnEarlierDeliveryIsThereCountsAsSentAndIsPurged) {
    temp.MakeFolder("out");
    DropJob(temp.PathOf("out/a.prn"));
    {
        const auto crashedRun = MakeFileSystem({});
        const auto batch = crashedRun->Stamp(temp.PathOf("jobs/a.bat"));
        ASSERT_TRUE(batch.has_value());
        // The pipeline's name for the job, as it hands it to the copy.
        const std::string tag = temp.PathOf("jobs/a.bat") + "|" + std::to_string(batch->volume) + ":" +
                                std::to_string(batch->file) + ":" + std::to_string(batch->changed);
        ASSERT_EQ(
            Send(*crashedRun, temp.PathOf("jobs/a.txt"), temp.PathOf("out/a.prn"), ForJob(tag, batch->changed)).outcome,
            CopyOutcome::Sent);
    }
    int writes = 0;
    const auto files = MakeFileSystem(CopySettings{.write = Answering({kAll, 0}, writes)});

    RunCycles(*files, 2);
    EXPECT_EQ(writes, 0);
    EXPECT_EQ(registered, 1u);
    EXPECT_EQ(log.Matching("nada foi gravado"), 1) << "the log says nothing was written";

    clock.Advance(monitor::kRetentionMs);
    RunCycles(*files, 1);
    EXPECT_FALSE(temp.Exists("jobs/a.bat"));
    EXPECT_EQ(temp.Read("out/a.prn"), kLabel);
}

// A producer that writes every label to one fixed name, for another program to take: the same label twice before
// that program took the first is two labels. The second waits, nothing is overwritten, and it goes out once the
// first file was taken.
TEST_F(DeviceJobTest, ASecondIdenticalLabelForAFixedNameWaitsUntilTheFirstIsTaken) {
    temp.MakeFolder("out");
    DropJob(temp.PathOf("out/etiqueta.prn"), "a");
    DropJob(temp.PathOf("out/etiqueta.prn"), "b");
    const auto files = MakeFileSystem({});

    RunCycles(*files, 3);
    EXPECT_EQ(registered, 1u) << "the second label counted as sent";
    EXPECT_EQ(temp.Read("out/etiqueta.prn"), kLabel);
    EXPECT_EQ(log.Matching("sai quando ele for retirado"), 1) << "the wait is logged once";
    EXPECT_TRUE(temp.Exists("jobs/b.bat") && temp.Exists("jobs/b.txt"));

    ASSERT_TRUE(DeleteFileW(Wide(temp.PathOf("out/etiqueta.prn")).c_str()));
    RunCycles(*files, 1);
    EXPECT_EQ(registered, 2u);
    EXPECT_EQ(temp.Read("out/etiqueta.prn"), kLabel);
}

// A printer that took a whole label and then hangs in its close: that job is sent (never printed again), the next
// job for the same printer waits with one log line while the stuck copy holds it, the first job's files are purged
// meanwhile, and the next job goes out once the stuck call returned.
TEST_F(DeviceJobTest, APrinterStuckAfterAWholeLabelHoldsLaterJobsUntilItLetsGo) {
    DropJob("NUL", "a");
    DropJob("NUL", "b");
    auto gate = std::make_shared<Gate>();
    const auto files =
        MakeFileSystem(CopySettings{.close = HangingClose(gate), .noProgressLimitMs = 1000, .cancelGraceMs = 300});

    RunCycles(*files, 2);
    EXPECT_EQ(registered, 1u);
    EXPECT_EQ(log.Matching("conta como enviado"), 1);
    EXPECT_EQ(log.Matching("ainda está preso"), 1) << "the wait is logged once";

    clock.Advance(monitor::kRetentionMs);
    RunCycles(*files, 1);
    EXPECT_FALSE(temp.Exists("jobs/a.txt")) << "the stuck copy kept the purge from the data file";
    EXPECT_TRUE(temp.Exists("jobs/b.txt"));

    gate->Release();
    ASSERT_TRUE(e2e::WaitUntil(
        [&] {
            RunCycles(*files, 1);
            return log.Matching("Enviado: b.bat") == 1;
        },
        30s))
        << "the next job never went out";
    EXPECT_EQ(gate->waiting, 2);
}

}  // namespace

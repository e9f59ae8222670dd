// The copy of a label to its destination: a worker thread reads the label once and hands its bytes to the
// destination; the asking thread waits through the injected wait, cancels a copy that stops making progress, and
// gives up on one that will not let go.
#include "platform/win32/copy.h"

#include "monitor/bounds.h"
#include "monitor/disk_space.h"
#include "monitor/status_texts.h"
#include "monitor/windows_destinations.h"
#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::files::win32 {

namespace {

using monitor::CopyOutcome;
using monitor::CopyResult;
using monitor::FileErrorKind;
using monitor::FileFailure;
using monitor::status::DurationText;
using platform::win32::UniqueHandle;
using platform::win32::Widen;

// What one read of the label asks for.
constexpr std::size_t kReadChunk = std::size_t{1} << 20;
// The most one write hands a printer, a device or a pipe. Progress is seen between writes, and a serial printer at
// 9600 baud takes 4 KiB in about 4 s, well inside the no-progress bound; one large write would look like no progress.
constexpr DWORD kDevicePiece = 4u << 10;
constexpr DWORD kFilePiece = 1u << 20;
// A destination that takes nothing while saying it succeeded is asked again after this pause, not in a busy loop.
constexpr DWORD kRefusedWritePauseMs = 50;
constexpr std::uint64_t kSpaceCheckEvery = monitor::kSpaceCheckEveryBytes;
// The name of the temporary file a new file destination is written into, before the destination's own name.
constexpr wchar_t kSendingPrefix[] = L".etiquetas-envio-";
// The stream that names, on a new file, the job that made it (where the file system keeps named streams).
constexpr wchar_t kJobTagStream[] = L":etiquetas-trabalho";
// How many of the files this run made are remembered, newest first.
constexpr std::size_t kMadeFilesKept = 1024;

}  // namespace

// The files this run's copies made and the job each was made for. A file found at a destination that this run
// made for another job is another job's label, however alike the bytes: a producer that names every label
// C:\saida\etiqueta.prn sends the same label twice before the program that takes them took the first.
struct MadeFiles {
    enum class Verdict { Unknown, Ours, Another };

    void Add(std::wstring key, std::uint64_t volume, std::uint64_t index, std::string tag) {
        const std::lock_guard lock(mutex);
        std::erase_if(entries, [&](const Entry& entry) { return entry.key == key; });
        entries.push_back({std::move(key), volume, index, std::move(tag)});
        if (entries.size() > kMadeFilesKept) entries.pop_front();
    }

    // Whether the file now under `key` (by its identity) is one this run made for the job `tag`. A file under a
    // name where this run made another one came after ours, so it is not this job's either.
    Verdict Judge(const std::wstring& key, std::uint64_t volume, std::uint64_t index, const std::string& tag) {
        const std::lock_guard lock(mutex);
        for (const Entry& entry : entries) {
            if (entry.key != key) continue;
            return entry.volume == volume && entry.index == index && entry.tag == tag ? Verdict::Ours
                                                                                      : Verdict::Another;
        }
        return Verdict::Unknown;
    }

    struct Entry {
        std::wstring key;
        std::uint64_t volume = 0;
        std::uint64_t index = 0;
        std::string tag;
    };
    std::mutex mutex;
    std::deque<Entry> entries;
};

// What the two threads share. The worker owns a reference too, so a copy the asking thread gave up on (a network
// call that would not return) still finds everything it uses when it does return; the asking thread reads only
// the atomics until `done` is signalled.
struct CopyJob {
    std::shared_ptr<monitor::LabelSource> label;  // the worker's; let go of once the label was read to its end
    std::optional<std::uint64_t> plainSize;
    std::wstring destination;
    std::wstring key;
    bool printer = false;
    std::string jobTag;
    std::optional<std::int64_t> jobChanged;
    WriteFunction write;
    CloseFunction close;
    FreeSpaceQuery freeSpace;
    std::shared_ptr<MadeFiles> made;
    CopyEngine::LabelSink sink;  // set for a sink of its own instead of `destination`

    std::atomic<std::uint64_t> steps{0};  // grows with every call that moved data
    std::atomic<std::uint64_t> delivered{0};
    // Every byte of the label reached the destination: all that may still fail is its last call (a close, a
    // spooler's end of the job), after which the label is out whatever that call says.
    std::atomic<bool> handedOver{false};
    std::atomic<bool> cancelled{false};
    std::mutex openMutex;
    HANDLE open = nullptr;  // the destination while the worker writes it, for a cancel from the other thread

    CopyResult result;  // the worker's, read once `done` is signalled
    UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

namespace {

FileFailure Aborted() { return FailureFromCode(ERROR_OPERATION_ABORTED); }

FileFailure FileExists() {
    FileFailure failure = FailureFromCode(ERROR_FILE_EXISTS);
    failure.detail =
        "já existe um arquivo com esse nome; ele não é substituído, e o trabalho sai quando ele for retirado";
    return failure;
}

// How a copy that read the label ended: every byte it produced was taken (`whole`) or not, and what went wrong.
CopyResult Outcome(const CopyJob& job, std::optional<FileFailure> failure, bool whole) {
    const std::uint64_t delivered = job.delivered;
    if (whole && !failure) return CopyResult::Sent(delivered);
    if (whole) return {CopyOutcome::SentWithWarning, std::move(failure), delivered, delivered, {}};
    return CopyResult::Failed(failure.value_or(Aborted()), delivered, job.plainSize.value_or(0));
}

void Register(CopyJob& job, HANDLE file) {
    const std::lock_guard lock(job.openMutex);
    job.open = file;
}

// Keeps a new file from filling the disk it is written on: a job's data file can be a sparse file of any size that
// costs its writer nothing, and the label made from it would cost the user's disk its full size.
class DiskGuard {
public:
    DiskGuard(const FreeSpaceQuery& query, std::wstring folder) : query_(query), folder_(std::move(folder)) {}

    // Fails when writing `upcoming` more bytes would leave less than the floor free.
    std::optional<FileFailure> Check(std::uint64_t upcoming) const {
        ULARGE_INTEGER available{};
        ULARGE_INTEGER total{};
        // A file system that cannot tell (some network shares) is not judged.
        if (!query_(folder_, &available, &total)) return std::nullopt;
        const std::uint64_t floor = monitor::KeepFreeFloor(total.QuadPart);
        const std::uint64_t left = available.QuadPart;
        if (left >= floor && left - floor >= upcoming) return std::nullopt;
        constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
        return monitor::RefusedFailure(monitor::Refusal::DiskSpace,
                                       "gravar mais " + std::to_string((upcoming + kMiB - 1) / kMiB) +
                                           " MiB da etiqueta deixaria menos de " + std::to_string(floor / kMiB) +
                                           " MiB livres no disco do destino (livres: " + std::to_string(left / kMiB) +
                                           " MiB); nada foi gravado",
                                       ERROR_DISK_FULL);
    }

private:
    const FreeSpaceQuery& query_;
    std::wstring folder_;
};

// How the one read loop ended.
struct Pumped {
    std::optional<FileFailure> failure;
    bool whole = false;  // the label ended, unchanged, and the destination took every byte of it
};

// The one read loop every destination shares (a port, a shared printer, a device, a pipe, a new file): the label
// is read in chunks, front to back, and each chunk is handed to `file` at most `piece` bytes per write. What goes
// out is exactly what the label produced; a label whose data file changed while it was read fails at its end.
Pumped Pump(CopyJob& job, HANDLE file, DWORD piece, const DiskGuard* guard) {
    std::vector<char> buffer(kReadChunk);
    std::uint64_t produced = 0;
    std::uint64_t nextSpaceCheck = kSpaceCheckEvery;
    // Reads on after the destination failed having taken every byte so far: if the label ends there, the
    // destination holds it whole and only its complaint remains.
    const auto endsHere = [&]() {
        try {
            return job.label->Read(buffer.data(), buffer.size()) == 0;
        } catch (const monitor::FileError&) {
            return false;
        }
    };
    for (;;) {
        if (job.cancelled) return {Aborted(), false};
        std::size_t got = 0;
        try {
            got = job.label->Read(buffer.data(), buffer.size());
        } catch (const monitor::FileError& error) {
            return {error.Failure(), false};
        }
        if (got == 0) break;
        produced += got;
        ++job.steps;
        std::size_t sent = 0;
        while (sent < got) {
            if (job.cancelled) return {Aborted(), false};
            const auto ask = static_cast<DWORD>(std::min<std::size_t>(got - sent, piece));
            DWORD written = 0;
            const BOOL ok = job.write(file, buffer.data() + sent, ask, &written);
            const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            const DWORD taken = std::min(written, ask);
            sent += taken;
            job.delivered += taken;
            if (!ok) {
                const bool whole = sent == got && endsHere();
                return {FailureFromCode(error), whole};
            }
            if (taken == 0) {
                Sleep(kRefusedWritePauseMs);
                continue;
            }
            ++job.steps;
        }
        if (guard != nullptr && job.delivered >= nextSpaceCheck) {
            nextSpaceCheck = job.delivered + kSpaceCheckEvery;
            if (auto failure = guard->Check(kSpaceCheckEvery)) return {std::move(failure), false};
        }
    }
    if (job.delivered != produced) {
        FileFailure failure = FailureFromCode(ERROR_WRITE_FAULT);
        failure.detail = "foram entregues " + std::to_string(job.delivered) + " de " + std::to_string(produced) +
                         " bytes da etiqueta";
        return {std::move(failure), false};
    }
    return {std::nullopt, true};
}

// A printer, a device or a pipe: the bytes go straight to it. Closing is the last step a spooler or a port may
// fail at, or hang in, after it took every byte.
CopyResult SendDirect(CopyJob& job, UniqueHandle file) {
    Register(job, file.Get());
    Pumped pumped = Pump(job, file.Get(), kDevicePiece, nullptr);
    Register(job, nullptr);
    // The data file is no longer needed: a copy stuck in the close below must not keep the purge from it.
    job.label.reset();
    if (pumped.whole) job.handedOver = true;
    if (!job.close(file.Release()) && !pumped.failure) pumped.failure = FailureFromCode(GetLastError());
    return Outcome(job, std::move(pumped.failure), pumped.whole);
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

std::uint64_t IndexOf(const BY_HANDLE_FILE_INFORMATION& info) {
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Removes the temporary file through the handle that created it, never by its name, which someone who can write
// that folder might by now have given to another file; and only while the handle still shows the file it made.
void Discard(HANDLE file, const BY_HANDLE_FILE_INFORMATION& created) {
    BY_HANDLE_FILE_INFORMATION now{};
    if (!GetFileInformationByHandle(file, &now) || !SameFile(now, created)) return;
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// FAT and exFAT (a USB stick), and Wine's file systems, keep no named streams: a name with a stream part would
// make a file of its own there.
bool KeepsNamedStreams(HANDLE file) {
    DWORD flags = 0;
    return GetVolumeInformationByHandleW(file, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
           (flags & FILE_NAMED_STREAMS) != 0;
}

// Names the job on a new file, so that a later try of the same job, after a crash, can tell its own delivery from
// an identical label another job left. The tag goes with the file when it is renamed.
void TagWithJob(const CopyJob& job, HANDLE file, const std::wstring& path) {
    if (job.jobTag.empty() || !KeepsNamedStreams(file)) return;
    const UniqueHandle stream(CreateFileW((path + kJobTagStream).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    // A file left without its tag is never taken for this job's delivery: the safe side of a failure here.
    if (stream.Valid())
        WriteFile(stream.Get(), job.jobTag.data(), static_cast<DWORD>(job.jobTag.size()), &written, nullptr);
}

// Whether the file open at `existing` (the destination's name) shows that this job put it there, in a try cut off
// before the job was recorded: this run made it for this job; or its tag names this job; or, where the file system
// keeps no tags, it was made no earlier than the batch file last changed, and not by this run for another job.
bool MadeByThisJob(const CopyJob& job, HANDLE existing) {
    if (job.jobTag.empty()) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(existing, &info)) return false;
    switch (job.made->Judge(job.key, info.dwVolumeSerialNumber, IndexOf(info), job.jobTag)) {
        case MadeFiles::Verdict::Ours: return true;
        case MadeFiles::Verdict::Another: return false;
        case MadeFiles::Verdict::Unknown: break;
    }
    if (KeepsNamedStreams(existing)) {
        const UniqueHandle stream(CreateFileW((job.destination + kJobTagStream).c_str(), GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        std::string tag(job.jobTag.size() + 1, '\0');
        DWORD read = 0;
        if (!stream.Valid() || !ReadFile(stream.Get(), tag.data(), static_cast<DWORD>(tag.size()), &read, nullptr)) {
            return false;
        }
        tag.resize(read);
        return tag == job.jobTag;
    }
    // The creation time is the file's own, kept through the rename that gave it its name. No program sets it back
    // under Wine; on Windows one could, but a file system without streams leaves nothing better.
    FILE_BASIC_INFO basic{};
    return job.jobChanged && GetFileInformationByHandleEx(existing, FileBasicInfo, &basic, sizeof basic) &&
           basic.CreationTime.QuadPart >= *job.jobChanged;
}

// A file already at the destination is never written. Only this job's own earlier delivery, byte for byte, counts
// as sent; anything else is the "file exists" failure, and the job goes out once the file is taken away.
CopyResult ExistingDestination(CopyJob& job) {
    // A link at the destination is never a file a copy made.
    const UniqueHandle file(CreateFileW(job.destination.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    FILE_ATTRIBUTE_TAG_INFO attributes{};
    LARGE_INTEGER size{};
    if (!file.Valid() || GetFileType(file.Get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &attributes, sizeof attributes) ||
        (attributes.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
        !GetFileSizeEx(file.Get(), &size) || !MadeByThisJob(job, file.Get())) {
        return CopyResult::Failed(FileExists());
    }
    if (job.plainSize && *job.plainSize != static_cast<std::uint64_t>(size.QuadPart)) {
        return CopyResult::Failed(FileExists());
    }
    std::vector<char> ours(kReadChunk);
    std::vector<char> theirs(ours.size());
    std::uint64_t produced = 0;
    for (;;) {
        if (job.cancelled) return CopyResult::Failed(Aborted());
        std::size_t got = 0;
        try {
            got = job.label->Read(ours.data(), ours.size());
        } catch (const monitor::FileError& error) {
            return CopyResult::Failed(error.Failure());
        }
        // One byte more than the label: a longer file is not the label.
        const auto want = static_cast<DWORD>(got == 0 ? 1 : got);
        DWORD read = 0;
        if (!ReadFile(file.Get(), theirs.data(), want, &read, nullptr)) return CopyResult::Failed(FileExists());
        if (got == 0) {
            if (read != 0) return CopyResult::Failed(FileExists());
            break;
        }
        if (read != got || !std::equal(ours.begin(), ours.begin() + static_cast<std::ptrdiff_t>(got), theirs.begin())) {
            return CopyResult::Failed(FileExists());
        }
        produced += got;
        ++job.steps;
    }
    return {CopyOutcome::AlreadyThere, std::nullopt, produced, produced, {}};
}

// The hidden file a new file destination is written into: created anew under a name nobody else may hold, and
// checked on its handle to be the plain file with one name that was asked for.
UniqueHandle CreateSendingFile(const std::wstring& temporary, BY_HANDLE_FILE_INFORMATION& created, DWORD& error) {
    // Removed rather than opened: a link or a second name put there by someone else would lead the writes to
    // another file, while a removal only takes that name. CREATE_NEW then fails on anything that took the name
    // again meanwhile, and FILE_FLAG_OPEN_REPARSE_POINT keeps a link from being followed even so.
    if (!DeleteFileW(temporary.c_str()) && GetLastError() != ERROR_FILE_NOT_FOUND) {
        error = GetLastError();
        return UniqueHandle();
    }
    UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.Valid()) {
        error = GetLastError();
        return file;
    }
    FILE_ATTRIBUTE_TAG_INFO attributes{};
    FILE_STANDARD_INFO standard{};
    if (!GetFileInformationByHandle(file.Get(), &created) ||
        !GetFileInformationByHandleEx(file.Get(), FileAttributeTagInfo, &attributes, sizeof attributes) ||
        !GetFileInformationByHandleEx(file.Get(), FileStandardInfo, &standard, sizeof standard)) {
        error = GetLastError();
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition);
        return UniqueHandle();
    }
    if (GetFileType(file.Get()) != FILE_TYPE_DISK || standard.NumberOfLinks != 1 || standard.Directory ||
        (attributes.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        error = ERROR_FILE_EXISTS;
        return UniqueHandle();
    }
    return file;
}

// A new file: written whole into a hidden file beside it, then given the destination's name without replacing
// anything. A crash leaves at most that hidden file, which the next try removes first; nobody reading the folder
// ever sees half a label under the destination's name.
CopyResult SendNewFile(CopyJob& job) {
    const std::size_t cut = job.destination.find_last_of(L"\\/");
    const std::wstring folder = cut == std::wstring::npos ? std::wstring() : job.destination.substr(0, cut + 1);
    const std::wstring name = cut == std::wstring::npos ? job.destination : job.destination.substr(cut + 1);
    const std::wstring temporary = folder + kSendingPrefix + name;

    const DiskGuard guard(job.freeSpace, folder);
    if (auto failure = guard.Check(job.label->DataSize())) return CopyResult::Failed(std::move(*failure));

    BY_HANDLE_FILE_INFORMATION created{};
    DWORD error = ERROR_SUCCESS;
    UniqueHandle file = CreateSendingFile(temporary, created, error);
    if (!file.Valid()) return CopyResult::Failed(FailureFromCode(error));
    TagWithJob(job, file.Get(), temporary);

    Register(job, file.Get());
    Pumped pumped = Pump(job, file.Get(), kFilePiece, &guard);
    Register(job, nullptr);
    job.label.reset();
    // A file that reported an error is not trusted to hold the label, whatever it took.
    const auto fail = [&](FileFailure failure) {
        Discard(file.Get(), created);
        return CopyResult::Failed(std::move(failure), 0, job.plainSize.value_or(0));
    };
    if (pumped.failure) return fail(std::move(*pumped.failure));
    // The label itself is no hidden file.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof basic)) {
        return fail(FailureFromCode(GetLastError()));
    }
    // Without MOVEFILE_REPLACE_EXISTING: a file that appeared under the destination's name meanwhile stays as it
    // is. The handle allows this rename (FILE_SHARE_DELETE) and still holds the file afterwards.
    if (!MoveFileExW(temporary.c_str(), job.destination.c_str(), 0)) {
        const DWORD moveError = GetLastError();
        return fail(moveError == ERROR_ALREADY_EXISTS || moveError == ERROR_FILE_EXISTS ? FileExists()
                                                                                        : FailureFromCode(moveError));
    }
    job.made->Add(job.key, created.dwVolumeSerialNumber, IndexOf(created), job.jobTag);
    job.handedOver = true;
    // The label is in place and whole: a close that complains after that changes nothing the destination holds.
    std::optional<FileFailure> late;
    if (!job.close(file.Release())) late = FailureFromCode(GetLastError());
    return Outcome(job, std::move(late), true);
}

// A sink of its own reads the label itself; what its destination takes is progress.
CopyResult RunSink(CopyJob& job) {
    const std::function<bool(std::uint64_t)> progress = [&job](std::uint64_t taken) {
        if (taken > 0) {
            job.delivered += taken;
            ++job.steps;
        }
        return !job.cancelled;
    };
    const std::function<void()> handedOver = [&job] { job.handedOver = true; };
    return job.sink(*job.label, progress, handedOver);
}

CopyResult Run(CopyJob& job) {
    if (job.sink) return RunSink(job);
    // Anything but a printer is first opened as it is: a device or a pipe is written through that handle, a file
    // on a disk is an existing file, and only a name that is not there yet becomes a new file.
    UniqueHandle file(
        CreateFileW(job.destination.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const DWORD error = file.Valid() ? ERROR_SUCCESS : GetLastError();
    if (job.printer) {
        if (!file.Valid()) return CopyResult::Failed(FailureFromCode(error), 0, job.plainSize.value_or(0));
        return SendDirect(job, std::move(file));
    }
    if (file.Valid()) {
        if (GetFileType(file.Get()) != FILE_TYPE_DISK) return SendDirect(job, std::move(file));
        file.Reset();
        return ExistingDestination(job);
    }
    if (error == ERROR_FILE_NOT_FOUND) return SendNewFile(job);
    // A file that cannot be opened for writing (read-only, or open elsewhere) is still an existing file.
    const DWORD attributes = GetFileAttributesW(job.destination.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return ExistingDestination(job);
    }
    return CopyResult::Failed(FailureFromCode(error));
}

// A thread's start on 32-bit Windows gets a stack aligned to 4 bytes only; the 32-bit build compiles every function
// of ours to expect that (CMakeLists.txt).
DWORD WINAPI Work(LPVOID parameter) {
    // What a stack overflow leaves for the program's fault report, which runs on the faulting thread's stack.
    ULONG reserve = 64 * 1024;
    SetThreadStackGuarantee(&reserve);
    const std::unique_ptr<std::shared_ptr<CopyJob>> owned(static_cast<std::shared_ptr<CopyJob>*>(parameter));
    CopyJob& job = **owned;
    // Nothing may leave a thread's start function: an exception there ends the process.
    try {
        job.result = Run(job);
    } catch (const std::exception& error) {
        FileFailure failure = FailureFromCode(ERROR_NOT_ENOUGH_MEMORY);
        failure.detail = error.what();
        job.result = CopyResult::Failed(std::move(failure), job.delivered);
    } catch (...) {
        job.result = CopyResult::Failed(FailureFromCode(ERROR_INTERNAL_ERROR), job.delivered);
    }
    // Let go of the data file before saying so: the asking thread may delete the job's files right after.
    job.label.reset();
    SetEvent(job.done.Get());
    return 0;
}

// Ends whatever the worker is blocked in: a call on its destination (any thread may cancel the handle's I/O) or a
// call that has no handle yet, such as opening a printer share whose server stopped answering.
void Interrupt(CopyJob& job, HANDLE thread) {
    job.cancelled = true;
    CancelSynchronousIo(thread);
    const std::lock_guard lock(job.openMutex);
    if (job.open != nullptr) CancelIoEx(job.open, nullptr);
}

FileFailure NoProgress(DWORD limitMs) {
    FileFailure failure = FailureFromCode(ERROR_TIMEOUT);
    failure.kind = FileErrorKind::TimedOut;
    failure.detail = "o destino não recebeu nada por " + DurationText(limitMs) + "; cópia cancelada";
    return failure;
}

FileFailure NeverClosed(DWORD limitMs) {
    FileFailure failure = FailureFromCode(ERROR_TIMEOUT);
    failure.kind = FileErrorKind::TimedOut;
    failure.detail = "o destino recebeu todos os bytes, mas não terminou de fechar em " + DurationText(limitMs) +
                     "; a cópia foi abandonada, e o destino fica ocupado até ela terminar";
    return failure;
}

FileFailure LateDelivery() {
    FileFailure failure;
    failure.kind = FileErrorKind::Other;
    failure.detail =
        "a tentativa anterior deste trabalho, abandonada por falta de resposta, terminou depois e "
        "entregou a etiqueta inteira; ela não é enviada de novo";
    return failure;
}

FileFailure StillHeld() {
    FileFailure failure = FailureFromCode(ERROR_BUSY);
    failure.kind = FileErrorKind::InUse;
    failure.detail = "o destino ainda está preso a uma cópia anterior, cancelada, que não terminou";
    return failure;
}

// Destinations are told apart as Windows resolves them: the full path (a port's name becomes \\.\LPT1 with or
// without its ':'), letter case ignored.
std::wstring DestinationKeyOf(const std::wstring& destination) {
    std::wstring key = destination;
    const DWORD size = GetFullPathNameW(destination.c_str(), 0, nullptr, nullptr);
    if (size > 0) {
        std::wstring full(size, L'\0');
        const DWORD length = GetFullPathNameW(destination.c_str(), size, full.data(), nullptr);
        if (length > 0 && length < size) key = full.substr(0, length);
    }
    if (!key.empty()) {
        std::wstring upper(key.size(), L'\0');
        const int length =
            LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, key.data(), static_cast<int>(key.size()),
                          upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0);
        if (length == static_cast<int>(upper.size())) key = std::move(upper);
    }
    if (key.size() > 4 && key.starts_with(L"\\\\.\\") && key.back() == L':') key.pop_back();
    return key;
}

}  // namespace

CopyEngine::CopyEngine(CopySettings settings) : settings_(std::move(settings)), made_(std::make_shared<MadeFiles>()) {}

CopyEngine::~CopyEngine() = default;

CopyResult CopyEngine::Copy(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                            const monitor::CopyOptions& options) {
    const monitor::WindowsDestination kind = monitor::ClassifyWindowsDestination(to);
    if (options.printingOnly && kind == monitor::WindowsDestination::Other) {
        return CopyResult::Failed(monitor::RefusedFailure(
            monitor::Refusal::SharedFolder,
            "a pasta de trabalhos é compartilhada com outras contas, então só se envia a impressoras (LPT1 a LPT9, "
            "COM1 "
            "a COM9, PRN, NUL ou \\\\servidor\\impressora); destino recusado, nada foi criado"));
    }

    auto job = std::make_shared<CopyJob>();
    job->destination = Widen(to);
    job->key = DestinationKeyOf(job->destination);
    if (auto earlier = AfterGivenUp(job->key, options.jobTag)) return *earlier;

    job->label = label;
    job->plainSize = label->PlainSize();
    job->printer = kind != monitor::WindowsDestination::Other;
    job->jobTag = options.jobTag;
    job->jobChanged = options.jobChanged;
    job->write = settings_.write;
    job->close = settings_.close;
    job->freeSpace = settings_.freeSpace;
    job->made = made_;
    return Launch(job, options);
}

CopyResult CopyEngine::CopyToSink(const std::shared_ptr<monitor::LabelSource>& label, const std::wstring& key,
                                  LabelSink sink, const monitor::CopyOptions& options) {
    if (auto earlier = AfterGivenUp(key, options.jobTag)) return *earlier;
    auto job = std::make_shared<CopyJob>();
    job->key = key;
    job->jobTag = options.jobTag;
    job->label = label;
    job->plainSize = label->PlainSize();
    job->sink = std::move(sink);
    return Launch(job, options);
}

// A copy given up on may still be writing its part of a label to its destination; a second copy beside it would
// print that part next to a whole label, so the destination is busy until the first has ended. One that ended having
// handed its whole label over (a spooler that accepted the document late, a close that came back) delivered it: the
// same job asking again is told so, never sent twice. Until its job asks, that one is kept, a few at most; every
// other that ended is forgotten.
std::optional<CopyResult> CopyEngine::AfterGivenUp(const std::wstring& key, const std::string& jobTag) {
    constexpr std::size_t kKeptDeliveries = 16;
    std::optional<CopyResult> answer;
    std::size_t kept = 0;
    for (auto it = givenUp_.rbegin(); it != givenUp_.rend(); ++it) {
        const bool ended = WaitForSingleObject(it->job->done.Get(), 0) == WAIT_OBJECT_0;
        if (!ended) {
            if (it->key == key && !answer) answer = CopyResult::Busy(StillHeld());
            continue;
        }
        const bool delivered = it->job->handedOver;
        if (delivered && it->key == key && !jobTag.empty() && it->job->jobTag == jobTag && !answer) {
            const std::uint64_t bytes = it->job->delivered;
            answer = CopyResult{CopyOutcome::SentWithWarning, LateDelivery(), bytes, bytes, {}};
            it->job.reset();
        } else if (!delivered || ++kept > kKeptDeliveries) {
            it->job.reset();
        }
    }
    std::erase_if(givenUp_, [](const GivenUp& given) { return !given.job; });
    return answer;
}

CopyResult CopyEngine::Launch(const std::shared_ptr<CopyJob>& job, const monitor::CopyOptions& options) {
    if (!job->done.Valid()) return CopyResult::Failed(FailureFromCode(GetLastError()));
    auto* parameter = new std::shared_ptr<CopyJob>(job);
    const UniqueHandle thread(CreateThread(nullptr, 0, &Work, parameter, 0, nullptr));
    if (!thread.Valid()) {
        const DWORD error = GetLastError();
        delete parameter;
        return CopyResult::Failed(FailureFromCode(error));
    }

    const HANDLE done = job->done.Get();
    const DWORD grace = settings_.cancelGraceMs;
    // Waits for the worker to let go after a cancel; the session's end calls it from inside the wait below.
    const auto cancelAndWait = [&job, &thread, done, grace](const CopyWait* serving) {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            Interrupt(*job, thread.Get());
            const DWORD slice = std::clamp<DWORD>(grace / 10, 1, 100);
            const bool finished =
                serving != nullptr ? (*serving)(done, slice, [] {}) : WaitForSingleObject(done, slice) == WAIT_OBJECT_0;
            if (finished) return true;
            if (GetTickCount64() - start >= grace) return false;
        }
    };
    const std::function<void()> cancelForSessionEnd = [&] { cancelAndWait(nullptr); };

    const DWORD limit = std::max<DWORD>(settings_.noProgressLimitMs, 1);
    const DWORD slice = std::clamp<DWORD>(limit / 4, 1, 500);
    std::uint64_t steps = job->steps;
    ULONGLONG since = GetTickCount64();
    bool stalled = false;
    bool finished = false;
    while (!(finished = settings_.wait(done, slice, cancelForSessionEnd))) {
        // A copy in progress, and a wait that turns, are both signs of life for whoever watches the monitor.
        if (options.progress) options.progress();
        const ULONGLONG now = GetTickCount64();
        if (const std::uint64_t seen = job->steps; seen != steps) {
            steps = seen;
            since = now;
        } else if (now - since >= limit) {
            stalled = true;
            break;
        }
    }
    if (stalled) finished = cancelAndWait(&settings_.wait);

    if (finished) {
        CopyResult result = job->result;
        if (stalled && !result.Delivered()) result.failure = NoProgress(limit);
        return result;
    }
    // The worker is stuck in a call nothing could end; it cleans up after itself when that call returns, and until
    // then its destination is busy.
    givenUp_.push_back({job->key, job});
    const std::uint64_t delivered = job->delivered;
    if (job->handedOver) return {CopyOutcome::SentWithWarning, NeverClosed(limit), delivered, delivered, {}};
    return CopyResult::Failed(NoProgress(limit), delivered, job->plainSize.value_or(0));
}

}  // namespace platform::files::win32

// The copy of a label to its destination: a worker thread does the I/O, the asking thread waits through the injected
// wait and cancels a copy that stops making progress.
#include "platform/win32/copy.h"

#include "platform/win32/text.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace platform::files::win32 {

namespace {

using platform::win32::UniqueHandle;

constexpr DWORD kChunk = 1u << 20;
// The most one write hands a printer, a device or a pipe. Progress is seen between writes, and a serial printer at
// 9600 baud takes 4 KiB in about 4 s, well inside the no-progress bound; one large write would look like no progress.
constexpr DWORD kDevicePiece = 4u << 10;
// How long a cancelled copy may take to let go of its destination before the asking thread stops waiting for it.
constexpr DWORD kCancelGraceMs = 5000;
// A destination that takes nothing while saying it succeeded is asked again after this pause, not in a busy loop.
constexpr DWORD kRefusedWritePauseMs = 50;
// The name of the temporary file a new file destination is written into, before the destination's own name.
constexpr wchar_t kSendingPrefix[] = L".etiquetas-envio-";

// What the two threads share. The worker owns a reference too, so a copy the asking thread gave up on (a network
// call that would not return) still finds everything it uses when it does return.
struct CopyJob {
    UniqueHandle source;
    std::uint64_t size = 0;
    std::wstring destination;
    bool printer = false;
    WriteFunction write;
    LabelSink sink;  // set for a sink of its own instead of `destination`

    std::atomic<std::uint64_t> steps{0};  // grows with every call that moved data
    std::atomic<bool> cancelled{false};
    std::mutex openMutex;
    HANDLE open = nullptr;  // the destination while the worker writes it, for a cancel from the other thread

    monitor::CopyResult result;  // the worker's, read once `done` is signalled
    UniqueHandle done{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

void Fail(CopyJob& job, DWORD code) {
    if (!job.result.failure) job.result.failure = FailureFromCode(code);
}

// Reads up to `size` bytes of the source at `offset`; false with the error captured in the result.
bool ReadSource(CopyJob& job, std::uint64_t offset, char* buffer, DWORD size, DWORD& got) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    got = 0;
    if (!ReadFile(job.source.Get(), buffer, size, &got, &at)) {
        Fail(job, GetLastError());
        return false;
    }
    // The source is held deny-write: a short read means it was cut behind our back (a network file).
    if (got == 0) {
        Fail(job, ERROR_HANDLE_EOF);
        return false;
    }
    return true;
}

void Register(CopyJob& job, HANDLE file) {
    const std::lock_guard lock(job.openMutex);
    job.open = file;
}

// Sends the whole source through `file`; `delivered` counts what the destination took. False on the first failure.
bool SendAll(CopyJob& job, HANDLE file, DWORD piece, std::uint64_t& delivered) {
    std::vector<char> buffer(
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(job.size, 1))));
    std::uint64_t offset = 0;
    while (offset < job.size) {
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min<std::uint64_t>(buffer.size(), job.size - offset));
        if (!ReadSource(job, offset, buffer.data(), want, got)) return false;
        DWORD sent = 0;
        while (sent < got) {
            if (job.cancelled) {
                Fail(job, ERROR_OPERATION_ABORTED);
                return false;
            }
            DWORD written = 0;
            const BOOL ok = job.write(file, buffer.data() + sent, std::min(got - sent, piece), &written);
            const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
            const DWORD taken = std::min(written, got - sent);
            sent += taken;
            delivered += taken;
            if (!ok) {
                Fail(job, error);
                return false;
            }
            if (written == 0) {
                Sleep(kRefusedWritePauseMs);
                continue;
            }
            ++job.steps;
        }
        offset += got;
    }
    return true;
}

// A printer, a device or a pipe: the bytes go straight to it. Closing is the last step a spooler or a port may
// fail at, after it took every byte.
void SendDirect(CopyJob& job, UniqueHandle file) {
    Register(job, file.Get());
    SendAll(job, file.Get(), kDevicePiece, job.result.bytesDelivered);
    Register(job, nullptr);
    if (!CloseHandle(file.Release())) Fail(job, GetLastError());
}

bool SameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

// Removes the temporary file through the handle that created it, never by its name, which someone who can write
// that folder might by now have given to another file; and only while the handle still shows the file it made.
void Discard(HANDLE file, const BY_HANDLE_FILE_INFORMATION& created) {
    BY_HANDLE_FILE_INFORMATION now{};
    if (!GetFileInformationByHandle(file, &now) || !SameFile(now, created)) return;
    FILE_DISPOSITION_INFO disposition{TRUE};
    SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// A new file: written whole into a hidden file beside it, then given the destination's name without replacing
// anything. A crash leaves at most that hidden file, which the next try removes first; nobody reading the folder
// ever sees half a label under the destination's name.
void SendNewFile(CopyJob& job) {
    const std::size_t cut = job.destination.find_last_of(L"\\/");
    const std::wstring folder = cut == std::wstring::npos ? std::wstring() : job.destination.substr(0, cut + 1);
    const std::wstring name = cut == std::wstring::npos ? job.destination : job.destination.substr(cut + 1);
    const std::wstring temporary = folder + kSendingPrefix + name;
    // Removed rather than truncated in place: a link put there by someone else would lead the truncation to
    // another file, while a removal only takes the link.
    if (!DeleteFileW(temporary.c_str())) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND) return Fail(job, error);
    }
    UniqueHandle file(CreateFileW(temporary.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_HIDDEN, nullptr));
    if (!file.Valid()) return Fail(job, GetLastError());
    BY_HANDLE_FILE_INFORMATION created{};
    if (!GetFileInformationByHandle(file.Get(), &created)) {
        Fail(job, GetLastError());
        FILE_DISPOSITION_INFO disposition{TRUE};
        SetFileInformationByHandle(file.Get(), FileDispositionInfo, &disposition, sizeof disposition);
        return;
    }
    std::uint64_t written = 0;
    Register(job, file.Get());
    const bool sent = SendAll(job, file.Get(), kChunk, written);
    Register(job, nullptr);
    if (!sent) return Discard(file.Get(), created);
    // The label itself is no hidden file.
    FILE_BASIC_INFO basic{};
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file.Get(), FileBasicInfo, &basic, sizeof basic)) {
        Fail(job, GetLastError());
        return Discard(file.Get(), created);
    }
    // Without MOVEFILE_REPLACE_EXISTING: a file that appeared under the destination's name meanwhile stays as it
    // is. The handle allows this rename (FILE_SHARE_DELETE) and still holds the file afterwards.
    if (!MoveFileExW(temporary.c_str(), job.destination.c_str(), 0)) {
        Fail(job, GetLastError() == ERROR_ALREADY_EXISTS ? ERROR_FILE_EXISTS : GetLastError());
        return Discard(file.Get(), created);
    }
    job.result.bytesDelivered = job.size;
}

// A file already at the destination is never written. When it holds exactly the label, a copy before a crash put
// it there and the job was never recorded: it counts as sent.
void CheckExisting(CopyJob& job) {
    UniqueHandle file(CreateFileW(job.destination.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    LARGE_INTEGER size{};
    if (!file.Valid() || GetFileType(file.Get()) != FILE_TYPE_DISK || !GetFileSizeEx(file.Get(), &size) ||
        static_cast<std::uint64_t>(size.QuadPart) != job.size) {
        return Fail(job, ERROR_FILE_EXISTS);
    }
    std::vector<char> ours(
        static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, std::max<std::uint64_t>(job.size, 1))));
    std::vector<char> theirs(ours.size());
    for (std::uint64_t offset = 0; offset < job.size;) {
        if (job.cancelled) return Fail(job, ERROR_OPERATION_ABORTED);
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min<std::uint64_t>(ours.size(), job.size - offset));
        if (!ReadSource(job, offset, ours.data(), want, got)) return;
        DWORD read = 0;
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        if (!ReadFile(file.Get(), theirs.data(), got, &read, &at) || read != got ||
            !std::equal(ours.begin(), ours.begin() + got, theirs.begin())) {
            return Fail(job, ERROR_FILE_EXISTS);
        }
        ++job.steps;
        offset += got;
    }
    job.result.alreadyThere = true;
    job.result.bytesDelivered = job.size;
}

// ---- A sink of its own (CopyToSink): the only part of the worker that knows of it, apart from Run's first line. ----

// The label as the sink reads it: the source at explicit offsets, exactly `size` bytes.
class SourceStream final : public monitor::ReadStream {
public:
    SourceStream(HANDLE source, std::uint64_t size) : source_(source), size_(size) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        if (offset_ >= size_) return 0;
        const auto want = static_cast<DWORD>(std::min<std::uint64_t>({size, size_ - offset_, kChunk}));
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset_);
        at.OffsetHigh = static_cast<DWORD>(offset_ >> 32);
        DWORD got = 0;
        if (!ReadFile(source_, buffer, want, &got, &at))
            throw monitor::FileError("ler", "", FailureFromCode(GetLastError()));
        // The source is held deny-write: a short read means it was cut behind our back (a network file).
        if (got == 0) throw monitor::FileError("ler", "", FailureFromCode(ERROR_HANDLE_EOF));
        offset_ += got;
        return got;
    }

private:
    HANDLE source_;
    std::uint64_t size_;
    std::uint64_t offset_ = 0;
};

void RunSink(CopyJob& job) {
    SourceStream label(job.source.Get(), job.size);
    const std::function<bool(std::uint64_t)> progress = [&job](std::uint64_t taken) {
        if (taken > 0) ++job.steps;
        return !job.cancelled;
    };
    // Nothing may leave the worker thread unhandled.
    try {
        job.result = job.sink(label, progress);
    } catch (const std::exception& error) {
        job.result.failure = FailureFromCode(ERROR_GEN_FAILURE);
        job.result.failure->detail = error.what();
    } catch (...) {
        job.result.failure = FailureFromCode(ERROR_GEN_FAILURE);
    }
}

// ---- End of the sink's part. ----

void Run(CopyJob& job) {
    if (job.sink) return RunSink(job);
    // Anything but a printer is first opened as it is: a device or a pipe is written through that handle, a file
    // on a disk is an existing file, and only a name that is not there yet becomes a new file.
    UniqueHandle file(
        CreateFileW(job.destination.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (job.printer) {
        if (!file.Valid()) return Fail(job, GetLastError());
        return SendDirect(job, std::move(file));
    }
    if (file.Valid()) {
        if (GetFileType(file.Get()) != FILE_TYPE_DISK) return SendDirect(job, std::move(file));
        file.Reset();
        return CheckExisting(job);
    }
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return SendNewFile(job);
    // A file that cannot be opened for writing (read-only, or open elsewhere) is still an existing file.
    const DWORD attributes = GetFileAttributesW(job.destination.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return CheckExisting(job);
    Fail(job, error);
}

DWORD WINAPI Work(LPVOID parameter) {
    const std::unique_ptr<std::shared_ptr<CopyJob>> owned(static_cast<std::shared_ptr<CopyJob>*>(parameter));
    CopyJob& job = **owned;
    Run(job);
    // Let go of the source before saying so: the asking thread may delete the job's files right after.
    job.source.Reset();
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

monitor::FileFailure NoProgress(DWORD limitMs) {
    monitor::FileFailure failure = FailureFromCode(ERROR_TIMEOUT);
    failure.kind = monitor::FileErrorKind::TimedOut;
    const std::string seconds = limitMs % 1000 == 0
                                    ? std::to_string(limitMs / 1000)
                                    : std::to_string(limitMs / 1000) + "," + std::to_string(limitMs % 1000 / 100);
    failure.detail = "o destino não recebeu nada por " + seconds + " s; cópia cancelada";
    return failure;
}

}  // namespace

namespace {

// Starts the worker on `job` and waits for it through the settings' wait, cancelling it once it made no progress for
// the bound.
monitor::CopyResult Launch(const std::shared_ptr<CopyJob>& job, std::uint64_t size, const CopySettings& settings) {
    if (!job->done.Valid()) {
        monitor::CopyResult result;
        result.bytesTotal = size;
        result.failure = FailureFromCode(GetLastError());
        return result;
    }
    auto* parameter = new std::shared_ptr<CopyJob>(job);
    UniqueHandle thread(CreateThread(nullptr, 0, &Work, parameter, 0, nullptr));
    if (!thread.Valid()) {
        const DWORD error = GetLastError();
        delete parameter;
        monitor::CopyResult result;
        result.bytesTotal = size;
        result.failure = FailureFromCode(error);
        return result;
    }

    const HANDLE done = job->done.Get();
    // Waits for the worker to let go after a cancel; the session's end calls it from inside the wait below.
    const auto cancelAndWait = [&job, &thread, done](const CopyWait* serving) {
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            Interrupt(*job, thread.Get());
            const bool finished =
                serving != nullptr ? (*serving)(done, 100, [] {}) : WaitForSingleObject(done, 100) == WAIT_OBJECT_0;
            if (finished) return true;
            if (GetTickCount64() - start >= kCancelGraceMs) return false;
        }
    };
    const std::function<void()> cancelForSessionEnd = [&] { cancelAndWait(nullptr); };

    const DWORD limit = std::max<DWORD>(settings.noProgressLimitMs, 1);
    const DWORD slice = std::clamp<DWORD>(limit / 4, 1, 500);
    std::uint64_t steps = job->steps;
    ULONGLONG since = GetTickCount64();
    bool stalled = false;
    bool finished = false;
    while (!(finished = settings.wait(done, slice, cancelForSessionEnd))) {
        const ULONGLONG now = GetTickCount64();
        if (const std::uint64_t seen = job->steps; seen != steps) {
            steps = seen;
            since = now;
        } else if (now - since >= limit) {
            stalled = true;
            break;
        }
    }
    if (stalled) finished = cancelAndWait(&settings.wait);

    monitor::CopyResult result;
    if (finished) {
        result = job->result;
    } else {
        // The worker is stuck in a call nothing could end; it cleans up after itself when that call returns.
        result.bytesTotal = size;
    }
    if (stalled && (result.failure || !finished)) result.failure = NoProgress(limit);
    return result;
}

std::shared_ptr<CopyJob> NewJob(platform::win32::UniqueHandle source, std::uint64_t size) {
    auto job = std::make_shared<CopyJob>();
    job->source = std::move(source);
    job->size = size;
    job->result.bytesTotal = size;
    return job;
}

}  // namespace

monitor::CopyResult CopyToDestination(platform::win32::UniqueHandle source, std::uint64_t size,
                                      const std::wstring& destination, bool printer, const CopySettings& settings) {
    auto job = NewJob(std::move(source), size);
    job->destination = destination;
    job->printer = printer;
    job->write = settings.write;
    return Launch(job, size, settings);
}

monitor::CopyResult CopyToSink(platform::win32::UniqueHandle source, std::uint64_t size, LabelSink sink,
                               const CopySettings& settings) {
    auto job = NewJob(std::move(source), size);
    job->sink = std::move(sink);
    return Launch(job, size, settings);
}

}  // namespace platform::files::win32

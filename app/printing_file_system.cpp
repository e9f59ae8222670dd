#include "app/printing_file_system.h"

#include "monitor/paths.h"
#include "platform/win32/copy.h"
#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>

namespace app::win32 {

namespace {

using monitor::CopyResult;
using platform::win32::UniqueHandle;

}  // namespace

CopyResult PrintingFileSystem::CopyNoOverwrite(const std::string& from, const std::string& to,
                                               const monitor::CopyOptions& options) {
    const MappedTarget* target = map_.Find(to);
    if (target == nullptr) return real_.CopyNoOverwrite(from, to, options);
    if (target->kind == MappedTarget::Kind::Printer) return ToPrinter(*target, from, options);
    // A port, a shared printer or NUL: what the platform's copy does for a printer named in a batch file.
    CopyResult result = real_.CopyNoOverwrite(from, target->name, options);
    result.note = target->text;
    return result;
}

CopyResult PrintingFileSystem::ToPrinter(const MappedTarget& target, const std::string& from,
                                         const monitor::CopyOptions& options) {
    CopyResult opened;
    UniqueHandle source;
    if (options.merged != nullptr) {
        // The merged label goes out through the handle the merge wrote it with: its name may by now lead to another
        // file.
        HANDLE duplicate = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(options.merged->NativeHandle()),
                             GetCurrentProcess(), &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
            opened.failure = platform::files::win32::FailureFromCode(GetLastError());
            return opened;
        }
        source = UniqueHandle(duplicate);
    } else {
        // Held deny-write while the spooler takes it, as for any copy: a producer still writing has not finished.
        try {
            source = platform::files::win32::OpenJobFile(from);
        } catch (const monitor::FileError& error) {
            opened.failure = error.Failure();
            opened.sourceBusy = opened.failure->kind == monitor::FileErrorKind::InUse;
            return opened;
        }
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(source.Get(), &size)) {
        opened.failure = platform::files::win32::FailureFromCode(GetLastError());
        return opened;
    }
    const auto total = static_cast<std::uint64_t>(size.QuadPart);
    const std::string document = options.jobName.empty() ? monitor::FileNamePart(from, monitor::PathStyle::Windows)
                                                         : std::string(options.jobName);
    // Everything the sink uses is its own: a copy the asking thread gave up on may still be running.
    auto sink = [printer = platform::win32::Widen(target.name), document = platform::win32::Widen(document),
                 text = target.text, write = write_,
                 total](monitor::ReadStream& label, const std::function<bool(std::uint64_t)>& progress) {
        const platform::win32::spooler::Delivery delivery =
            platform::win32::spooler::SendToPrinter(printer, document, label, progress, write);
        CopyResult result;
        result.bytesTotal = total;
        result.note = text;
        if (delivery.jobId != 0) result.note += ", trabalho " + std::to_string(delivery.jobId);
        result.failure = delivery.failure;
        // Sent means the spooler accepted the whole document; one it did not accept was abandoned, so nothing of it
        // prints and the whole label goes again.
        if (delivery.accepted) {
            result.bytesTotal = delivery.sent;
            result.bytesDelivered = delivery.sent;
        }
        return result;
    };
    return platform::files::win32::CopyToSink(std::move(source), total, std::move(sink), settings_);
}

}  // namespace app::win32

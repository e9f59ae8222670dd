#include "app/printing_file_system.h"

#include "monitor/disk_space.h"
#include "monitor/paths.h"
#include "platform/win32/copy.h"
#include "platform/win32/text.h"

#include <windows.h>

namespace app::win32 {

namespace {

using monitor::CopyResult;

}  // namespace

CopyResult PrintingFileSystem::CopyNoOverwrite(const std::shared_ptr<monitor::LabelSource>& label,
                                               const std::string& to, const monitor::CopyOptions& options) {
    const MappedTarget* target = map_.Find(to);
    if (target == nullptr) return Inner().CopyNoOverwrite(label, to, options);
    if (target->kind == MappedTarget::Kind::Printer) return ToPrinter(*target, label, options);
    // A port, a shared printer or NUL: what the platform's copy does for a printer named in a batch file. The map is
    // its owner's word, so a folder that may only print may print there.
    monitor::CopyOptions owners = options;
    owners.printingOnly = false;
    CopyResult result = Inner().CopyNoOverwrite(label, target->name, owners);
    result.note = target->text;
    return result;
}

CopyResult PrintingFileSystem::ToPrinter(const MappedTarget& target, const std::shared_ptr<monitor::LabelSource>& label,
                                         const monitor::CopyOptions& options) {
    const std::string document =
        options.jobName.empty() ? monitor::FileNamePart(label->Path(), monitor::PathStyle::Windows) : options.jobName;
    // Everything the sink uses is its own: a copy the asking thread gave up on may still be running.
    auto sink = [printer = platform::win32::Widen(target.name), document = platform::win32::Widen(document),
                 text = target.text, calls = calls_, freeSpace = freeSpace_, size = label->DataSize(),
                 path = label->Path()](monitor::ReadStream& bytes, const std::function<bool(std::uint64_t)>& progress,
                                       const std::function<void()>& handedOver) {
        // The spooler keeps the whole document on its disk before it prints: a label made from a sparse data file
        // must not fill it.
        const std::wstring spool = platform::win32::spooler::SpoolFolder();
        monitor::SpaceCheckedStream checked(
            bytes, size,
            [&]() -> std::optional<monitor::DiskSpace> {
                ULARGE_INTEGER available{};
                ULARGE_INTEGER total{};
                if (spool.empty() || !freeSpace(spool, &available, &total)) return std::nullopt;
                return monitor::DiskSpace{available.QuadPart, total.QuadPart};
            },
            "do spooler de impressão (" + platform::win32::Narrow(spool) + ")", path);
        if (auto refused = checked.Check()) {
            CopyResult result = CopyResult::Failed(std::move(*refused));
            result.note = text;
            return result;
        }
        const platform::win32::spooler::Delivery delivery =
            platform::win32::spooler::SendToPrinter(printer, document, checked, progress, handedOver, calls);
        // Sent means the spooler accepted the whole document; one it did not accept was abandoned, so nothing of it
        // prints and the whole label goes again.
        CopyResult result = delivery.accepted ? CopyResult::Ended(delivery.failure, delivery.sent, delivery.sent)
                                              : CopyResult::Failed(delivery.failure.value_or(monitor::FileFailure{}));
        result.note = text;
        if (delivery.jobId != 0) result.note += ", trabalho " + std::to_string(delivery.jobId);
        return result;
    };
    std::wstring key = L"impressora:" + platform::win32::Widen(target.name);
    CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
    return copies_.CopyToSink(label, key, std::move(sink), options);
}

}  // namespace app::win32

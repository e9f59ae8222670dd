#include "app/headless/printing_file_system.h"

#include "monitor/disk_space.h"
#include "monitor/windows_destinations.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace headless {

namespace {

using monitor::CopyOptions;
using monitor::CopyResult;
using monitor::FileErrorKind;
using monitor::FileFailure;
using monitor::LabelSource;

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads the whole label and drops it, as NUL does on Windows; a data file that
// changes meanwhile still fails. A huge one is progress for the watchdog.
CopyResult Discard(LabelSource& label, const CopyOptions& options) {
    std::vector<char> buffer(std::size_t{1} << 20);
    std::uint64_t total = 0;
    try {
        while (const std::size_t got = label.Read(buffer.data(), buffer.size())) {
            total += got;
            if (options.progress) options.progress();
        }
    } catch (const monitor::FileError& error) {
        return CopyResult::Failed(error.Failure());
    }
    return CopyResult::Sent(total, "nada enviado");
}

// A printer that had every byte and then said something (kept the connection
// open, did not confirm the end in time, stopped the job): sent, never sent
// again, and told.
CopyResult WithWarning(CopyResult sent, const std::optional<std::string>& warning) {
    if (!warning) return sent;
    sent.outcome = monitor::CopyOutcome::SentWithWarning;
    sent.failure = FileFailure{FileErrorKind::Other, 0, *warning};
    return sent;
}

// The disk a local scheduler spools on; nothing when it cannot tell.
std::optional<monitor::DiskSpace> SpaceOf(const std::string& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0) return std::nullopt;
    return monitor::DiskSpace{static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize,
                              static_cast<std::uint64_t>(info.f_blocks) * info.f_frsize};
}

}  // namespace

CopyResult PrintingFileSystem::CopyNoOverwrite(const std::shared_ptr<LabelSource>& label, const std::string& to,
                                               const CopyOptions& options) {
    // A job from a shared folder names its destination as whoever wrote it
    // wishes: the user's own FIFO or terminal would take its bytes as well as
    // a printer would. Only what the owner's map names is a printer here.
    const bool nowhere = monitor::ClassifyWindowsDestination(to) == monitor::WindowsDestination::Nul;
    if (options.printingOnly && map_.Find(to) == nullptr && !nowhere) return NotTheOwners(to);
    if (const PrinterTarget* target = map_.Find(to)) {
        switch (target->kind) {
            case PrinterTarget::Kind::Device: return ToDevice(*target, label, options);
            case PrinterTarget::Kind::Socket: return ToSocket(*target, *label, options);
            case PrinterTarget::Kind::Cups: return ToCups(*target, *label, options);
        }
    }
    if (nowhere) return Discard(*label, options);
    if (OnlyMeansSomethingOnWindows(to)) return Unmapped(to);
    return Inner().CopyNoOverwrite(label, to, options);
}

CopyResult PrintingFileSystem::ToDevice(const PrinterTarget& target, const std::shared_ptr<LabelSource>& label,
                                        const CopyOptions& options) {
    // The map is the owner's word: a link there (/dev/serial/by-id/..., the
    // stable name of a USB serial printer) is followed, now, and the device
    // or FIFO it leads to is what the copy opens and checks.
    char resolved[PATH_MAX];
    if (::realpath(target.path.c_str(), resolved) == nullptr) {
        const int error = errno;
        // A mapped path is a printer: when it is missing (a USB printer
        // switched off) the copy must not create a plain file in its place,
        // which would take the label now and make every later one fail as
        // "file exists".
        return CopyResult::Failed(FileFailure{error == ENOENT ? FileErrorKind::NotFound : FileErrorKind::Other, error,
                                              "o dispositivo " + target.path + " não está disponível (" +
                                                  std::strerror(error) + "); a impressora está ligada e conectada?"});
    }
    struct stat info {};
    if (::stat(resolved, &info) != 0 || (!S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode))) {
        return CopyResult::Failed(monitor::RefusedFailure(
            monitor::Refusal::NotAPrinter, target.path + " (" + resolved +
                                               ") não é um dispositivo nem um FIFO; corrija a linha no mapa de "
                                               "destinos " +
                                               map_.Source() + "; nada foi gravado"));
    }
    CopyOptions printing = options;
    printing.printingOnly = true;
    CopyResult result = Inner().CopyNoOverwrite(label, resolved, printing);
    result.note = target.text;
    if (target.path != resolved) result.note += std::string(" = ") + resolved;
    return result;
}

CopyResult PrintingFileSystem::ToSocket(const PrinterTarget& target, LabelSource& label, const CopyOptions& options) {
    const SocketDelivery delivery = SendToSocket(target.host, target.port, label, sockets_, options.progress);
    const std::uint64_t total = label.PlainSize().value_or(0);
    CopyResult result =
        delivery.failure
            // Every byte written but not all acknowledged, or
            // a reset, is no delivery either: the whole label
            // goes again.
            ? CopyResult::Failed(*delivery.failure, delivery.written < total ? delivery.written : 0, total)
            : WithWarning(CopyResult::Sent(delivery.written), delivery.warning);
    result.note = target.text + " em " + delivery.address;
    return result;
}

void PrintingFileSystem::LoadCupsIfMapped() {
    // Once loaded it stays: a map without cups: targets read later leaves
    // it in place, as the library cannot be unloaded safely anyway.
    if (cupsLibrary_ && cupsLibrary_->functions != nullptr) return;
    const auto& mappings = map_.Mappings();
    const bool named = std::any_of(mappings.begin(), mappings.end(), [](const Mapping& mapping) {
        return mapping.target.kind == PrinterTarget::Kind::Cups;
    });
    if (named) {
        cupsLibrary_ = LoadCups(cupsName_);
    } else {
        cupsLibrary_.reset();
    }
}

std::optional<std::string> PrintingFileSystem::CupsProblem() const {
    if (!cupsLibrary_ || cupsLibrary_->functions != nullptr) return std::nullopt;
    return CupsMissingText(*cupsLibrary_, cupsName_);
}

CopyResult PrintingFileSystem::ToCups(const PrinterTarget& target, LabelSource& label, const CopyOptions& options) {
    if (!cupsLibrary_ || cupsLibrary_->functions == nullptr) {
        // The map named it, so it was looked for when the map was read.
        CopyResult missing = CopyResult::Failed(
            FileFailure{FileErrorKind::Other, 0,
                        target.text + ": " + CupsMissingText(cupsLibrary_.value_or(CupsLibrary{}), cupsName_)});
        missing.note = target.text;
        return missing;
    }
    const std::string name = options.jobName.empty() ? BaseName(label.Path()) : options.jobName;
    // The scheduler keeps the whole document on its disk before it prints:
    // a label made from a sparse data file must not fill it.
    monitor::SpaceCheckedStream checked(
        label, label.DataSize(), [folder = cups_.spoolFolder] { return SpaceOf(folder); },
        "do spooler do CUPS (" + cups_.spoolFolder + ")", label.Path());
    if (auto refused = checked.Check()) return CopyResult::Failed(std::move(*refused));
    const CupsDelivery delivery =
        SendToCups(*cupsLibrary_->functions, target.queue, name, checked, cups_, options.progress);
    // A job the scheduler did not get whole was cancelled, or CUPS already
    // gave it up: nothing of it prints.
    CopyResult result = delivery.failure ? CopyResult::Failed(*delivery.failure)
                                         : WithWarning(CopyResult::Sent(delivery.sent),
                                                       delivery.jobProblem ? delivery.jobProblem : delivery.warning);
    result.note = target.text;
    if (delivery.jobId != 0) result.note += ", trabalho " + std::to_string(delivery.jobId);
    return result;
}

CopyResult PrintingFileSystem::Unmapped(const std::string& destination) const {
    return CopyResult::Failed(monitor::RefusedFailure(
        monitor::Refusal::UnmappedWindowsName,
        "o destino '" + destination + "' só existe no Windows; para imprimir nele acrescente ao mapa de destinos " +
            map_.Source() + " uma linha '" + destination +
            " = ALVO' (um dispositivo como /dev/usb/lp0, socket://HOST:9100 ou cups:FILA) e releia o mapa com "
            "SIGUSR1; nada foi gravado"));
}

CopyResult PrintingFileSystem::NotTheOwners(const std::string& destination) const {
    return CopyResult::Failed(monitor::RefusedFailure(
        monitor::Refusal::SharedFolder,
        "a pasta de trabalhos é compartilhada, e dela só se imprime nos destinos do mapa de destinos " + map_.Source() +
            ", que só o dono muda; '" + destination +
            "' não está no mapa, e nada foi aberto. Para imprimir nele, acrescente ao mapa uma linha '" + destination +
            " = ALVO' e releia o mapa com SIGUSR1"));
}

}  // namespace headless

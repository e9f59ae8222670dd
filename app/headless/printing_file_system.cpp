#include "app/headless/printing_file_system.h"

#include "monitor/windows_destinations.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace headless {

namespace {

using monitor::CopyOptions;
using monitor::CopyResult;
using monitor::FileErrorKind;
using monitor::FileFailure;

// The merged label, read back through the handle it was written by.
class HandleStream final : public monitor::ReadStream {
public:
    HandleStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    std::size_t Read(char* buffer, std::size_t size) override {
        for (;;) {
            const ssize_t got = ::pread(fd_, buffer, size, offset_);
            if (got >= 0) {
                offset_ += got;
                return static_cast<std::size_t>(got);
            }
            if (errno != EINTR) {
                const int error = errno;
                throw monitor::FileError("ler", path_, {FileErrorKind::Other, error, std::strerror(error)});
            }
        }
    }

private:
    int fd_;
    std::string path_;
    off_t offset_ = 0;
};

std::string BaseName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

CopyResult PrintingFileSystem::CopyNoOverwrite(const std::string& from, const std::string& to,
                                               const CopyOptions& options) {
    if (const PrinterTarget* target = map_.Find(to)) {
        switch (target->kind) {
            case PrinterTarget::Kind::Device: return ToDevice(*target, from, options);
            case PrinterTarget::Kind::Socket: return ToSocket(*target, from, options);
            case PrinterTarget::Kind::Cups: return ToCups(*target, from, options);
        }
    }
    if (monitor::ClassifyWindowsDestination(to) == monitor::WindowsDestination::Nul) return ToNothing(from, options);
    if (OnlyMeansSomethingOnWindows(to)) return Unmapped(to);
    return real_.CopyNoOverwrite(from, to, options);
}

std::unique_ptr<monitor::ReadStream> PrintingFileSystem::OpenSource(const std::string& from, const CopyOptions& options,
                                                                    CopyResult& result) {
    try {
        if (options.merged != nullptr && options.merged->NativeHandle() >= 0) {
            const int fd = static_cast<int>(options.merged->NativeHandle());
            struct stat info {};
            if (::fstat(fd, &info) != 0) {
                const int error = errno;
                throw monitor::FileError("ler", from, {FileErrorKind::Other, error, std::strerror(error)});
            }
            result.bytesTotal = static_cast<std::uint64_t>(info.st_size);
            return std::make_unique<HandleStream>(fd, from);
        }
        // Opened before its size is taken: the open holds off a writer.
        auto stream = real_.OpenRead(from);
        if (const auto stamp = real_.Stamp(from)) result.bytesTotal = stamp->size;
        return stream;
    } catch (const monitor::FileError& error) {
        // A producer still writing under its lock: the job waits, as with any copy.
        result.sourceBusy = error.Failure().kind == FileErrorKind::InUse;
        result.failure = error.Failure();
        result.failure->detail = "não foi possível ler '" + from + "' (" + error.Failure().detail + ")";
        return nullptr;
    }
}

CopyResult PrintingFileSystem::ToDevice(const PrinterTarget& target, const std::string& from,
                                        const CopyOptions& options) {
    // A mapped path is a printer: when it is missing (a USB printer switched
    // off) the copy must not create a plain file in its place, which would
    // take the label now and make every later one fail as "file exists".
    struct stat info {};
    CopyResult result;
    if (::stat(target.path.c_str(), &info) != 0) {
        const int error = errno;
        result.failure = FileFailure{error == ENOENT ? FileErrorKind::NotFound : FileErrorKind::Other, error,
                                     "o dispositivo " + target.path + " não está disponível (" + std::strerror(error) +
                                         "); a impressora está ligada e conectada?"};
        return result;
    }
    if (!S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode)) {
        result.failure =
            FileFailure{FileErrorKind::Refused, 0, target.path + " não é um dispositivo nem um FIFO; nada foi gravado"};
        return result;
    }
    CopyOptions printing = options;
    printing.printingOnly = true;
    result = real_.CopyNoOverwrite(from, target.path, printing);
    result.note = target.text;
    return result;
}

CopyResult PrintingFileSystem::ToSocket(const PrinterTarget& target, const std::string& from,
                                        const CopyOptions& options) {
    CopyResult result;
    const auto source = OpenSource(from, options, result);
    if (!source) return result;
    const SocketDelivery delivery = SendToSocket(target.host, target.port, *source, sockets_, progress_);
    result.note = target.text + " em " + delivery.address;
    if (delivery.warning) result.note += "; aviso: " + *delivery.warning;
    if (delivery.failure) {
        result.failure = delivery.failure;
        // Every byte written but not all acknowledged, or a reset, is no
        // delivery either: the whole label goes again.
        result.bytesDelivered = delivery.written < result.bytesTotal ? delivery.written : 0;
        return result;
    }
    result.bytesTotal = delivery.written;
    result.bytesDelivered = delivery.written;
    return result;
}

CopyResult PrintingFileSystem::ToCups(const PrinterTarget& target, const std::string& from,
                                      const CopyOptions& options) {
    CopyResult result;
    const auto source = OpenSource(from, options, result);
    if (!source) return result;
    const CupsDelivery delivery = SendToCups(target.queue, BaseName(from), *source, cups_, progress_);
    result.note = target.text;
    if (delivery.jobId != 0) result.note += ", trabalho " + std::to_string(delivery.jobId);
    if (delivery.warning) result.note += "; aviso: " + *delivery.warning;
    if (delivery.jobProblem) result.note += "; aviso: " + *delivery.jobProblem;
    if (delivery.failure) {
        // A job the scheduler did not get whole was cancelled, or CUPS
        // already gave it up: nothing of it prints.
        result.failure = delivery.failure;
        result.bytesDelivered = 0;
        return result;
    }
    result.bytesTotal = delivery.sent;
    result.bytesDelivered = delivery.sent;
    return result;
}

// NUL takes everything and keeps nothing, as on Windows. The data file is
// still opened, so one a producer is writing waits like any other.
CopyResult PrintingFileSystem::ToNothing(const std::string& from, const CopyOptions& options) {
    CopyResult result;
    if (!OpenSource(from, options, result)) return result;
    result.bytesDelivered = result.bytesTotal;
    result.note = "nada enviado";
    return result;
}

CopyResult PrintingFileSystem::Unmapped(const std::string& destination) const {
    CopyResult result;
    result.failure = FileFailure{
        FileErrorKind::Refused, 0,
        "o destino '" + destination + "' só existe no Windows; para imprimir nele acrescente ao mapa de destinos " +
            map_.Source() + " uma linha '" + destination +
            " = ALVO' (um dispositivo como /dev/usb/lp0, socket://HOST:9100 ou cups:FILA) e releia o mapa com "
            "SIGUSR1; nada foi gravado"};
    return result;
}

}  // namespace headless

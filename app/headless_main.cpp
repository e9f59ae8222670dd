// etiquetas-headless: the label pipeline without a window, for a terminal or
// as a systemd user service. Its parts: options, log, signals and the main
// loop (app/headless/).
#include "app/headless/destination_check.h"
#include "app/headless/destination_map.h"
#include "app/headless/log.h"
#include "app/headless/options.h"
#include "app/headless/printing_file_system.h"
#include "app/headless/runner.h"
#include "app/headless/service_manager.h"
#include "app/headless/signals.h"
#include "monitor/job_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#ifndef ETIQUETAS_VERSION
#define ETIQUETAS_VERSION "dev"
#endif

namespace {

constexpr const char* kFarewell =
    "Encerrado por um segundo sinal; os arquivos dos trabalhos ainda não excluídos ficam na pasta.";

int Fail(int status, const std::string& text) {
    // In the journal a start that fails is a failure too.
    std::cerr << (headless::IsJournalStream(STDERR_FILENO) ? "<3>" : "") << "etiquetas-headless: " << text << "\n";
    return status;
}

std::string Described(const std::system_error& error) {
    const int code = error.code().value();
    return std::string(std::strerror(code)) + " (código " + std::to_string(code) + ")";
}

// Why the lock file could not be opened, in the words of what stands there.
std::string LockFileCause(const std::string& lockPath, const std::system_error& error) {
    std::string cause;
    switch (error.code().value()) {
        case EISDIR: cause = "há uma pasta no lugar do arquivo de trava; "; break;
        case ELOOP: cause = "o arquivo de trava é um link simbólico, que o monitor não segue; "; break;
        case EACCES:
        case EPERM: {
            struct stat info {};
            if (::lstat(lockPath.c_str(), &info) == 0 && info.st_uid != ::geteuid()) {
                cause = "o arquivo de trava pertence a outra conta (uid " + std::to_string(info.st_uid) + "); ";
            }
            break;
        }
        default: break;
    }
    return cause + Described(error);
}

// In a folder others may write, another account may have taken the lock
// first: the monitor cannot tell that from a second monitor of its own.
std::string SharedFolderHint(const monitor::FolderJudgement& judgement) {
    if (!judgement.shared) return {};
    return " A pasta de trabalhos é compartilhada (" + judgement.Reason() +
           "): outra conta pode ter criado o arquivo de trava ou estar segurando-o para impedir o monitor.";
}

}  // namespace

int main(int argc, char** argv) {
    // Messages from the C library (strerror) in the user's language; where that
    // locale is not installed they stay in the C locale's English.
    static_cast<void>(std::setlocale(LC_CTYPE, ""));
    static_cast<void>(std::setlocale(LC_MESSAGES, ""));

    const std::string defaultFolder = platform::folders::DefaultJobFolder();
    const headless::ParsedOptions parsed = headless::ParseOptions(argc, argv, defaultFolder);
    if (!parsed.options) return Fail(2, parsed.error + " (veja --help)");
    const headless::Options& options = *parsed.options;
    if (options.help) {
        std::cout << headless::HelpText(defaultFolder);
        return 0;
    }
    if (options.version) {
        std::cout << "etiquetas-headless " << ETIQUETAS_VERSION << "\n";
        return 0;
    }
    if (const std::string problem = headless::CheckOptions(options); !problem.empty()) return Fail(2, problem);

    // The map is read before anything is created or locked: a bad line stops
    // the start with the file and the line named.
    const bool mapNamed = !options.destinationMap.empty();
    // Read once, before any thread exists.
    const char* xdgConfigHome = std::getenv("XDG_CONFIG_HOME");  // NOLINT(concurrency-mt-unsafe)
    const char* home = std::getenv("HOME");                      // NOLINT(concurrency-mt-unsafe)
    const std::string mapPath = mapNamed ? options.destinationMap : headless::DefaultMapPath(xdgConfigHome, home);
    headless::MapReading reading = headless::ReadDestinationMap(mapPath, mapNamed, options.allowFilesInSharedFolder);
    if (!reading.map) return Fail(2, reading.error);
    if (options.testDestinations) return headless::CheckDestinations(*reading.map, std::cout);

    auto nativeFiles = platform::files::MakeNativeFileSystem();
    auto files = std::make_unique<headless::PrintingFileSystem>(*nativeFiles, std::move(*reading.map));
    auto clock = platform::clock::MakeNativeClock();

    // The folder must exist to hold its lock.
    const std::string folder = monitor::PrepareJobFolder(*files, options.jobFolder);
    const std::string lockPath = folder + std::string(platform::instance::kLockFileName);
    std::unique_ptr<platform::instance::FolderLock> lock;
    try {
        lock = platform::instance::TryLockJobFolder(folder);
    } catch (const std::system_error& error) {
        const std::string hint = SharedFolderHint(files->JudgeFolder(folder));
        // The error names what failed: the folder itself or the lock file in it.
        if (!std::string_view(error.what()).starts_with(lockPath)) {
            return Fail(1, "não foi possível usar a pasta de trabalhos " + folder + ": " + Described(error) + hint);
        }
        return Fail(1, "não foi possível abrir o arquivo de trava " + lockPath + ": " + LockFileCause(lockPath, error) +
                           "; o monitor não vai iniciar." + hint);
    }
    if (!lock) {
        return Fail(1, "o arquivo de trava " + lockPath + " está preso por outro processo: outro monitor já está " +
                           "vigiando a pasta " + folder +
                           "; esta cópia não vai iniciar (cada etiqueta seria impressa duas vezes)." +
                           SharedFolderHint(files->JudgeFolder(folder)));
    }

    const bool journal = headless::StdoutIsJournal();
    headless::RunnerOutput out(STDOUT_FILENO, journal, options.verbose);
    headless::Signals* signals = nullptr;
    try {
        signals = &headless::Signals::Install(journal, kFarewell);
    } catch (const std::system_error& error) {
        return Fail(1, "não foi possível preparar os sinais: " + Described(error));
    }

    struct stat logo {};
    const bool logoFound = ::stat(options.logoPath.c_str(), &logo) == 0 && S_ISREG(logo.st_mode);
    auto mapSummary = [](const headless::DestinationMap& map) {
        return "mapa de destinos " + map.Source() + " (" + std::to_string(map.Mappings().size()) +
               (map.Mappings().size() == 1 ? " destino)" : " destinos)");
    };
    out.Print(headless::Priority::Info,
              std::string("Iniciado etiquetas-headless ") + ETIQUETAS_VERSION + "; pasta de trabalhos: " + folder +
                  "; logomarca: " + options.logoPath +
                  (logoFound ? " (encontrada)" : " (não encontrada: os dados vão sem logomarca)") + "; " +
                  mapSummary(files->Map()));
    if (const auto problem = files->CupsProblem()) out.Print(headless::Priority::Error, "Atenção: " + *problem + ".");

    // Only now is the start over: a start that failed above never told systemd it was ready.
    const auto service = headless::MakeSystemdNotifier(out);
    headless::Runner runner(options.logoPath, out, *signals, *files, *clock, folder, *service,
                            options.allowFilesInSharedFolder);
    runner.OnStopAndResumeAsked([&] {
        headless::MapReading again = headless::ReadDestinationMap(mapPath, mapNamed, options.allowFilesInSharedFolder);
        if (!again.map) {
            out.Print(headless::Priority::Error,
                      "Mapa de destinos não relido: " + again.error + "; continua valendo o anterior.");
            return;
        }
        out.Print(headless::Priority::Info, "Relido o " + mapSummary(*again.map) + ".");
        files->ReplaceMap(std::move(*again.map));
        if (const auto problem = files->CupsProblem())
            out.Print(headless::Priority::Error, "Atenção: " + *problem + ".");
    });
    runner.Run();
    return 0;
}

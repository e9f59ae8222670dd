// etiquetas-headless: the label pipeline without a window, for a terminal or
// as a systemd user service. Its parts: options, log, signals and the main
// loop (app/headless/).
#include "app/headless/destination_check.h"
#include "app/headless/destination_map.h"
#include "app/headless/log.h"
#include "app/headless/options.h"
#include "app/headless/printing_file_system.h"
#include "app/headless/runner.h"
#include "app/headless/signals.h"
#include "monitor/job_files.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"

#include <sys/stat.h>
#include <unistd.h>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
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
    headless::MapReading reading = headless::ReadDestinationMap(mapPath, mapNamed);
    if (!reading.map) return Fail(2, reading.error);
    if (options.testDestinations) return headless::CheckDestinations(*reading.map, std::cout);

    auto nativeFiles = platform::files::MakeNativeFileSystem();
    auto files = std::make_unique<headless::PrintingFileSystem>(*nativeFiles, std::move(*reading.map));
    auto clock = platform::clock::MakeNativeClock();

    // The folder must exist to hold its lock.
    const std::string folder = monitor::PrepareJobFolder(*files, options.jobFolder);
    std::unique_ptr<platform::instance::FolderLock> lock;
    try {
        lock = platform::instance::TryLockJobFolder(folder);
    } catch (const std::system_error& error) {
        return Fail(1, "não foi possível usar a pasta de trabalhos " + folder + ": " + Described(error));
    }
    if (!lock) {
        return Fail(1, "outro monitor já está vigiando a pasta " + folder +
                           "; esta cópia não vai iniciar (cada etiqueta seria impressa duas vezes).");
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

    headless::Runner runner(options.logoPath, out, *signals, *files, *clock, folder);
    runner.OnStopAndResumeAsked([&] {
        headless::MapReading again = headless::ReadDestinationMap(mapPath, mapNamed);
        if (!again.map) {
            out.Print(headless::Priority::Error,
                      "Mapa de destinos não relido: " + again.error + "; continua valendo o anterior.");
            return;
        }
        out.Print(headless::Priority::Info, "Relido o " + mapSummary(*again.map) + ".");
        files->ReplaceMap(std::move(*again.map));
    });
    runner.Run();
    return 0;
}

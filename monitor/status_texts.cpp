/*
 * Builds the Portuguese status texts that carry a file name, folder, cause or number, each
 * returned as a new string. Texts with a cause go through one helper that adds the colon before it
 * and the full stop after it. An empty subject leaves the colon right behind the opening words.
 */
#include "monitor/status_texts.h"

namespace monitor::status {

std::string AvisoAoImprimir(std::string_view batchFileName) {
    return "Aviso ao imprimir o arquivo " + std::string(batchFileName) + ": veja o registro.";
}

std::string FalhaAoImprimir(std::string_view batchFileName, std::size_t failedJobs) {
    std::string text = "Falha ao imprimir o arquivo ";
    text += batchFileName;
    // The named file is one of the failed jobs, so 2 adds "e mais 1 arquivo" and 5 adds "e mais 4
    // arquivos"; 0 and 1 name it alone.
    if (failedJobs == 2) {
        text += " e mais 1 arquivo";
    } else if (failedJobs > 2) {
        text += " e mais " + std::to_string(failedJobs - 1) + " arquivos";
    }
    return text + ".";
}

namespace {

// "<what> <subject>: <cause>." as the red status texts say it.
std::string WithCause(std::string_view what, std::string_view subject, std::string_view cause) {
    std::string text(what);
    text += subject;
    text += ": ";
    text += cause;
    return text + ".";
}

}  // namespace

std::string FalhaAoLerPasta(std::string_view folder, std::string_view cause) {
    return WithCause("Falha ao ler a pasta ", folder, cause);
}

std::string ProcessamentoInterrompido(std::string_view batchFileName, std::string_view cause) {
    return WithCause("Processamento interrompido no arquivo ", batchFileName, cause);
}

std::string ProcessamentoInterrompido(std::string_view cause) {
    return WithCause("Processamento interrompido", "", cause);
}

std::string DurationText(std::uint32_t ms) {
    if (ms < 1000) return std::to_string(ms) + " ms";
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
    // Trailing zeros are dropped but inner ones kept: 2500 gives "2,5 s", 2050 gives "2,05 s" and
    // 1005 gives "1,005 s".
    std::string text = std::to_string(ms / 1000) + "," + std::to_string(ms % 1000 / 100);
    if (ms % 100 != 0) text += std::to_string(ms % 100 / 10);
    if (ms % 10 != 0) text += std::to_string(ms % 10);
    return text + " s";
}

}  // namespace monitor::status

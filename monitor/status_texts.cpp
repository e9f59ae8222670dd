#include "monitor/status_texts.h"

namespace monitor::status {

std::string FalhaAoImprimir(std::string_view batchFileName, std::size_t failedJobs) {
    std::string text = "Falha ao imprimir o arquivo ";
    text += batchFileName;
    if (failedJobs == 2) {
        text += " e mais 1 arquivo";
    } else if (failedJobs > 2) {
        text += " e mais " + std::to_string(failedJobs - 1) + " arquivos";
    }
    return text + ".";
}

std::string FalhaAoLerPasta(std::string_view folder, std::string_view cause) {
    std::string text = "Falha ao ler a pasta ";
    text += folder;
    text += ": ";
    text += cause;
    return text + ".";
}

std::string ProcessamentoInterrompido(std::string_view batchFileName, std::string_view cause) {
    std::string text = "Processamento interrompido no arquivo ";
    text += batchFileName;
    text += ": ";
    text += cause;
    return text + ".";
}

std::string ProcessamentoInterrompido(std::string_view cause) {
    std::string text = "Processamento interrompido: ";
    text += cause;
    return text + ".";
}

}  // namespace monitor::status

// Every status text the pipeline writes, byte for byte as the users know them (UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace monitor::status {

inline constexpr std::string_view kIniciando = "Iniciando";
inline constexpr std::string_view kExcluindo = "Excluindo arquivos já impressos.";
inline constexpr std::string_view kIniciandoVarredura = "Iniciando varredura no diretório.";
inline constexpr std::string_view kCarregando = "Carregando arquivos.";
inline constexpr std::string_view kImprimindo = "Imprimindo arquivos.";
inline constexpr std::string_view kMonitorando = "Monitorando";
inline constexpr std::string_view kParado = "Parado";

// A cycle in which a copy failed ends with this instead of "Monitorando", in red.
std::string FalhaAoImprimir(std::string_view batchFileName, std::size_t failedJobs);

// A cycle in which a job went out but its destination then reported a
// problem (a print job the scheduler stopped or aborted, a port that failed
// its close) ends with this instead of "Monitorando", in red: the job counts
// as sent, and the log says what happened.
std::string AvisoAoImprimir(std::string_view batchFileName);

// A listing of the job folder that failed: the cycle ends in red and the next
// one tries again.
std::string FalhaAoLerPasta(std::string_view folder, std::string_view cause);

// A cycle that stalled at a job says where and why, in red.
std::string ProcessamentoInterrompido(std::string_view batchFileName, std::string_view cause);
// The same for an error outside any job.
std::string ProcessamentoInterrompido(std::string_view cause);

// A bound in milliseconds as a person reads it: "30 s", "2,5 s", "150 ms".
std::string DurationText(std::uint32_t ms);

}  // namespace monitor::status

#include "monitor/scan_cycle.h"

#include "monitor/job_files.h"
#include "monitor/status_texts.h"

#include <algorithm>
#include <optional>

namespace monitor {

LabelPipeline::LabelPipeline(PipelinePorts ports, std::string logoPath)
    : ports_(ports), logoMerge_(ports.files, std::move(logoPath)) {}

void LabelPipeline::ShowStatus(std::string_view text) {
    ports_.status.SetStatusText(text);
    ports_.pump.ProcessMessages();
}

void LabelPipeline::Log(LogLevel level, const std::string& text) {
    if (ports_.log != nullptr) ports_.log->Write(level, text);
}

bool LabelPipeline::StopRequested() const {
    return ports_.stopRequest != nullptr && ports_.stopRequest->Requested();
}

void LabelPipeline::ProcessarDiretorio() {
    ports_.timer.SetEnabled(false);
    ports_.status.SetStatusColor(StatusColor::Blue);
    ports_.stopButton.SetEnabled(false);
    failedThisCycle_.clear();

    std::string jobInHand;
    std::optional<std::string> firstFailure;
    try {
        ExcluirArquivosImpressos();
        ShowStatus(status::kIniciandoVarredura);
        PrepararDiretorio();
        ShowStatus(status::kCarregando);
        while (!StopRequested() && CarregarArquivos(ports_.jobFolder.Text())) {
            ShowStatus(status::kImprimindo);
            for (const std::string& batchPath : FArquivos) {
                jobInHand = batchPath;
                if (SendJob(batchPath) == SendOutcome::CopyFailed && !firstFailure) {
                    firstFailure = batchPath;
                }
                // A stop waits for the job in hand, never for the rest of a long queue.
                if (StopRequested()) break;
            }
            jobInHand.clear();
        }
        if (firstFailure) {
            const std::string name = FileNamePart(*firstFailure, ports_.files.Style());
            ports_.status.SetStatusText(status::FalhaAoImprimir(name, failedThisCycle_.size()));
            ports_.status.SetStatusColor(StatusColor::Red);
        } else {
            ports_.status.SetStatusText(status::kMonitorando);
        }
    } catch (...) {
        // The cycle stalls here: the timer stays off and the job in hand is
        // neither copied nor registered, so it is tried again from its start
        // after a stop and a resume.
        std::string cause = "erro inesperado";
        try {
            throw;
        } catch (const JobError& error) {
            cause = error.what();
        } catch (const std::exception& error) {
            Log(LogLevel::Error, std::string("Erro inesperado: ") + error.what());
        } catch (...) {
        }
        const std::string text =
            jobInHand.empty() ? status::ProcessamentoInterrompido(cause)
                              : status::ProcessamentoInterrompido(FileNamePart(jobInHand, ports_.files.Style()), cause);
        Log(LogLevel::Error, text);
        ports_.status.SetStatusText(text);
        ports_.status.SetStatusColor(StatusColor::Red);
        ports_.stopButton.SetEnabled(true);
        return;
    }
    ports_.timer.SetEnabled(true);
    ports_.stopButton.SetEnabled(true);
}

LabelPipeline::SendOutcome LabelPipeline::SendJob(const std::string& batchPath) {
    const PathStyle style = ports_.files.Style();
    ports_.clock.Sleep(kWaitBeforeJobMs);
    const std::string dataPath = ports_.files.ResolveDataFile(DataPath(batchPath, style));
    InserirLogomarca(dataPath);
    const std::string destination = ObterDestino(batchPath);

    const CopyResult copy = ports_.files.CopyNoOverwrite(dataPath, destination);
    if (const auto& failure = copy.failure) {
        // A copy that failed is no sent job: its files stay and the next cycle
        // tries again, rather than the purge deleting a label nobody received.
        failedThisCycle_.insert(batchPath);
        Log(LogLevel::Error, "Falha ao copiar '" + dataPath + "' para '" + destination + "': " + failure->detail +
            " (código " + std::to_string(failure->systemCode) + ")");
        return SendOutcome::CopyFailed;
    }
    FArquivosImpressos.Add(batchPath, ports_.clock.TickCount());
    logoMerge_.Forget(dataPath);
    Log(LogLevel::Info, "Enviado: " + FileNamePart(batchPath, style) + " -> " + destination + " (" +
                            std::to_string(copy.bytesTotal) + " bytes)");
    return SendOutcome::Sent;
}

std::string LabelPipeline::ObterDestino(const std::string& batchPath) {
    return ReadDestination(ports_.files, batchPath);
}

void LabelPipeline::PrepararDiretorio() {
    ports_.jobFolder.SetText(PrepareJobFolder(ports_.files, ports_.jobFolder.Text()));
}

bool LabelPipeline::ArquivoJaImpresso(const std::string& batchPath) const {
    return FArquivosImpressos.Contains(batchPath);
}

bool LabelPipeline::CarregarArquivos(const std::string& folderText) {
    const bool blank = std::all_of(folderText.begin(), folderText.end(),
                                   [](char c) { return static_cast<unsigned char>(c) <= 32; });
    if (blank) return false;

    const char delimiter = FolderDelimiter(ports_.files.Style());
    std::string folder = folderText;
    if (folder.back() != delimiter) folder += delimiter;

    FArquivos.clear();
    for (const std::string& name : ports_.files.ListBatchFiles(folder)) {
        std::string path = folder + name;
        if (ArquivoJaImpresso(path) || failedThisCycle_.contains(path) || IsUnchangedUndeleted(path)) {
            continue;
        }
        FArquivos.push_back(std::move(path));
    }
    std::stable_sort(FArquivos.begin(), FArquivos.end(), [this](const std::string& a, const std::string& b) {
        return ports_.files.CompareForListing(a, b) < 0;
    });
    return !FArquivos.empty();
}

void LabelPipeline::ExcluirArquivosImpressos() {
    ShowStatus(status::kExcluindo);
    RetryUndeletedBatchFiles();
    FArquivosImpressos.RemoveExpired([this](const RegisterEntry& entry) {
        if (!IsExpired(entry.stamp, ports_.clock.TickCount())) return false;
        DeleteJobFiles(ObterArquivo(entry));
        return true;
    });
}

void LabelPipeline::DeleteJobFiles(const std::string& batchPath) {
    FileSystem& files = ports_.files;
    Log(LogLevel::Info, "Excluídos os arquivos de " + FileNamePart(batchPath, files.Style()));
    if (files.FileExists(batchPath)) files.RemoveFile(batchPath);
    const std::string dataPath = files.ResolveDataFile(DataPath(batchPath, files.Style()));
    if (files.FileExists(dataPath)) files.RemoveFile(dataPath);

    if (files.FileExists(batchPath)) {
        if (auto stamp = files.Stamp(batchPath)) undeletedBatchFiles_[batchPath] = *stamp;
        Log(LogLevel::Warning, "Não foi possível excluir '" + batchPath + "'; o trabalho não será enviado de novo enquanto o arquivo não mudar.");
    }
}

void LabelPipeline::RetryUndeletedBatchFiles() {
    for (auto it = undeletedBatchFiles_.begin(); it != undeletedBatchFiles_.end();) {
        const std::string& batchPath = it->first;
        const std::optional<FileStamp> now = ports_.files.Stamp(batchPath);
        if (now && *now == it->second) {
            // Still the job that was sent: its files may be deletable by now.
            ports_.files.RemoveFile(batchPath);
            const std::string dataPath =
                ports_.files.ResolveDataFile(DataPath(batchPath, ports_.files.Style()));
            if (ports_.files.FileExists(dataPath)) ports_.files.RemoveFile(dataPath);
        }
        if (!now || *now != it->second || !ports_.files.FileExists(batchPath)) {
            it = undeletedBatchFiles_.erase(it);
        } else {
            ++it;
        }
    }
}

bool LabelPipeline::IsUnchangedUndeleted(const std::string& batchPath) {
    const auto it = undeletedBatchFiles_.find(batchPath);
    if (it == undeletedBatchFiles_.end()) return false;
    const std::optional<FileStamp> now = ports_.files.Stamp(batchPath);
    if (now && *now == it->second) return true;
    undeletedBatchFiles_.erase(it);
    return false;
}

}  // namespace monitor

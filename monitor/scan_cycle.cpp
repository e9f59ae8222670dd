#include "monitor/scan_cycle.h"

#include "monitor/job_files.h"
#include "monitor/status_texts.h"

#include <algorithm>
#include <exception>
#include <optional>

namespace monitor {

namespace {

// Keys of failures that belong to the job folder rather than to one job; no
// path starts with a control character.
const std::string kFolderKey = "\x01pasta";
const std::string kCycleKey = "\x01ciclo";

std::string WithCode(const FileFailure& failure) {
    return failure.detail + " (código " + std::to_string(failure.systemCode) + ")";
}

// What a shared job folder may still send to, and how its owner opts in to
// files, as each platform names them.
std::string PrintingDestinations(PathStyle style) {
    if (style == PathStyle::Windows) {
        return "portas de impressora (LPT1 a LPT9, COM1 a COM9, PRN), impressoras compartilhadas "
               "(\\\\servidor\\impressora) e NUL";
    }
    return "dispositivos de caractere e FIFOs que já existem (uma impressora, uma fila de impressão)";
}

std::string OptInText(PathStyle style) {
    if (style == PathStyle::Windows) return "o valor DWORD PermitirArquivos = 1 em HKCU\\Software\\EtiquetasTermicas";
    return "a opção --permitir-arquivos";
}

}  // namespace

LabelPipeline::LabelPipeline(PipelinePorts ports, std::string logoPath)
    : ports_(ports), logoMerge_(ports.files, std::move(logoPath)) {}

void LabelPipeline::ShowStatus(std::string_view text) {
    ports_.status.SetStatusText(text);
    ports_.pump.ProcessMessages();
}

void LabelPipeline::Log(LogLevel level, const std::string& text) {
    if (ports_.log != nullptr) ports_.log->Write(level, text);
}

bool LabelPipeline::StopRequested() const { return ports_.stopRequest != nullptr && ports_.stopRequest->Requested(); }

void LabelPipeline::ReportFailure(const std::string& key, LogLevel level, const std::string& text) {
    const auto it = failures_.find(key);
    if (it != failures_.end() && it->second.text == text) return;
    failures_[key] = {level, text};
    Log(level, text);
}

void LabelPipeline::ClearFailure(const std::string& key, const std::string& text) {
    const auto it = failures_.find(key);
    if (it == failures_.end()) return;
    const bool wasError = it->second.level == LogLevel::Error;
    failures_.erase(it);
    if (wasError) Log(LogLevel::Info, text);
}

void LabelPipeline::ForgetVanishedFailures() {
    // A job whose files someone removed will never clear: its record goes
    // with it, so months of such jobs do not pile up.
    std::erase_if(failures_, [this](const auto& item) {
        return !item.first.empty() && item.first.front() != '\x01' && !ports_.files.FileExists(item.first);
    });
}

void LabelPipeline::ProcessarDiretorio() {
    ports_.timer.SetEnabled(false);
    ports_.status.SetStatusColor(StatusColor::Blue);
    ports_.stopButton.SetEnabled(false);
    failedThisCycle_.clear();
    deferredThisCycle_.clear();
    listingFailure_.reset();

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
        ForgetVanishedFailures();
        if (listingFailure_) {
            ports_.status.SetStatusText(*listingFailure_);
            ports_.status.SetStatusColor(StatusColor::Red);
        } else if (firstFailure) {
            const std::string name = FileNamePart(*firstFailure, ports_.files.Style());
            ports_.status.SetStatusText(status::FalhaAoImprimir(name, failedThisCycle_.size()));
            ports_.status.SetStatusColor(StatusColor::Red);
        } else {
            ports_.status.SetStatusText(status::kMonitorando);
        }
        ClearFailure(kCycleKey, "O processamento voltou ao normal.");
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
        ReportFailure(jobInHand.empty() ? kCycleKey : jobInHand, LogLevel::Error, text);
        ports_.status.SetStatusText(text);
        ports_.status.SetStatusColor(StatusColor::Red);
        ports_.stopButton.SetEnabled(true);
        return;
    }
    ports_.timer.SetEnabled(true);
    ports_.stopButton.SetEnabled(true);
}

LabelPipeline::SendOutcome LabelPipeline::Defer(const std::string& batchPath) {
    deferredThisCycle_.insert(batchPath);
    return SendOutcome::Deferred;
}

LabelPipeline::SendOutcome LabelPipeline::SendJob(const std::string& batchPath) {
    FileSystem& files = ports_.files;
    const PathStyle style = files.Style();
    const std::string name = FileNamePart(batchPath, style);
    const std::string dataPath = files.ResolveDataFile(DataPath(batchPath, style));

    // A producer may still be writing when the batch file appears: a job is
    // taken only when both files stood still over the wait before it. The
    // destination is read inside that window, so it comes from the batch file
    // that was checked; a failure to read it counts only once both files
    // stood still, since a batch file caught half-written is no fault.
    const std::optional<FileStamp> batchBefore = files.Stamp(batchPath);
    const std::optional<FileStamp> dataBefore = files.Stamp(dataPath);
    std::string destination;
    std::exception_ptr unreadable;
    bool batchBusy = false;
    try {
        destination = ObterDestino(batchPath);
    } catch (const BatchFileBusy&) {
        batchBusy = true;
    } catch (...) {
        unreadable = std::current_exception();
    }
    ports_.clock.Sleep(kWaitBeforeJobMs);
    if (files.Stamp(batchPath) != batchBefore || files.Stamp(dataPath) != dataBefore) return Defer(batchPath);
    if (batchBusy) {
        ReportFailure(batchPath, LogLevel::Info,
                      name + ": o arquivo de lote está em uso por outro programa; fica para o próximo ciclo.");
        return Defer(batchPath);
    }

    // A device or a pipe would be read until memory or the destination's
    // disk runs out.
    if (dataBefore && !dataBefore->regular) {
        failedThisCycle_.insert(batchPath);
        ReportFailure(batchPath, LogLevel::Error,
                      "Falha ao imprimir " + name + ": '" + dataPath + "' não é um arquivo comum; recusado.");
        return SendOutcome::CopyFailed;
    }

    // A job file the monitor will not read (a link) fails its job alone.
    const auto refused = [&](const JobFileRefused& error) {
        failedThisCycle_.insert(batchPath);
        ReportFailure(batchPath, LogLevel::Error, "Falha ao imprimir " + name + ": " + error.what() + ".");
        return SendOutcome::CopyFailed;
    };
    std::unique_ptr<TemporaryFile> merged;
    try {
        merged = InserirLogomarca(dataPath);
        // The batch file's own failure is reported where it always was, after
        // the merge; a link among the job files fails this job alone.
        if (unreadable) std::rethrow_exception(unreadable);
    } catch (const DataFileBusy&) {
        ReportFailure(batchPath, LogLevel::Info,
                      name + ": o arquivo de dados está em uso por outro programa; fica para o próximo ciclo.");
        return Defer(batchPath);
    } catch (const JobFileRefused& error) {
        return refused(error);
    }

    // With the logo, the merged bytes go out from the temporary file, which
    // then goes. The data file keeps the producer's bytes until the purge: a
    // retry after a failed copy, and a second send after a crash before the
    // purge, merge the original again rather than merge a merge.
    const std::string& source = merged ? merged->Path() : dataPath;
    const bool printingOnly = folderJudgement_ && folderJudgement_->shared && !filesAllowedInSharedFolder_;
    const CopyResult copy = files.CopyNoOverwrite(
        source, destination, CopyOptions{.printingOnly = printingOnly, .merged = merged.get(), .jobName = name});
    if (copy.sourceBusy) {
        ReportFailure(batchPath, LogLevel::Info,
                      name + ": o arquivo de dados está em uso por outro programa; fica para o próximo ciclo.");
        return Defer(batchPath);
    }
    if (!copy.Delivered()) {
        // A copy that failed is no sent job: its files stay and the next cycle
        // tries again, rather than the purge deleting a label nobody received.
        failedThisCycle_.insert(batchPath);
        if (printingOnly && copy.failure->kind == FileErrorKind::Refused) {
            ReportRefusal(batchPath, destination, *copy.failure);
            return SendOutcome::CopyFailed;
        }
        std::string text = "Falha ao copiar '" + dataPath + "' para '" + destination + "': " + WithCode(*copy.failure);
        if (copy.bytesDelivered > 0) {
            text += "; o destino recebeu " + std::to_string(copy.bytesDelivered) + " de " +
                    std::to_string(copy.bytesTotal) + " bytes e a etiqueta será enviada de novo inteira";
        }
        ReportFailure(batchPath, LogLevel::Error, text);
        return SendOutcome::CopyFailed;
    }
    if (copy.failure) {
        Log(LogLevel::Warning, "O destino '" + destination + "' recebeu todos os " + std::to_string(copy.bytesTotal) +
                                   " bytes de " + name + " e depois informou um erro: " + WithCode(*copy.failure) +
                                   ". O trabalho conta como enviado.");
    }
    if (copy.writtenInPlace && !writtenInPlaceLogged_) {
        writtenInPlaceLogged_ = true;
        Log(LogLevel::Warning, "O sistema de arquivos de '" + destination +
                                   "' não permite pôr um arquivo pronto no lugar sem substituir outro; os arquivos de "
                                   "destino são gravados direto com o próprio nome, e uma queda no meio da cópia pode "
                                   "deixar um arquivo incompleto.");
    }
    // The stamps that were checked, not the files as they stand now: a label
    // written under the same name since then is a new job, which the purge
    // must leave for the listing.
    FArquivosImpressos.Add({batchPath, ports_.clock.TickCount(), batchBefore, dataBefore});
    ClearFailure(batchPath, "Falha resolvida: " + name + " foi enviado.");
    const std::string bytes = (copy.note.empty() ? "" : copy.note + ", ") + std::to_string(copy.bytesTotal) + " bytes";
    if (copy.alreadyThere) {
        Log(LogLevel::Info, "Enviado: " + name + " -> " + destination + " (" + bytes +
                                "; o destino já tinha exatamente estes bytes, de uma tentativa interrompida antes do "
                                "registro: nada foi gravado)");
    } else {
        Log(LogLevel::Info, "Enviado: " + name + " -> " + destination + " (" + bytes + ")");
    }
    return SendOutcome::Sent;
}

std::string LabelPipeline::ObterDestino(const std::string& batchPath) {
    return ReadDestination(ports_.files, batchPath);
}

void LabelPipeline::PrepararDiretorio() {
    FolderFailure failure;
    ports_.jobFolder.SetText(PrepareJobFolder(ports_.files, ports_.jobFolder.Text(), &failure));
    if (failure.failure) {
        ReportFailure(kFolderKey, LogLevel::Error,
                      "Não foi possível criar a pasta '" + failure.path + "': " + WithCode(*failure.failure));
    }
    if (!staleTemporariesRemoved_ && !failure.failure) {
        staleTemporariesRemoved_ = true;
        RemoveStaleTemporaries(ports_.jobFolder.Text());
    }
    JudgeJobFolder(ports_.jobFolder.Text());
}

// Judged at every preparation, since an owner may open the folder to others
// (or close it) while the monitor runs; told when the judgement changes.
void LabelPipeline::JudgeJobFolder(const std::string& folder) {
    if (!refusedSincePreparation_) refusalExplained_ = false;
    refusedSincePreparation_ = false;

    FolderJudgement judgement = ports_.files.JudgeFolder(folder);
    if (folderJudgement_ && *folderJudgement_ == judgement) return;
    folderJudgement_ = std::move(judgement);
    refusalExplained_ = false;
    const PathStyle style = ports_.files.Style();
    const std::string& reason = folderJudgement_->reason;
    if (!folderJudgement_->shared) {
        Log(LogLevel::Info, "A pasta de trabalhos " + folder + " é particular" + (reason.empty() ? "" : ": " + reason) +
                                ". Os trabalhos podem ir para qualquer destino.");
    } else if (filesAllowedInSharedFolder_) {
        Log(LogLevel::Warning, "A pasta de trabalhos " + folder + " é compartilhada: " + reason +
                                   ". Arquivos como destino estão permitidos por " + OptInText(style) +
                                   ": quem pode gravar na pasta pode criar arquivos com os direitos deste usuário.");
    } else {
        Log(LogLevel::Warning, "A pasta de trabalhos " + folder + " é compartilhada: " + reason +
                                   ". Os trabalhos dela só vão para " + PrintingDestinations(style) +
                                   "; um destino que seja arquivo é recusado.");
    }
}

void LabelPipeline::ReportRefusal(const std::string& batchPath, const std::string& destination,
                                  const FileFailure& failure) {
    const PathStyle style = ports_.files.Style();
    const std::string name = FileNamePart(batchPath, style);
    refusedSincePreparation_ = true;
    ReportFailure(batchPath, LogLevel::Error,
                  "Recusado: " + name + " -> " + destination + ": " + WithCode(failure) +
                      ". Os arquivos do trabalho ficam na pasta.");
    if (refusalExplained_) return;
    refusalExplained_ = true;
    const std::string reason =
        folderJudgement_ && !folderJudgement_->reason.empty() ? folderJudgement_->reason : "sem detalhes";
    Log(LogLevel::Error,
        "Quem pode gravar numa pasta compartilhada poderia, pelo monitor, criar arquivos com os "
        "direitos deste usuário; por isso os trabalhos dela só vão para " +
            PrintingDestinations(style) + ". Por que a pasta é compartilhada: " + reason +
            ". Para enviar a arquivos, torne a pasta particular ou, se o dono aceitar o risco, use " +
            OptInText(style) + ".");
}

void LabelPipeline::RemoveStaleTemporaries(const std::string& folder) {
    // Left by a run that died mid-merge. No other monitor can be using them:
    // this one holds the job folder's lock.
    for (const std::string& name : ports_.files.ListNamesStartingWith(folder, kTemporaryPrefix)) {
        if (auto failure = ports_.files.RemoveFile(folder + name)) {
            Log(LogLevel::Warning,
                "Não foi possível excluir o arquivo temporário '" + folder + name + "': " + WithCode(*failure));
        } else {
            Log(LogLevel::Info, "Excluído o arquivo temporário '" + name + "' deixado por uma execução interrompida.");
        }
    }
}

bool LabelPipeline::ArquivoJaImpresso(const std::string& batchPath) {
    const RegisterEntry* entry = FArquivosImpressos.Find(batchPath);
    if (entry == nullptr) return false;
    return !entry->batchFile || ports_.files.Stamp(batchPath) == entry->batchFile;
}

bool LabelPipeline::CarregarArquivos(const std::string& folderText) {
    const bool blank =
        std::all_of(folderText.begin(), folderText.end(), [](char c) { return static_cast<unsigned char>(c) <= 32; });
    if (blank) return false;

    const char delimiter = FolderDelimiter(ports_.files.Style());
    std::string folder = folderText;
    if (folder.back() != delimiter) folder += delimiter;

    FArquivos.clear();
    Listing listing = ports_.files.ListBatchFiles(folder);
    if (listing.failure) {
        listingFailure_ = status::FalhaAoLerPasta(folder, DescribeFolderFailure(*listing.failure));
        ReportFailure(kFolderKey, LogLevel::Error,
                      "Não foi possível ler a pasta '" + folder + "': " + WithCode(*listing.failure));
        return false;
    }
    ClearFailure(kFolderKey, "A pasta '" + folder + "' pode ser lida de novo.");

    for (std::string& name : listing.names) {
        std::string path = folder + name;
        if (failedThisCycle_.contains(path) || deferredThisCycle_.contains(path) || IsUnchangedUndeleted(path) ||
            ArquivoJaImpresso(path)) {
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
        DeleteJobFiles(entry);
        return true;
    });
}

bool LabelPipeline::RemoveJobFiles(const std::string& batchPath, bool logFailures) {
    FileSystem& files = ports_.files;
    const std::string dataPath = files.ResolveDataFile(DataPath(batchPath, files.Style()));
    for (const std::string& path : {batchPath, dataPath}) {
        if (!files.FileExists(path)) continue;
        if (auto failure = files.RemoveFile(path); failure && logFailures) {
            Log(LogLevel::Warning, "Não foi possível excluir '" + path + "': " + WithCode(*failure));
        }
    }
    return !files.FileExists(batchPath);
}

void LabelPipeline::DeleteJobFiles(const RegisterEntry& entry) {
    FileSystem& files = ports_.files;
    const std::string& batchPath = ObterArquivo(entry);
    const std::string name = FileNamePart(batchPath, files.Style());
    const std::optional<FileStamp> batchNow = files.Stamp(batchPath);
    const std::optional<FileStamp> dataNow = files.Stamp(files.ResolveDataFile(DataPath(batchPath, files.Style())));

    // Files written again under the job's name since it was sent are a new
    // job, not the one sent: the entry goes, the files stay for the listing.
    const bool batchRewritten = batchNow && entry.batchFile && batchNow != entry.batchFile;
    const bool dataRewritten = dataNow && entry.dataFile && dataNow != entry.dataFile;
    if (batchRewritten || dataRewritten) {
        Log(LogLevel::Info, name + " foi gravado de novo depois do envio; será enviado como um novo trabalho.");
        return;
    }

    if (RemoveJobFiles(batchPath, true)) {
        Log(LogLevel::Info, "Excluídos os arquivos de " + name);
        return;
    }
    if (auto stamp = files.Stamp(batchPath)) undeletedBatchFiles_[batchPath] = *stamp;
    Log(LogLevel::Warning,
        "O arquivo '" + batchPath +
            "' não pôde ser excluído; o trabalho não será enviado de novo enquanto o arquivo não mudar.");
}

void LabelPipeline::RetryUndeletedBatchFiles() {
    for (auto it = undeletedBatchFiles_.begin(); it != undeletedBatchFiles_.end();) {
        const std::string& batchPath = it->first;
        const std::optional<FileStamp> now = ports_.files.Stamp(batchPath);
        // Still the job that was sent: its files may be deletable by now. Its
        // failure was logged when it first came; retries stay quiet.
        const bool same = now && *now == it->second;
        if (!same || RemoveJobFiles(batchPath, false)) {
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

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

// Destinations are told apart as Windows tells them: letter case ignored.
std::string DestinationKey(std::string_view destination) {
    std::string key(destination);
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

std::string WithCode(const FileFailure& failure) {
    return failure.detail + " (código " + std::to_string(failure.systemCode) + ")";
}

// What a shared job folder may still send to, and how its owner opts in to
// files, as each platform names them.
std::string PrintingDestinations(PathStyle style) {
    if (style == PathStyle::Windows) {
        return "portas de impressora (LPT1 a LPT9, COM1 a COM9, PRN), NUL e as impressoras instaladas ou "
               "conectadas para este usuário (\\\\servidor\\impressora)";
    }
    return "os destinos do mapa de destinos, que só o dono muda, e NUL";
}

std::string ManyLinksText(const char* what, const std::string& path, std::uint32_t links) {
    return std::string("o ") + what + " '" + path + "' tem " + std::to_string(links) +
           " nomes (links físicos); numa pasta compartilhada ele pode ser outro arquivo deste usuário com um nome "
           "a mais na pasta, e não é lido. Grave os arquivos do trabalho como arquivos novos, com um só nome";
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
    stalledThisCycle_.clear();
    stalledDeferralLogged_ = false;
    warnedThisCycle_.reset();
    listingFailure_.reset();
    folderSwappedThisCycle_ = false;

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
                if (StopRequested() || folderSwappedThisCycle_) break;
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
        } else if (warnedThisCycle_) {
            ports_.status.SetStatusText(status::AvisoAoImprimir(FileNamePart(*warnedThisCycle_, ports_.files.Style())));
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

LabelPipeline::SendOutcome LabelPipeline::FailJob(const std::string& batchPath, const std::string& text) {
    failedThisCycle_.insert(batchPath);
    ReportFailure(batchPath, LogLevel::Error, text);
    return SendOutcome::CopyFailed;
}

LabelPipeline::SendOutcome LabelPipeline::SendJob(const std::string& batchPath) {
    FileSystem& files = ports_.files;
    if (PinnedFolderSwapped()) return SendOutcome::Deferred;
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
    // In a shared folder a job file with a second name may be the other name
    // of one of the user's own files, linked there by whoever writes the
    // folder: it is not even read.
    std::optional<std::string> linked;
    if (folderJudgement_ && folderJudgement_->shared) {
        if (batchBefore && batchBefore->links > 1) {
            linked = ManyLinksText("arquivo de lote", batchPath, batchBefore->links);
        } else if (dataBefore && dataBefore->links > 1) {
            linked = ManyLinksText("arquivo de dados", dataPath, dataBefore->links);
        }
    }
    std::string destination;
    std::optional<std::string> unreadable;
    bool batchBusy = false;
    try {
        if (!linked) destination = ObterDestino(batchPath);
    } catch (const BatchFileBusy&) {
        batchBusy = true;
    } catch (const JobError& error) {
        unreadable = error.what();
    } catch (const FileError& error) {
        unreadable = DescribeFileFailure(error.Failure(), "arquivo de lote");
    }
    // A printer that timed out or could not be reached in this cycle would
    // cost its whole bound again for every job queued for it.
    if (!unreadable && !batchBusy && stalledThisCycle_.contains(DestinationKey(destination))) {
        if (!stalledDeferralLogged_) {
            stalledDeferralLogged_ = true;
            Log(LogLevel::Info,
                "Os próximos trabalhos para '" + destination +
                    "' ficam para o próximo ciclo, na mesma ordem: o destino não respondeu neste ciclo.");
        }
        return Defer(batchPath);
    }
    ports_.clock.Sleep(kWaitBeforeJobMs);
    if (files.Stamp(batchPath) != batchBefore || files.Stamp(dataPath) != dataBefore) return Defer(batchPath);
    if (PinnedFolderSwapped()) return SendOutcome::Deferred;
    if (linked) {
        return FailJob(batchPath, "Recusado: " + name + ": " + *linked + ". Os arquivos do trabalho ficam na pasta.");
    }
    if (batchBusy) {
        ReportFailure(batchPath, LogLevel::Info,
                      name + ": o arquivo de lote está em uso por outro programa; fica para o próximo ciclo.");
        return Defer(batchPath);
    }
    // A batch file that names no destination (empty, no line, a first line
    // too long to be one, unreadable) fails its own job; the jobs after it
    // still go out.
    if (unreadable) {
        return FailJob(batchPath,
                       "Falha ao imprimir " + name + ": " + *unreadable + ". Os arquivos do trabalho ficam na pasta.");
    }

    // A device or a pipe would be read until memory or the destination's
    // disk runs out.
    if (dataBefore && !dataBefore->regular) {
        return FailJob(batchPath,
                       "Falha ao imprimir " + name + ": '" + dataPath + "' não é um arquivo comum; recusado.");
    }
    if (!dataBefore) {
        FileFailure missing{FileErrorKind::NotFound, 2, "o arquivo de dados não existe"};
        if (files.FileExists(logoMerge_.LogoPath())) {
            throw JobError(DescribeFileFailure(missing, "arquivo de dados"));
        }
        return FailJob(batchPath,
                       "Falha ao copiar '" + dataPath + "' para '" + destination + "': " + WithCode(missing));
    }

    std::shared_ptr<LabelSource> label;
    try {
        label = InserirLogomarca(dataPath, *dataBefore);
    } catch (const DataFileBusy&) {
        ReportFailure(batchPath, LogLevel::Info,
                      name + ": o arquivo de dados está em uso por outro programa; fica para o próximo ciclo.");
        return Defer(batchPath);
    } catch (const DataFileChanged&) {
        return Defer(batchPath);
    } catch (const DataFileUnreadable& error) {
        return FailJob(batchPath,
                       "Falha ao copiar '" + dataPath + "' para '" + destination + "': " + WithCode(error.Failure()));
    } catch (const JobFileRefused& error) {
        // A job file the monitor will not read (a link) fails its job alone.
        return FailJob(batchPath, "Falha ao imprimir " + name + ": " + error.what() + ".");
    }
    return Copy(batchPath, dataPath, destination, label, batchBefore.value_or(FileStamp{}), *dataBefore);
}

// The label goes out in one pass from the data file, merged on the way; the
// data file keeps the producer's bytes until the purge, so a retry after a
// failed copy, and a second send after a crash before the purge, merge the
// original again rather than merge a merge.
LabelPipeline::SendOutcome LabelPipeline::Copy(const std::string& batchPath, const std::string& dataPath,
                                               const std::string& destination,
                                               const std::shared_ptr<LabelSource>& label, const FileStamp& batchChecked,
                                               const FileStamp& dataChecked) {
    FileSystem& files = ports_.files;
    const std::string name = FileNamePart(batchPath, files.Style());
    const bool printingOnly = folderJudgement_ && folderJudgement_->shared && !filesAllowedInSharedFolder_;
    CopyOptions options;
    options.printingOnly = printingOnly;
    options.jobTag = batchPath + "|" + std::to_string(batchChecked.volume) + ":" + std::to_string(batchChecked.file) +
                     ":" + std::to_string(batchChecked.changed);
    if (batchChecked.changed != 0) options.jobChanged = batchChecked.changed;
    options.progress = ports_.copyProgress;
    options.jobName = name;
    const CopyResult copy = files.CopyNoOverwrite(label, destination, options);

    switch (copy.outcome) {
        case CopyOutcome::Busy:
            ReportFailure(batchPath, LogLevel::Info,
                          name + ": " + (copy.failure ? copy.failure->detail : std::string("em uso")) +
                              "; fica para o próximo ciclo.");
            return Defer(batchPath);
        case CopyOutcome::Failed: {
            // A copy that failed is no sent job: its files stay and the next
            // cycle tries again, rather than the purge deleting a label nobody
            // received.
            const FileFailure failure = copy.failure.value_or(FileFailure{});
            if (failure.kind == FileErrorKind::TimedOut || failure.kind == FileErrorKind::Unreachable) {
                stalledThisCycle_.insert(DestinationKey(destination));
            }
            // A refusal for the shared folder's sake is told with why and
            // what to do; any other refusal is the copy's own failure, whose
            // text carries its advice.
            if (failure.kind == FileErrorKind::Refused && (printingOnly || failure.refusal == Refusal::SharedFolder)) {
                failedThisCycle_.insert(batchPath);
                ReportRefusal(batchPath, destination, failure);
                return SendOutcome::CopyFailed;
            }
            std::string text = "Falha ao copiar '" + dataPath + "' para '" + destination + "': " + WithCode(failure);
            if (copy.bytesDelivered > 0) {
                text += "; o destino recebeu " + std::to_string(copy.bytesDelivered) +
                        (copy.bytesTotal > 0 ? " de " + std::to_string(copy.bytesTotal) : std::string()) +
                        " bytes e a etiqueta será enviada de novo inteira";
            }
            return FailJob(batchPath, text);
        }
        case CopyOutcome::SentWithWarning:
            if (!warnedThisCycle_) warnedThisCycle_ = batchPath;
            Log(LogLevel::Warning, "O destino '" + destination + "' recebeu todos os " +
                                       std::to_string(copy.bytesDelivered) + " bytes de " + name +
                                       " e depois informou: " + WithCode(copy.failure.value_or(FileFailure{})) +
                                       ". O trabalho conta como enviado.");
            break;
        case CopyOutcome::SentInPlace:
            if (!writtenInPlaceLogged_) {
                writtenInPlaceLogged_ = true;
                Log(LogLevel::Warning,
                    "O sistema de arquivos de '" + destination +
                        "' não permite pôr um arquivo pronto no lugar sem substituir outro; os arquivos de destino "
                        "são gravados direto com o próprio nome, e uma queda no meio da cópia pode deixar um arquivo "
                        "incompleto.");
            }
            break;
        case CopyOutcome::Sent:
        case CopyOutcome::AlreadyThere: break;
    }

    // The stamps that were checked, not the files as they stand now: a label
    // written under the same name since then is a new job, which the purge
    // must leave for the listing.
    FArquivosImpressos.Add({batchPath, ports_.clock.TickCount(), batchChecked, dataChecked});
    ClearFailure(batchPath, "Falha resolvida: " + name + " foi enviado.");
    const std::string bytes =
        (copy.note.empty() ? "" : copy.note + ", ") + std::to_string(copy.bytesDelivered) + " bytes";
    if (copy.outcome == CopyOutcome::AlreadyThere) {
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
    logoMerge_.ForgetFolderJudgement();
    FolderFailure failure;
    ports_.jobFolder.SetText(PrepareJobFolder(ports_.files, ports_.jobFolder.Text(), &failure));
    if (failure.failure) {
        ReportFailure(kFolderKey, LogLevel::Error,
                      "Não foi possível criar a pasta '" + failure.path + "': " + WithCode(*failure.failure));
    }
    // Pinned before it is judged, so that the folder judged is the one the
    // cycle works in. A folder that cannot be opened is pinned again, or
    // reported, by the listing.
    const std::string folder = ports_.jobFolder.Text();
    pinnedFolder_ = ports_.files.PinFolder(folder) ? std::string() : folder;
    if (!staleTemporariesRemoved_ && !failure.failure) {
        staleTemporariesRemoved_ = true;
        RemoveStaleTemporaries(folder);
    }
    JudgeJobFolder(folder);
}

// A job was listed from the pinned folder: once its path leads elsewhere, the
// job's names may stand for files in a folder nobody judged (where a platform
// still opens some of them by path), so the job waits for the next cycle.
bool LabelPipeline::PinnedFolderSwapped() {
    if (pinnedFolder_.empty() || !ports_.files.PinnedFolderMoved()) return false;
    const std::string folder = pinnedFolder_;  // a copy: the new pin replaces it
    ConfirmPinnedFolder(folder);
    return true;
}

bool LabelPipeline::ConfirmPinnedFolder(const std::string& folder) {
    if (folderSwappedThisCycle_) return false;
    FileSystem& files = ports_.files;
    if (!pinnedFolder_.empty() && pinnedFolder_ == folder && !files.PinnedFolderMoved()) return true;
    const bool swapped = !pinnedFolder_.empty() && pinnedFolder_ == folder;
    pinnedFolder_.clear();
    if (swapped) folderSwappedThisCycle_ = true;
    if (auto failure = files.PinFolder(folder)) {
        listingFailure_ = status::FalhaAoLerPasta(folder, DescribeFolderFailure(*failure));
        ReportFailure(kFolderKey, LogLevel::Error,
                      "Não foi possível ler a pasta '" + folder + "': " + WithCode(*failure));
        return false;
    }
    pinnedFolder_ = folder;
    if (swapped) {
        Log(LogLevel::Warning, "A pasta de trabalhos " + folder +
                                   " foi trocada por outra durante o ciclo; ela é julgada de novo, e os trabalhos "
                                   "dela ficam para o próximo ciclo.");
    }
    JudgeJobFolder(folder);
    return !swapped;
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
    const std::string reason = folderJudgement_->Reason();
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
                                   "; qualquer outro destino é recusado antes de ser aberto.");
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
    // Every other refusal carries its own advice in its text.
    const bool forTheSharedFolder = failure.refusal == Refusal::SharedFolder || failure.refusal == Refusal::None;
    if (!forTheSharedFolder || refusalExplained_) return;
    refusalExplained_ = true;
    std::string reason = folderJudgement_ ? folderJudgement_->Reason() : std::string();
    if (reason.empty()) reason = "sem detalhes";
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
    if (!ConfirmPinnedFolder(folder)) return false;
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

bool LabelPipeline::RemoveJobFiles(const std::string& batchPath, const std::optional<FileStamp>& batchSent,
                                   const std::optional<FileStamp>& dataSent, bool logFailures) {
    FileSystem& files = ports_.files;
    const std::string dataPath = files.ResolveDataFile(DataPath(batchPath, files.Style()));
    struct JobFile {
        const std::string& path;
        const std::optional<FileStamp>& sent;
        bool batch;
    };
    bool batchReplaced = false;
    for (const JobFile& file : {JobFile{batchPath, batchSent, true}, JobFile{dataPath, dataSent, false}}) {
        const std::string& path = file.path;
        if (!files.FileExists(path)) continue;
        const std::optional<FileFailure> failure =
            file.sent ? files.RemoveFileIfSame(path, *file.sent) : files.RemoveFile(path);
        if (!failure) continue;
        if (failure->kind == FileErrorKind::Refused && failure->refusal == Refusal::NotTheFileSent) {
            // Another file was put under the job's name after its last look:
            // it is nobody's sent job, and the listing judges it anew.
            if (file.batch) batchReplaced = true;
            Log(LogLevel::Info, "'" + path + "' foi trocado por outro arquivo depois do envio e não foi excluído.");
        } else if (logFailures) {
            Log(LogLevel::Warning, "Não foi possível excluir '" + path + "': " + WithCode(*failure));
        }
    }
    return batchReplaced || !files.FileExists(batchPath);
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

    if (RemoveJobFiles(batchPath, entry.batchFile, entry.dataFile, true)) {
        if (!files.FileExists(batchPath)) Log(LogLevel::Info, "Excluídos os arquivos de " + name);
        return;
    }
    if (auto stamp = files.Stamp(batchPath)) undeletedBatchFiles_[batchPath] = {*stamp, entry.dataFile};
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
        const bool same = now && *now == it->second.batchFile;
        if (!same || RemoveJobFiles(batchPath, it->second.batchFile, it->second.dataFile, false)) {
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
    if (now && *now == it->second.batchFile) return true;
    undeletedBatchFiles_.erase(it);
    return false;
}

}  // namespace monitor

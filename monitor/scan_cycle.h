// The label pipeline: the scan cycle over the job folder and the purge of printed jobs.
#pragma once

#include "monitor/bounds.h"
#include "monitor/file_system.h"
#include "monitor/logo_merge.h"
#include "monitor/ports.h"
#include "monitor/printed_register.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace monitor {

// Everything the pipeline takes from the window and the platform.
struct PipelinePorts {
    StatusSink& status;
    EnabledFlag& stopButton;
    PeriodicTimer& timer;
    EventPump& pump;
    TextField& jobFolder;
    FileSystem& files;
    Clock& clock;
    DiagnosticLog* log = nullptr;        // optional
    StopRequest* stopRequest = nullptr;  // optional
    // Called while a copy goes forward (bytes moved, a wait turned), so a
    // watchdog can tell a slow copy from a hung one; optional.
    std::function<void()> copyProgress = {};
};

class LabelPipeline {
public:
    explicit LabelPipeline(PipelinePorts ports, std::string logoPath = std::string(kLogoFileName));

    // One scan cycle. Raises nothing: an error stalls the monitor (timer left
    // off, stop/resume control enabled) until it is stopped and started again.
    void ProcessarDiretorio();

    // The listing: refills FArquivos with the new batch files, sorted, and
    // tells whether it found any.
    bool CarregarArquivos(const std::string& folderText);

    // The purge: deletes both files of every job sent more than 15000 ms ago
    // and forgets it.
    void ExcluirArquivosImpressos();

    // True while the register holds this batch file as it stands: a file
    // rewritten since its job was sent is a new job.
    bool ArquivoJaImpresso(const std::string& batchPath);
    static const std::string& ObterArquivo(const RegisterEntry& entry) { return entry.path; }
    std::string ObterDestino(const std::string& batchPath);
    std::shared_ptr<LabelSource> InserirLogomarca(const std::string& dataPath, const FileStamp& checked) {
        return logoMerge_.InserirLogomarca(dataPath, checked);
    }
    void PrepararDiretorio();

    // Whether a job in a job folder judged shared may still be sent to a
    // file, as its owner chose (off by default: such a job may only print).
    void SetFilesAllowedInSharedFolder(bool allowed) { filesAllowedInSharedFolder_ = allowed; }
    // The job folder as the last preparation judged it; nothing before the first.
    const std::optional<FolderJudgement>& FolderJudged() const { return folderJudgement_; }

    const std::vector<std::string>& ListedBatchFiles() const { return FArquivos; }
    const PrintedRegister& Register() const { return FArquivosImpressos; }

private:
    enum class SendOutcome { Sent, CopyFailed, Deferred };

    SendOutcome SendJob(const std::string& batchPath);
    SendOutcome Defer(const std::string& batchPath);
    SendOutcome FailJob(const std::string& batchPath, const std::string& text);
    SendOutcome Copy(const std::string& batchPath, const std::string& dataPath, const std::string& destination,
                     const std::shared_ptr<LabelSource>& label, const FileStamp& batchChecked,
                     const FileStamp& dataChecked);
    void ShowStatus(std::string_view text);
    bool StopRequested() const;
    void DeleteJobFiles(const RegisterEntry& entry);
    // Deletes a job's two files where they exist and are still the files
    // stamped when the job was checked (any file, without a stamp); true once
    // the batch file is gone or another file stands under its name.
    bool RemoveJobFiles(const std::string& batchPath, const std::optional<FileStamp>& batchSent,
                        const std::optional<FileStamp>& dataSent, bool logFailures);
    void RetryUndeletedBatchFiles();
    bool IsUnchangedUndeleted(const std::string& batchPath);
    void RemoveStaleTemporaries(const std::string& folder);
    void JudgeJobFolder(const std::string& folder);
    // True while `folder` is the pinned job folder and its path still leads
    // there. Otherwise pins and judges it anew; a folder put in the pinned
    // one's place ends the cycle's listings (false).
    bool ConfirmPinnedFolder(const std::string& folder);
    bool PinnedFolderSwapped();
    void ReportRefusal(const std::string& batchPath, const std::string& destination, const FileFailure& failure);
    void Log(LogLevel level, const std::string& text);

    // A failure is logged when it starts and when its cause changes, and its
    // end is logged once, so a job that fails every cycle for days writes a
    // few lines, not one per cycle.
    void ReportFailure(const std::string& key, LogLevel level, const std::string& text);
    void ClearFailure(const std::string& key, const std::string& text);
    void ForgetVanishedFailures();

    PipelinePorts ports_;
    LogoMerge logoMerge_;
    std::vector<std::string> FArquivos;
    PrintedRegister FArquivosImpressos;

    // Sent jobs whose batch file the purge could not delete, with the batch
    // file's stamp at that moment: unchanged, it is the same job and must not
    // print again; rewritten, it is a new one.
    struct Undeleted {
        FileStamp batchFile;
        std::optional<FileStamp> dataFile;  // as sent
    };
    std::unordered_map<std::string, Undeleted> undeletedBatchFiles_;
    // Jobs whose copy failed in the running cycle: later listings of the same
    // cycle pass them over, the next cycle tries them again.
    std::unordered_set<std::string> failedThisCycle_;
    // Destinations that timed out or could not be reached in the running
    // cycle (by MatchKey): later jobs for them wait for the next cycle, so
    // one stalled printer costs one bound per cycle, not one per queued job.
    std::unordered_set<std::string> stalledThisCycle_;
    // The first job of the running cycle whose destination reported a
    // problem after it took the whole label: the status line says so.
    std::optional<std::string> warnedThisCycle_;
    bool stalledDeferralLogged_ = false;
    // Jobs still being written (a data file that changed during the wait, or
    // is locked by its writer): left alone until the next cycle.
    std::unordered_set<std::string> deferredThisCycle_;
    // The job folder's listing failed in this cycle: the status line says so.
    std::optional<std::string> listingFailure_;
    // The job folder as pinned in the file layer (empty: nothing pinned).
    // Every step of a cycle goes through that one opened folder; when its
    // path leads to another folder (someone who may write the parent moved
    // it and put theirs in its place), the cycle lists and sends no more.
    std::string pinnedFolder_;
    bool folderSwappedThisCycle_ = false;

    struct Episode {
        LogLevel level;
        std::string text;
    };
    std::unordered_map<std::string, Episode> failures_;
    bool staleTemporariesRemoved_ = false;
    // A destination whose file system cannot put a file in place without
    // replacing another is said once per run.
    bool writtenInPlaceLogged_ = false;

    // A job folder others may write is a way for them to act as this user:
    // its jobs may only print, unless the owner opted in to files.
    std::optional<FolderJudgement> folderJudgement_;
    bool filesAllowedInSharedFolder_ = false;
    // Why a refusal happened and what to do is told once per episode: from
    // the first refused job until a cycle refuses none.
    bool refusalExplained_ = false;
    bool refusedSincePreparation_ = false;
};

}  // namespace monitor

// The one-monitor lock at start-up, never silent when it cannot be taken.
#include "app/job_folder_lock.h"

#include "platform/win32/text.h"

#include <windows.h>

#include <system_error>

namespace app::win32 {

namespace {

// What stands under the lock file's name, where the code alone would not say it.
std::string LockFileCause(unsigned long code) {
    // Each cause ends in "; " because the system's own message is appended straight after it; for
    // other codes the empty text leaves that message to stand alone.
    switch (code) {
        case ERROR_CANT_RESOLVE_FILENAME:
            return "no lugar do arquivo de trava há um link simbólico ou uma junção, que o monitor não segue; ";
        case ERROR_TOO_MANY_LINKS:
            return "o arquivo de trava é outro nome (um link físico) de um arquivo que pode ser de qualquer um; o "
                   "monitor não o usa; ";
        case ERROR_DIRECTORY: return "há uma pasta no lugar do arquivo de trava; ";
        default: return {};
    }
}

// `what` completes the sentence begun here, so it must start with an infinitive that follows
// "pode". The text opens with a space because it comes after a full stop, and is empty for a
// folder that is not shared, so callers append it without a test.
std::string SharedHint(const monitor::FolderJudgement& judgement, const char* what) {
    if (!judgement.shared) return {};
    return std::string(" Outra conta deste computador pode ") + what + ": " + judgement.Reason();
}

}  // namespace

// There are three outcomes: a lock, a null pointer when another holder has it, or the
// std::system_error passed on. A caller has to handle the last two separately.
std::unique_ptr<platform::instance::FolderLock> TakeJobFolderLock(const std::string& folder,
                                                                  const monitor::FolderJudgement& judgement,
                                                                  monitor::DiagnosticLog* log) {
    // The name is appended with no separator, so `folder` must already end in one. This path only
    // serves the log lines; the lock itself is taken from `folder`.
    const std::string lockPath = folder + std::string(platform::instance::kLockFileName);
    try {
        auto lock = platform::instance::TryLockJobFolder(folder);
        // A held lock is an ordinary result, not an exception. Without a log the null pointer is
        // still returned, just with nothing written.
        if (!lock && log) {
            log->Write(monitor::LogLevel::Warning,
                       "O arquivo de trava '" + lockPath + "' está em uso: outro monitor já atende a pasta " + folder +
                           "; esta cópia termina." +
                           SharedHint(judgement,
                                      "estar segurando a trava para impedir a impressão, pois a pasta "
                                      "não é só sua"));
        }
        return lock;
    } catch (const std::system_error& error) {
        if (log) {
            // std::error_code keeps its value as an int, while Windows error codes are unsigned
            // long; one converted value serves the cause, the system's message and the printed
            // number.
            const auto code = static_cast<unsigned long>(error.code().value());
            log->Write(monitor::LogLevel::Warning,
                       "Não foi possível abrir o arquivo de trava '" + lockPath + "': " + LockFileCause(code) +
                           platform::win32::SystemMessage(code) + " (código " + std::to_string(code) +
                           "); o monitor não pode atender a pasta " + folder + " e termina." +
                           SharedHint(judgement,
                                      "ter criado a trava, ou algo no lugar dela, pois a pasta não é só "
                                      "sua"));
        }
        // Raises the same exception object, so the caller still gets the original error code after
        // the log line is written.
        throw;
    }
}

}  // namespace app::win32

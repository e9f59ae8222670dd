// The one-monitor lock at start-up, never silent when it cannot be taken.
#include "app/job_folder_lock.h"

#include "platform/win32/text.h"

#include <system_error>

namespace app::win32 {

namespace {

std::string SharedHint(const monitor::FolderJudgement& judgement, const char* what) {
    if (!judgement.shared) return {};
    return std::string(" Outra conta deste computador pode ") + what + ": " + judgement.Reason();
}

}  // namespace

std::unique_ptr<platform::instance::FolderLock> TakeJobFolderLock(const std::string& folder,
                                                                  const monitor::FolderJudgement& judgement,
                                                                  monitor::DiagnosticLog* log) {
    const std::string lockPath = folder + std::string(platform::instance::kLockFileName);
    try {
        auto lock = platform::instance::TryLockJobFolder(folder);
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
            const auto code = static_cast<unsigned long>(error.code().value());
            log->Write(monitor::LogLevel::Warning,
                       "Não foi possível abrir o arquivo de trava '" + lockPath +
                           "': " + platform::win32::SystemMessage(code) + " (código " + std::to_string(code) +
                           "); o monitor não pode atender a pasta " + folder + " e termina." +
                           SharedHint(judgement,
                                      "ter criado a trava, ou algo no lugar dela, pois a pasta não é só "
                                      "sua"));
        }
        throw;
    }
}

}  // namespace app::win32

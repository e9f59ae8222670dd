// The window program's hold on its job folder, and what the log says when it cannot take it.
#pragma once

#include "monitor/file_system.h"
#include "monitor/ports.h"
#include "platform/instance_lock.h"

#include <memory>
#include <string>

namespace app::win32 {

// Takes the prepared job folder for this program. When another holder has
// its lock file open, logs at AVISO that it is held and returns nothing. When
// the lock file cannot be opened at all (no permission, a folder in its
// place), logs at AVISO that it cannot be opened, with the system's cause,
// and raises the std::system_error again for start-up to report. In a shared
// folder (`judgement`) both lines add that another account of the machine
// can hold or block the lock, and why the folder is shared. `log` may be null.
std::unique_ptr<platform::instance::FolderLock> TakeJobFolderLock(const std::string& folder,
                                                                  const monitor::FolderJudgement& judgement,
                                                                  monitor::DiagnosticLog* log);

}  // namespace app::win32

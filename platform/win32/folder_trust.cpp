#include "platform/folder_trust.h"

namespace platform::files {

// Not judged here yet: every folder counts as private, as before, and a job
// may be sent to any destination.
monitor::FolderJudgement JudgeJobFolder(const std::string& /*folderWithDelimiter*/) { return {}; }

}  // namespace platform::files

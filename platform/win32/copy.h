// The Win32 copy of a label to its destination, on a thread of its own while the asking thread waits.
#pragma once

#include "monitor/file_system.h"
#include "platform/win32/files.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::files::win32 {

// The pipeline's terms for a system error code, with the system's message.
monitor::FileFailure FailureFromCode(DWORD code);

struct CopyJob;
struct MadeFiles;

// Sends labels to their destinations, one copy at a time, each on a worker thread that reads the label once, front
// to back. A printer (a port, NUL, a shared printer) is written directly; anything else that opens as a device or a
// pipe too. A new file is written into a hidden file beside it and put in place without replacing anything; an
// existing file is never written, and counts as delivered only when it holds exactly the label and shows that this
// job put it there.
//
// It outlives single copies for what they leave behind: a copy given up on still holds its destination until its
// thread ends, and the files this run made tell this job's own earlier delivery from another job's label.
class CopyEngine {
public:
    explicit CopyEngine(CopySettings settings);
    ~CopyEngine();
    CopyEngine(const CopyEngine&) = delete;
    CopyEngine& operator=(const CopyEngine&) = delete;

    // Called on one thread, the one that waits for the copies.
    monitor::CopyResult Copy(const std::shared_ptr<monitor::LabelSource>& label, const std::string& to,
                             const monitor::CopyOptions& options);

    // A destination that is no name to open but a sink of its own (an installed printer's spooler). The sink runs
    // on the copy's worker thread under the same no-progress bound as any copy: it reads the label, tells
    // `progress` how many bytes its destination took after every call that could take some (false back: the copy
    // was cancelled, so it gives up at once), calls `handedOver` once its destination has every byte (whatever it
    // does after that, such as closing, cannot take the label back: a copy given up on from then on counts as sent,
    // with a warning), and says what came of it. `key` names the destination, so that a sink given up on keeps it
    // busy.
    using LabelSink = std::function<monitor::CopyResult(monitor::ReadStream& label,
                                                        const std::function<bool(std::uint64_t taken)>& progress,
                                                        const std::function<void()>& handedOver)>;
    monitor::CopyResult CopyToSink(const std::shared_ptr<monitor::LabelSource>& label, const std::wstring& key,
                                   LabelSink sink, const monitor::CopyOptions& options);

private:
    std::optional<monitor::CopyResult> AfterGivenUp(const std::wstring& key, const std::string& jobTag);
    monitor::CopyResult Launch(const std::shared_ptr<CopyJob>& job, const monitor::CopyOptions& options);

    struct GivenUp {
        std::wstring key;
        std::shared_ptr<CopyJob> job;
    };

    CopySettings settings_;
    std::shared_ptr<MadeFiles> made_;
    std::vector<GivenUp> givenUp_;
};

}  // namespace platform::files::win32

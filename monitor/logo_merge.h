// The logo merge: puts the logo file's bytes where a data file asks for them.
#pragma once

#include "monitor/bounds.h"
#include "monitor/file_system.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

inline constexpr std::string_view kLogoFileName = "Logomarca.prn";
// A data file line that is exactly this text becomes the logo's bytes.
inline constexpr std::string_view kLogoMarker = "{{{ESPKORVELLOGO}}}";

// The data file is held by a program still writing it: the job is not ready
// and is left for a later cycle, which is no failure.
class DataFileBusy : public std::runtime_error {
public:
    DataFileBusy() : std::runtime_error("arquivo de dados em uso por outro programa") {}
};

// The data file opened is not the one that was checked before the wait (it
// was written or replaced in between): the job is left for a later cycle.
class DataFileChanged : public std::runtime_error {
public:
    DataFileChanged() : std::runtime_error("arquivo de dados gravado de novo") {}
};

// The data file could not be opened (missing, denied) while there is no logo
// to merge: the copy's failure, not the merge's.
class DataFileUnreadable : public std::runtime_error {
public:
    explicit DataFileUnreadable(FileFailure failure)
        : std::runtime_error(failure.detail), failure_(std::move(failure)) {}
    const FileFailure& Failure() const { return failure_; }

private:
    FileFailure failure_;
};

// Rewrites a stream of data file bytes: every line followed by CR LF, each
// line that is exactly the marker replaced by the logo's bytes. Lines may
// straddle the blocks it is given; it holds back at most a marker's length.
// Lines that already end in CR LF go to the sink many at a time, as given.
class MarkerSplicer {
public:
    using Sink = std::function<void(std::string_view)>;
    MarkerSplicer(std::string_view logo, Sink sink) : logo_(logo), sink_(std::move(sink)) {}

    void Feed(std::string_view block);
    // The bytes after the last line end form the last line.
    void Finish();

private:
    void Partial(std::string_view part);
    void EndLine();

    std::string_view logo_;
    Sink sink_;
    std::string held_;          // the line so far, while it may still be the marker
    bool lineStarted_ = false;  // some byte of the current line was seen
    bool passedOn_ = false;     // the current line is no marker and went out as it came
    bool skipLf_ = false;       // the last line ended at a CR: one LF after it belongs to it
};

class LogoMerge {
public:
    // The logo is looked up by its bare name in the current directory unless
    // told otherwise.
    explicit LogoMerge(FileSystem& files, std::string logoPath = std::string(kLogoFileName),
                       std::uint64_t maxLogoBytes = kMaxLogoBytes);

    // Opens the label of a data file: with the logo file present, the data
    // file's bytes with the logo spliced in as they are read; without it, the
    // data file's own bytes. Nothing is written anywhere: the merge happens on
    // the way to the destination, and the data file keeps the producer's
    // bytes. `checked` is the data file's stamp from before the wait: the file
    // opened must still be that one.
    // Throws JobError (logo unreadable or too large; with the logo, a data
    // file that cannot be read), JobFileRefused, DataFileBusy, DataFileChanged
    // or, without the logo, DataFileUnreadable.
    // A logo that is a link, or that lies in a folder another account may
    // write, is not used: JobFileRefused, naming where it is and why.
    std::shared_ptr<LabelSource> InserirLogomarca(const std::string& dataPath, const FileStamp& checked);

    // The logo's folder is judged again at the next label that needs the
    // logo: once a cycle, as the job folder is.
    void ForgetFolderJudgement() { logoFolder_.reset(); }

    const std::string& LogoPath() const { return logoPath_; }

private:
    std::shared_ptr<const HeldFile> ReadLogo();

    FileSystem& files_;
    std::string logoPath_;
    std::uint64_t maxLogoBytes_;
    std::optional<FolderJudgement> logoFolder_;
};

// The label of an opened data file (see LogoMerge): its own bytes when `logo`
// is null, merged otherwise. Reads no further than `checked.size`.
std::shared_ptr<LabelSource> MakeLabel(std::unique_ptr<ReadStream> data, std::string path, const FileStamp& checked,
                                       std::shared_ptr<const HeldFile> logo);

// Sends a data file's own bytes, as they stand, to a destination: the copy
// of a file without a job around it (tools and tests). A writer holding the
// file makes it Busy; a file that cannot be opened, Failed.
CopyResult SendFile(FileSystem& files, const std::string& from, const std::string& to, const CopyOptions& options = {});

}  // namespace monitor

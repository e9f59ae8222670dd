// The logo merge: puts the logo file's bytes where a data file asks for them.
#pragma once

#include "monitor/bounds.h"
#include "monitor/file_system.h"

#include <cstdint>
#include <functional>
#include <memory>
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

    // With the logo file present, writes the merged data file to a temporary
    // file beside it and returns that replacement, finished and ready to be
    // copied; the data file itself is untouched until the caller commits.
    // Without the logo file, returns nothing. Throws JobError (the data file
    // left byte for byte as it was, no temporary file) or DataFileBusy.
    std::unique_ptr<TemporaryFile> InserirLogomarca(const std::string& dataPath);

    const std::string& LogoPath() const { return logoPath_; }

private:
    FileSystem& files_;
    std::string logoPath_;
    std::uint64_t maxLogoBytes_;
};

}  // namespace monitor

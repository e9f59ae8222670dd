// The logo merge: puts the logo file's bytes where a data file asks for them.
#pragma once

#include "monitor/file_system.h"

#include <string>
#include <string_view>
#include <unordered_map>

namespace monitor {

inline constexpr std::string_view kLogoFileName = "Logomarca.prn";
// A data file line that is exactly this text becomes the logo's bytes.
inline constexpr std::string_view kLogoMarker = "{{{ESPKORVELLOGO}}}";

class LogoMerge {
public:
    // The logo is looked up by its bare name in the current directory unless
    // told otherwise.
    explicit LogoMerge(FileSystem& files, std::string logoPath = std::string(kLogoFileName));

    // With the logo file present, rewrites the data file: every line followed
    // by CR LF, each marker line replaced by the logo's bytes. Without it, does
    // nothing. Throws JobError, the data file left byte for byte as it was.
    void InserirLogomarca(const std::string& dataPath);

    // The job went out: its data file needs no memory of its merge any more.
    void Forget(const std::string& dataPath) { merged_.erase(dataPath); }

private:
    FileSystem& files_;
    std::string logoPath_;
    // Data files merged but not yet sent, with their stamp after the merge. A
    // second merge of the same bytes would read the logo's own CR, LF and NUL
    // bytes as line ends and corrupt it, so an unchanged file is left alone.
    std::unordered_map<std::string, FileStamp> merged_;
};

}  // namespace monitor

#include "monitor/job_files.h"

#include "monitor/status_texts.h"
#include "monitor/text_lines.h"

#include <vector>

namespace monitor {

FileError::FileError(std::string operation, std::string path, FileFailure failure)
    : std::runtime_error(operation + " '" + path + "': " + failure.detail),
      operation_(std::move(operation)),
      path_(std::move(path)),
      failure_(std::move(failure)) {}

std::string PrepareJobFolder(FileSystem& files, const std::string& folderText) {
    const PathStyle style = files.Style();
    const std::string folder = DirectoryPart(folderText, style);

    std::vector<std::string> missing;
    for (std::string level = folder; !level.empty() && !files.FolderExists(level);) {
        std::string parent = DirectoryPart(level, style);
        if (parent == level) break;  // a drive or the root is taken as existing
        missing.push_back(level);
        level = std::move(parent);
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) files.MakeFolder(*it);

    return folder + FolderDelimiter(style);
}

std::string DescribeFileFailure(const FileFailure& failure, std::string_view whichFile) {
    std::string cause(whichFile);
    switch (failure.kind) {
        case FileErrorKind::NotFound: return cause + " não encontrado";
        case FileErrorKind::AccessDenied: return "acesso negado ao " + cause;
        case FileErrorKind::InUse: return cause + " em uso por outro programa";
        case FileErrorKind::NoSpace: return "disco cheio ao gravar o " + cause;
        case FileErrorKind::NotRegularFile: return cause + " não é um arquivo comum";
        case FileErrorKind::TimedOut: return "tempo esgotado ao acessar o " + cause;
        case FileErrorKind::Other: break;
    }
    return "falha ao acessar o " + cause;
}

namespace {

bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

std::string ReadDestination(FileSystem& files, const std::string& batchPath) {
    std::string bytes;
    try {
        bytes = files.ReadAll(batchPath);
    } catch (const FileError& error) {
        throw JobError(DescribeFileFailure(error.Failure(), "arquivo de lote"));
    }
    const std::vector<std::string> lines = SplitLines(bytes, NulByte::EndsText);
    if (lines.empty()) throw JobError("arquivo de lote vazio");

    std::string_view line = lines.front();
    if (const std::size_t mark = line.find('>'); mark != std::string_view::npos) {
        line.remove_prefix(mark + 1);
    }
    while (!line.empty() && IsBlankOrControl(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlankOrControl(line.back())) line.remove_suffix(1);
    return files.DecodeBatchText(std::string(line));
}

}  // namespace monitor

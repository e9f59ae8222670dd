/*
 * Finds where a job wants its label sent, and words file failures in Portuguese. ReadDestination()
 * drives the reading: it opens the batch file, ReadFirstLine() gathers bytes up to the end of the
 * first line, DestinationOf() cuts the target out, and the file system decodes that last. File
 * errors on the way become job exceptions. PrepareJobFolder() works apart from this and makes the
 * folder levels that do not exist yet.
 */
#include "monitor/job_files.h"

#include "monitor/status_texts.h"

#include <algorithm>
#include <optional>
#include <vector>

namespace monitor {

// The base class is initialized first, so the message is built from the arguments before the
// members move them away.
FileError::FileError(std::string operation, std::string path, FileFailure failure)
    : std::runtime_error(operation + " '" + path + "': " + failure.detail),
      operation_(std::move(operation)),
      path_(std::move(path)),
      failure_(std::move(failure)) {}

FileFailure RefusedFailure(Refusal refusal, std::string detail, int systemCode) {
    FileFailure failure;
    failure.kind = FileErrorKind::Refused;
    failure.systemCode = systemCode;
    failure.detail = std::move(detail);
    failure.refusal = refusal;
    return failure;
}

std::string TooLargeText(std::uint64_t size, std::uint64_t maxBytes) {
    constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
    // A limit of 2097152 reads "2 MiB" and one of 1500 reads "1500 bytes"; zero is kept out of the
    // MiB form.
    const std::string limit = maxBytes % kMiB == 0 && maxBytes > 0 ? std::to_string(maxBytes / kMiB) + " MiB"
                                                                   : std::to_string(maxBytes) + " bytes";
    return "o arquivo tem " + std::to_string(size) + " bytes, mais que o limite de " + limit;
}

// Climbs from the wanted folder to the first level that exists, then creates the missing ones on
// the way back down. The path is returned with its delimiter even when a level could not be made,
// so a caller learns of that only through `failure`, which may be null.
std::string PrepareJobFolder(FileSystem& files, const std::string& folderText, FolderFailure* failure) {
    const PathStyle style = files.Style();
    const std::string folder = DirectoryPart(folderText, style);

    std::vector<std::string> missing;
    for (std::string level = folder; !level.empty() && !files.FolderExists(level);) {
        std::string parent = DirectoryPart(level, style);
        if (parent == level) break;  // a drive or the root is taken as existing
        missing.push_back(level);
        level = std::move(parent);
    }
    std::reverse(missing.begin(), missing.end());  // outermost first
    for (const std::string& level : missing) {
        // Keeps the first failure, the outermost level's, since those further in often just follow
        // from it. The remaining levels are still tried.
        if (auto made = files.MakeFolder(level); made && failure != nullptr && !failure->failure) {
            *failure = {level, *made};
        }
    }

    return folder + FolderDelimiter(style);
}

// `whichFile` is put into the sentences as it stands, so it must be a masculine Portuguese noun
// without its article, such as "arquivo de lote".
std::string DescribeFileFailure(const FileFailure& failure, std::string_view whichFile) {
    std::string cause(whichFile);
    switch (failure.kind) {
        case FileErrorKind::NotFound: return cause + " não encontrado";
        case FileErrorKind::AccessDenied: return "acesso negado ao " + cause;
        case FileErrorKind::InUse: return cause + " em uso por outro programa";
        case FileErrorKind::NoSpace: return "disco cheio ao gravar o " + cause;
        case FileErrorKind::NotRegularFile: return cause + " não é um arquivo comum";
        case FileErrorKind::TimedOut: return "tempo esgotado ao acessar o " + cause;
        case FileErrorKind::Unreachable: return cause + " inacessível";
        case FileErrorKind::Refused: return cause + " recusado";
        case FileErrorKind::Other: break;
    }
    return "falha ao acessar o " + cause;
}

std::string DescribeFolderFailure(const FileFailure& failure) {
    switch (failure.kind) {
        case FileErrorKind::NotFound: return "pasta não encontrada";
        case FileErrorKind::AccessDenied: return "acesso negado";
        case FileErrorKind::NotRegularFile: return "não é uma pasta";
        default: break;
    }
    return "erro " + std::to_string(failure.systemCode);
}

namespace {

// The cast matters where char is signed: a byte such as 0xE7 would be -25 there, and accented
// letters would be trimmed as blanks.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

// Returns nothing for a file that is empty or starts with a NUL, but an empty string when the file
// starts with a line break. Throws JobError for a line over the limit.
std::optional<std::string> ReadFirstLine(ReadStream& file) {
    std::string bytes;
    char block[4096];
    // Only the first line matters: reading stops at its end, so a huge batch
    // file costs no more than a small one.
    for (std::size_t searched = 0;;) {
        // The explicit length 3 keeps the NUL in the set; without it the view would end before
        // that character.
        const std::size_t end = bytes.find_first_of(std::string_view("\r\n\0", 3), searched);
        if (end != std::string::npos) {
            // A NUL ends the text: before any byte of a line, there is none.
            if (end == 0 && bytes[0] == '\0') return std::nullopt;
            bytes.resize(end);
            break;
        }
        // The next search starts at the bytes about to be added, so earlier ones are not scanned
        // again.
        searched = bytes.size();
        if (bytes.size() > kMaxFirstLineBytes) break;
        const std::size_t got = file.Read(block, sizeof block);
        // A last line without a line break still counts as a line.
        if (got == 0) {
            if (bytes.empty()) return std::nullopt;
            break;
        }
        bytes.append(block, got);
    }
    // Measured after the cut at the line's end, so a short line passes even when the block read
    // with it went over the limit.
    if (bytes.size() > kMaxFirstLineBytes) throw JobError("primeira linha do arquivo de lote longa demais");
    return bytes;
}

std::string DestinationOf(std::string_view line) {
    // The first '>' decides: "type a.txt > LPT1 " gives "LPT1", and "a >> b" gives "> b". A line
    // without one is taken whole as the destination.
    if (const std::size_t mark = line.find('>'); mark != std::string_view::npos) {
        line.remove_prefix(mark + 1);
    }
    while (!line.empty() && IsBlankOrControl(line.front())) line.remove_prefix(1);
    while (!line.empty() && IsBlankOrControl(line.back())) line.remove_suffix(1);
    return std::string(line);
}

std::string ReadDestination(FileSystem& files, const std::string& batchPath) {
    std::optional<std::string> first;
    try {
        // The opened stream is a temporary, so its hold on the batch file ends with this
        // statement, whether a line was read or an exception left it.
        first = ReadFirstLine(*files.OpenRead(batchPath));
    } catch (const FileError& error) {
        // Busy and refused files get exceptions of their own, so callers can tell them from a job
        // that failed; other causes become a JobError with a readable text.
        if (error.Failure().kind == FileErrorKind::InUse) throw BatchFileBusy();
        if (error.Failure().kind == FileErrorKind::Refused) throw JobFileRefused(error.Failure().detail);
        throw JobError(DescribeFileFailure(error.Failure(), "arquivo de lote"));
    }
    if (!first) throw JobError("arquivo de lote vazio");
    // The line is cut while still raw bytes, and only the destination is decoded. It may be empty,
    // which is not treated as an error here.
    return files.DecodeBatchText(DestinationOf(*first));
}

}  // namespace monitor

// The path text rules of the job folder protocol: directory part and data path.
#pragma once

#include <string>
#include <string_view>

namespace monitor {

// Windows: backslash between folders, colon after a drive letter.
// Posix: the forward slash is the only delimiter.
enum class PathStyle { Windows, Posix };

char FolderDelimiter(PathStyle style);

// The folder part of a path text, as the job folder preparation takes it:
// "C:\Pasta\Sub" -> "C:\Pasta", "C:\Pasta\" -> "C:\Pasta", "C:\" -> "C:\".
std::string DirectoryPart(std::string_view text, PathStyle style);

// The file name after the last delimiter (the whole text if there is none).
std::string FileNamePart(std::string_view path, PathStyle style);

// The data file paired with a batch file: its last extension replaced by ".txt".
std::string DataPath(std::string_view batchPath, PathStyle style);

// The folder part of a path up to and including its last delimiter ("" when
// there is none), so that folder + FileNamePart gives the path back.
std::string FolderWithDelimiter(std::string_view path, PathStyle style);

// Every temporary file the monitor writes into the job folder starts so: a
// leading dot hides it and keeps it from ever ending in ".bat".
inline constexpr std::string_view kTemporaryPrefix = ".etiquetas-tmp-";

// The temporary file beside a file that is being rewritten. Named from a hash
// of the file's name, so it stays short whatever the name's length (a long
// name plus a suffix would pass the file system's 255-byte limit).
std::string TemporaryPathFor(std::string_view path, PathStyle style);

}  // namespace monitor

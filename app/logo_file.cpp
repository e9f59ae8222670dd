/*
 * Settles the logo's path by looking in the start folder and then beside the program, and pairs
 * the path with a log line that tells which folder supplied it or that neither did.
 */
#include "app/logo_file.h"

#include "monitor/logo_merge.h"
#include "monitor/paths.h"

namespace app::win32 {

namespace {

std::string InFolder(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    const char last = folder.back();
    // A backslash is added only where none is needed yet: "D:\" and "x.prn" give "D:\x.prn". After
    // a bare "D:" one would turn the drive's current folder into its root.
    return folder + (last == '\\' || last == '/' || last == ':' ? "" : "\\") + std::string(name);
}

}  // namespace

LogoChoice ChooseLogo(monitor::FileSystem& files, const std::string& startFolder, const std::string& programPath) {
    const std::string name(monitor::kLogoFileName);
    const std::string inStartFolder = InFolder(startFolder, name);
    // The start folder is tested first, so its logo wins when both folders hold one.
    if (files.FileExists(inStartFolder)) {
        return {inStartFolder, "Logomarca: " + inStartFolder + " (na pasta de início do programa)."};
    }
    const std::string programFolder = monitor::DirectoryPart(programPath, monitor::PathStyle::Windows);
    const std::string besideProgram = InFolder(programFolder, name);
    if (files.FileExists(besideProgram)) {
        return {besideProgram, "Logomarca: " + besideProgram + " (na pasta do programa; não há " + name +
                                   " na pasta de início " + startFolder + ")."};
    }
    // Looked for again at every label where it was first looked for, never
    // wherever the working directory may be by then.
    return {inStartFolder, "Sem logomarca: não há " + name + " na pasta de início (" + startFolder +
                               ") nem na pasta do programa (" + programFolder + "); as etiquetas vão como estão."};
}

}  // namespace app::win32

// Where the window program finds its logo: the start folder first, then the program's own folder, and the log line
// that says which, against real folders.
#include "app/logo_file.h"
#include "platform/files.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LogoFile, TheStartFolderComesFirstThenTheProgramsFolderAndNeitherIsSaidWithBoth) {
    testing_support::TempFolder temp;
    temp.MakeFolder("inicio");
    temp.MakeFolder("programa");
    const auto files = platform::files::MakeNativeFileSystem();
    // The start folder with its final backslash, as GetCurrentDirectoryW gives a drive's root.
    const std::string start = temp.PathOf("inicio") + "\\";
    const std::string program = temp.PathOf("programa/KorvelEspecificoServicoImpressorasTermicas.exe");

    const app::win32::LogoChoice none = app::win32::ChooseLogo(*files, start, program);
    EXPECT_EQ(none.path, temp.PathOf("inicio/Logomarca.prn"))
        << "a logo put into the start folder later is still found there, whatever the working folder becomes";
    EXPECT_NE(none.logText.find("Sem logomarca"), std::string::npos) << none.logText;
    EXPECT_NE(none.logText.find(start), std::string::npos) << none.logText;
    EXPECT_NE(none.logText.find(temp.PathOf("programa")), std::string::npos) << none.logText;

    // Started at logon from the Run key, in a folder without the logo: the one beside the program.
    temp.Write("programa/Logomarca.prn", "^FO0,0^GFA^FS");
    const app::win32::LogoChoice beside = app::win32::ChooseLogo(*files, start, program);
    EXPECT_EQ(beside.path, temp.PathOf("programa/Logomarca.prn"));
    EXPECT_EQ(beside.logText.rfind("Logomarca: " + beside.path + " (na pasta do programa", 0), 0u) << beside.logText;

    temp.Write("inicio/Logomarca.prn", "^FO0,0^GFB^FS");
    const app::win32::LogoChoice first = app::win32::ChooseLogo(*files, start, program);
    EXPECT_EQ(first.path, temp.PathOf("inicio/Logomarca.prn"));
    EXPECT_EQ(first.logText.rfind("Logomarca: " + first.path + " (na pasta de início", 0), 0u) << first.logText;
}

}  // namespace

// The MSI for managed desks, as the package target makes it, under Wine: a silent per-user install puts the program,
// its LEIA-ME and a Start-menu shortcut under the user's profile and lists the program with its version; the
// installed program, started as at logon from a folder without the logo, finds the logo beside it, registers itself
// and prints; a silent uninstall leaves neither the files nor the shortcut nor the Run value.
//
// Usage: msi_e2e --msi=PATH.msi [gtest options]
#include "driver.h"

#include "platform/win32/text.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <msi.h>
#include <msiquery.h>
#include <shlobj.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using namespace std::chrono_literals;
using platform::win32::Narrow;

std::wstring g_msi;

constexpr wchar_t kProgram[] = L"KorvelEspecificoServicoImpressorasTermicas.exe";
constexpr wchar_t kShortcut[] = L"Monitor de etiquetas térmicas.lnk";
const std::string kLogo = "^FO20,20^GFA,2,2,1,FF^FS";

std::wstring KnownFolder(int csidl) {
    wchar_t path[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path))) return {};
    return path;
}

// A property of the package itself, read from its database.
std::wstring PackageProperty(const std::wstring& name) {
    MSIHANDLE database = 0;
    if (MsiOpenDatabaseW(g_msi.c_str(), MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS) return {};
    std::wstring value;
    MSIHANDLE view = 0;
    const std::wstring query = L"SELECT `Value` FROM `Property` WHERE `Property`='" + name + L"'";
    if (MsiDatabaseOpenViewW(database, query.c_str(), &view) == ERROR_SUCCESS) {
        MSIHANDLE record = 0;
        if (MsiViewExecute(view, 0) == ERROR_SUCCESS && MsiViewFetch(view, &record) == ERROR_SUCCESS) {
            wchar_t text[256] = {};
            DWORD size = 256;
            if (MsiRecordGetStringW(record, 1, text, &size) == ERROR_SUCCESS) value = text;
            MsiCloseHandle(record);
        }
        MsiCloseHandle(view);
    }
    MsiCloseHandle(database);
    return value;
}

// What the list of installed programs shows of a product; nothing when it is not installed.
std::optional<std::wstring> InstalledProperty(const std::wstring& product, const wchar_t* property) {
    wchar_t text[256] = {};
    DWORD size = 256;
    if (MsiGetProductInfoW(product.c_str(), property, text, &size) != ERROR_SUCCESS) return std::nullopt;
    return std::wstring(text);
}

// msiexec with `arguments`, silent; its exit status, or nothing when it did not end in time.
std::optional<DWORD> Msiexec(const std::wstring& arguments) {
    std::wstring commandLine = L"msiexec.exe " + arguments + L" \"" + g_msi + L"\" /qn";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
        ADD_FAILURE() << "msiexec did not start: " << GetLastError();
        return std::nullopt;
    }
    const platform::win32::UniqueHandle process(info.hProcess);
    const platform::win32::UniqueHandle thread(info.hThread);
    if (WaitForSingleObject(process.Get(), 180000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD status = 0;
    GetExitCodeProcess(process.Get(), &status);
    return status;
}

TEST(Msi, InstallsForTheUserStartsTheProgramWithItsLogoAndUninstallsWithoutATrace) {
    ASSERT_FALSE(g_msi.empty()) << "--msi= is missing";
    ASSERT_TRUE(e2e::Exists(g_msi)) << Narrow(g_msi) << " is missing: the package target makes it";
    const std::wstring product = PackageProperty(L"ProductCode");
    const std::wstring version = PackageProperty(L"ProductVersion");
    ASSERT_FALSE(product.empty());
    const std::wstring folder = KnownFolder(CSIDL_LOCAL_APPDATA) + L"\\Programs\\EtiquetasTermicas\\";
    const std::wstring program = folder + kProgram;
    const std::wstring shortcut = KnownFolder(CSIDL_PROGRAMS) + L"\\" + kShortcut;
    // Under Wine an installer's shortcut also becomes a menu entry of the Linux desktop, in the real home folder.
    SetEnvironmentVariableW(L"WINEDLLOVERRIDES", L"winemenubuilder.exe=d");
    // A run that stopped half way leaves it installed.
    if (MsiQueryProductStateW(product.c_str()) == INSTALLSTATE_DEFAULT) Msiexec(L"/x");
    e2e::DeleteRunValue(kProgram);
    e2e::CleanJobFolder();

    ASSERT_EQ(Msiexec(L"/i"), 0u);
    EXPECT_TRUE(e2e::Exists(program));
    EXPECT_TRUE(e2e::Exists(folder + L"LEIA-ME.txt"));
    EXPECT_TRUE(e2e::Exists(shortcut)) << Narrow(shortcut);
    EXPECT_EQ(MsiQueryProductStateW(product.c_str()), INSTALLSTATE_DEFAULT);
    EXPECT_EQ(InstalledProperty(product, INSTALLPROPERTY_VERSIONSTRING), version);
    EXPECT_EQ(InstalledProperty(product, INSTALLPROPERTY_INSTALLEDPRODUCTNAME),
              L"Monitor de impressão de etiquetas térmicas");
    // Installed for the user alone: no administrator was needed.
    EXPECT_EQ(InstalledProperty(product, L"AssignmentType"), L"0");
    const auto installedRun = e2e::RunValue(kProgram);
    ASSERT_TRUE(installedRun.has_value()) << "the install does not start the program at the next logon";
    EXPECT_EQ(installedRun->text, L"\"" + program + L"\"");

    // Started as the Run value starts it at logon: in a folder of Windows' choosing, without the logo, which the
    // user put beside the program.
    ASSERT_TRUE(e2e::WriteAll(folder + L"Logomarca.prn", kLogo));
    e2e::DeleteRunValue(kProgram);
    const std::wstring work = e2e::MakeWorkFolder(L"msi-e2e-");
    {
        e2e::ProgramProcess started(program, work);
        ASSERT_TRUE(started.Started()) << "CreateProcessW failed: " << started.StartError();
        e2e::ProgramWindows windows;
        ASSERT_TRUE(
            e2e::WaitUntil([&] { return e2e::FindProgramWindows(started.Id(), windows) || !started.Running(); }, 60s));
        ASSERT_TRUE(started.Running()) << "the installed program ended";
        EXPECT_TRUE(e2e::WaitUntil([&] { return e2e::RunValue(kProgram).has_value(); }, 30s))
            << "the installed program did not register itself";
        EXPECT_EQ(e2e::RunValue(kProgram).value_or(e2e::RegistryValue{}).text, e2e::AutostartData(program));

        const e2e::TestJob job{L"e2e", "^XA\r\n{{{ESPKORVELLOGO}}}\r\n^FDmsi^FS^XZ\r\n", work + L"\\out\\msi.prn"};
        ASSERT_TRUE(job.Drop());
        EXPECT_TRUE(e2e::WaitUntil(
            [&] { return e2e::ReadAll(job.destination) == "^XA\r\n" + kLogo + "\r\n^FDmsi^FS^XZ\r\n"; }, 30s))
            << "the label went out as " << e2e::ReadAll(job.destination);

        SendMessageTimeoutW(windows.form, WM_ENDSESSION, TRUE, 0, SMTO_ABORTIFHUNG, 10000, nullptr);
        EXPECT_EQ(started.WaitForExit(30s), 0u);
    }
    // The logo is the user's own file: it stays through an uninstall, so the user takes it away first.
    DeleteFileW((folder + L"Logomarca.prn").c_str());

    ASSERT_EQ(Msiexec(L"/x"), 0u);
    EXPECT_FALSE(e2e::Exists(program));
    EXPECT_FALSE(e2e::Exists(folder + L"LEIA-ME.txt"));
    EXPECT_EQ(GetFileAttributesW(folder.c_str()), INVALID_FILE_ATTRIBUTES) << "the program's folder stays";
    EXPECT_FALSE(e2e::Exists(shortcut));
    EXPECT_FALSE(e2e::RunValue(kProgram).has_value()) << "the Run value stays";
    EXPECT_NE(MsiQueryProductStateW(product.c_str()), INSTALLSTATE_DEFAULT);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--msi=", 0) == 0) g_msi = e2e::WindowsPath(arg.substr(6));
    }
    return RUN_ALL_TESTS();
}

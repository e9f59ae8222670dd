// The registry side of the autostart value, against the real registry (Wine's, in the test run) under a scratch key.
#include "app/registry_run_key.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <memory>
#include <string>
#include <utility>

namespace {

// Checks what the autostart code leaves in the registry by reading it back with the Windows API
// instead of the code under test. Each test works in a key under HKEY_CURRENT_USER named after the
// process id, so test processes running at once do not share it. Tests write through OpenRunKey or
// RegisterAutostart, then compare type and data from Read. The destructor removes the whole tree,
// also after a failed assertion, so the next test starts without the key.
class RegistryRunKeyTest : public ::testing::Test {
protected:
    ~RegistryRunKeyTest() override { RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()); }

    // The stored value as the registry gives it back: type, size and data.
    struct Stored {
        DWORD type = REG_NONE;
        DWORD bytes = 0;
        std::wstring data;
    };
    Stored Read(const wchar_t* name) const {
        Stored stored;
        // Room for 512 wide characters; a longer value makes the call below fail and reads as
        // missing.
        stored.data.resize(512);
        stored.bytes = static_cast<DWORD>(stored.data.size() * sizeof(wchar_t));
        // Any type is accepted, so a value of the wrong type is reported rather than refused, and
        // environment variables in the text stay unexpanded.
        if (RegGetValueW(HKEY_CURRENT_USER, path.c_str(), name, RRF_RT_ANY | RRF_NOEXPAND, &stored.type,
                         stored.data.data(), &stored.bytes) != ERROR_SUCCESS) {
            // A missing key or value shows as REG_NONE, which the deletion test relies on.
            return Stored{};
        }
        // The size is in bytes and counts the ending NUL: C:\Korvel.exe takes 28 bytes, so 14
        // characters stay. Expected strings therefore end in an explicit NUL.
        stored.data.resize(stored.bytes / sizeof(wchar_t));
        return stored;
    }

    const std::wstring root = L"Software\\EtiquetasTermicasTests-" + std::to_wstring(GetCurrentProcessId());
    // Built from root, so it must be declared after it.
    const std::wstring path = root + L"\\Run";
};

TEST_F(RegistryRunKeyTest, MakesAMissingKeyAndStoresTheStringWithItsNul) {
    const auto key = app::win32::OpenRunKey(path);
    ASSERT_NE(key, nullptr);
    // The accented letters in both name and data show a wrong conversion to wide characters.
    ASSERT_EQ(key->SetString("Impressão.exe", "C:\\Etiquetas Térmicas\\Impressão.exe"), ERROR_SUCCESS);
    const Stored stored = Read(L"Impressão.exe");
    EXPECT_EQ(stored.type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(stored.data, std::wstring(L"C:\\Etiquetas Térmicas\\Impressão.exe") + L'\0');
    EXPECT_EQ(stored.bytes, (wcslen(L"C:\\Etiquetas Térmicas\\Impressão.exe") + 1) * sizeof(wchar_t));
}

// Start-up's registration through the real key: what another program reads
// back from the Run value is the program's path, quoted where it holds a space.
TEST_F(RegistryRunKeyTest, TheRegisteredPathIsQuotedWhenItHoldsASpace) {
    // Gives RegisterAutostart the real scratch key and a chosen module path in place of this test
    // program's own. The remaining overrides only complete the interface.
    class Startup final : public app::startup::StartupPlatform {
    public:
        Startup(std::wstring path, std::string module) : path_(std::move(path)), module_(std::move(module)) {}
        std::string ModuleFileName() override { return module_; }
        std::unique_ptr<app::startup::RunKey> OpenRunKey() override { return app::win32::OpenRunKey(path_); }
        bool TakeJobFolder() override { return false; }
        void ShowFatalError(const std::string&, const std::string&) override {}
        int RunMonitor() override { return 0; }

    private:
        std::wstring path_;
        std::string module_;
    };
    const struct {
        const char* module;
        const wchar_t* name;
        const wchar_t* data;
    } cases[] = {
        {"C:\\Program Files\\Etiquetas\\Korvel.exe", L"Korvel.exe", L"\"C:\\Program Files\\Etiquetas\\Korvel.exe\""},
        {"C:\\Etiquetas\\Impressão.exe", L"Impressão.exe", L"C:\\Etiquetas\\Impressão.exe"},
    };
    for (const auto& c : cases) {
        Startup startup(path, c.module);
        app::startup::RegisterAutostart(startup);
        const Stored stored = Read(c.name);
        EXPECT_EQ(stored.type, static_cast<DWORD>(REG_SZ)) << c.module;
        EXPECT_EQ(stored.data, std::wstring(c.data) + L'\0') << c.module;
    }
}

TEST_F(RegistryRunKeyTest, AValueOfAnotherTypeIsDeletedAndWrittenAsAString) {
    const DWORD number = 7;
    // Creates the key as well, so the value is there before OpenRunKey is first called.
    ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, path.c_str(), L"Korvel.exe", REG_DWORD, &number, sizeof number),
              ERROR_SUCCESS);
    const auto key = app::win32::OpenRunKey(path);
    ASSERT_NE(key, nullptr);
    key->DeleteValue("Korvel.exe");
    // REG_NONE here means that the value is gone, so the later string is a new value and not a
    // changed number.
    EXPECT_EQ(Read(L"Korvel.exe").type, static_cast<DWORD>(REG_NONE));
    key->DeleteValue("Korvel.exe");  // a missing value is no error
    ASSERT_EQ(key->SetString("Korvel.exe", "C:\\Korvel.exe"), ERROR_SUCCESS);
    EXPECT_EQ(Read(L"Korvel.exe").type, static_cast<DWORD>(REG_SZ));
}

}  // namespace

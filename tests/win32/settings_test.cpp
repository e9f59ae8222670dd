// The PermitirArquivos value, read from the real registry (Wine's, in the test run) under a scratch key.
#include "app/settings.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

// Runs a table of registry values through ReadPermitFilesSetting and checks both halves of its
// answer: whether files are permitted, and the text about an ignored value. Each round deletes the
// scratch key, writes the case's value if it has one, and reads the setting. A DWORD 0 or no value
// refuses silently, while an unsuitable number or type refuses and must name the value in its
// text.
TEST(PermitFilesSetting, OnlyTheDword1PermitsAndAnyOtherValueIsIgnoredAloud) {
    const std::wstring key = L"Software\\EtiquetasTermicasTests-" + std::to_wstring(GetCurrentProcessId());
    const DWORD zero = 0;
    const DWORD one = 1;
    const DWORD two = 2;
    // Its low four bytes also read as 1, so a reader that skipped the type could be fooled.
    const unsigned long long wide = 1;
    const struct {
        const char* what;
        DWORD type;  // REG_NONE: no value at all
        const void* data;
        // The string 1 with its NUL takes four bytes, as a DWORD does, so size alone cannot tell
        // them apart.
        DWORD size;
        bool permitted;
        bool ignored;
    } cases[] = {
        {"no value", REG_NONE, nullptr, 0, false, false},
        {"DWORD 1", REG_DWORD, &one, sizeof one, true, false},
        {"DWORD 0", REG_DWORD, &zero, sizeof zero, false, false},
        {"DWORD 2", REG_DWORD, &two, sizeof two, false, true},
        {"the string 1", REG_SZ, L"1", sizeof L"1", false, true},
        {"QWORD 1", REG_QWORD, &wide, sizeof wide, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps the last case's value out of this one; for the case without a value, the key
        // itself is missing too.
        RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
        if (c.type != REG_NONE) {
            ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, key.c_str(), app::win32::kPermitFilesValueName, c.type, c.data,
                                      c.size),
                      ERROR_SUCCESS);
        }
        const app::win32::PermitFilesSetting setting = app::win32::ReadPermitFilesSetting(key);
        EXPECT_EQ(setting.permitted, c.permitted);
        EXPECT_EQ(!setting.ignored.empty(), c.ignored) << setting.ignored;
        if (c.ignored) {
            EXPECT_NE(setting.ignored.find("PermitirArquivos"), std::string::npos) << setting.ignored;
        }
    }
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    EXPECT_FALSE(app::win32::ReadPermitFilesSetting(key).permitted) << "a missing key permits nothing";
}

}  // namespace

// RegCreateKeyExW, RegDeleteValueW and RegSetValueExW for the autostart value.
#include "app/registry_run_key.h"

#include "platform/win32/text.h"

namespace app::win32 {

namespace {

class RegistryRunKey final : public startup::RunKey {
public:
    explicit RegistryRunKey(HKEY key) : key_(key) {}
    // Closed without RegFlushKey: the system writes the hive back by itself,
    // and a flush would only hold up every start.
    ~RegistryRunKey() override { RegCloseKey(key_); }
    RegistryRunKey(const RegistryRunKey&) = delete;
    RegistryRunKey& operator=(const RegistryRunKey&) = delete;

    void DeleteValue(const std::string& name) override { RegDeleteValueW(key_, platform::win32::Widen(name).c_str()); }

    long SetString(const std::string& name, const std::string& data) override {
        const std::wstring value = platform::win32::Widen(data);
        // REG_SZ keeps its terminating NUL in the stored size.
        const auto bytes = static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t));
        return RegSetValueExW(key_, platform::win32::Widen(name).c_str(), 0, REG_SZ,
                              reinterpret_cast<const BYTE*>(value.c_str()), bytes);
    }

private:
    HKEY key_;
};

}  // namespace

std::unique_ptr<startup::RunKey> OpenRunKey(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        return nullptr;
    }
    return std::make_unique<RegistryRunKey>(key);
}

}  // namespace app::win32

// Environment variables a test changes come back as they were when it ends.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class SavedEnvironment {
public:
    explicit SavedEnvironment(const std::vector<std::string>& names) {
        for (const auto& name : names) {
            const char* value = std::getenv(name.c_str());
            // An unset variable is kept as nullopt, apart from one set to an empty string, so the
            // destructor unsets the first and restores the second. The value is copied because a
            // later setenv may invalidate the pointer from getenv.
            saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
        }
    }
    ~SavedEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // A copy would restore the same variables a second time.
    SavedEnvironment(const SavedEnvironment&) = delete;
    SavedEnvironment& operator=(const SavedEnvironment&) = delete;

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testing_support

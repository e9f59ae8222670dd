// Start-up: the autostart value's registration, its failure paths and the second copy, against a fake registry.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using app::startup::AutostartValueName;
using app::startup::RunKey;
using app::startup::StartupPlatform;

// Drives app::startup::Run against an in-memory platform and checks the status it returns, the
// values left in the map and the order of its calls. FakeStartup owns one Registry, and the
// FakeRunKey it hands out writes into that same object by reference, so a key's work can still be
// read after the key is gone. Both fakes append to one call list, which places key operations in
// order against the lock, the error box and the monitor. A test sets the failure switches before
// it calls Run. The two table tests check the name and data helpers without a fake.
enum class ValueType { String, Dword };

struct Value {
    ValueType type = ValueType::String;
    std::string data;
    // Compares type as well as data, so a value with the right text but still stored as a Dword
    // does not pass.
    friend bool operator==(const Value&, const Value&) = default;
};

// The Run key's values, and everything start-up did, in order.
struct Registry {
    std::map<std::string, Value> values;
    bool canOpen = true;
    long writeError = 0;  // the system's code a write fails with; 0 writes
    // Each entry is added before the outcome is known, so an attempt that fails is listed too.
    // Entries for delete and set carry the value's name.
    std::vector<std::string> calls;
};

class FakeRunKey final : public RunKey {
public:
    explicit FakeRunKey(Registry& registry) : registry_(registry) {}
    // Logging from the destructor makes "close" mark the moment Run lets go of the key, which the
    // tests compare with the later steps.
    ~FakeRunKey() override { registry_.calls.push_back("close"); }

    void DeleteValue(const std::string& name) override {
        registry_.calls.push_back("delete " + name);
        // Erasing a name that is not there does nothing, so a first start can delete before it
        // sets.
        registry_.values.erase(name);
    }
    long SetString(const std::string& name, const std::string& data) override {
        registry_.calls.push_back("set " + name);
        // Returns before the map is touched: a failed write leaves whatever the preceding delete
        // left.
        if (registry_.writeError != 0) return registry_.writeError;
        registry_.values[name] = Value{ValueType::String, data};
        return 0;
    }

private:
    Registry& registry_;
};

class FakeStartup final : public StartupPlatform {
public:
    std::string ModuleFileName() override { return modulePath; }
    std::unique_ptr<RunKey> OpenRunKey() override {
        registry.calls.push_back("open");
        // With no key object made, no destructor runs, so the call list shows "open" without a
        // "close".
        if (!registry.canOpen) return nullptr;
        return std::make_unique<FakeRunKey>(registry);
    }
    bool TakeJobFolder() override {
        registry.calls.push_back("lock");
        // Thrown after "lock" is logged, so the attempt shows in the call list. Run has to turn
        // the exception into a status.
        if (lockFails) throw std::runtime_error("CreateMutexW: no resources");
        return folderFree;
    }
    void ShowFatalError(const std::string& title, const std::string& text) override {
        registry.calls.push_back("error box");
        errors.push_back({title, text});
    }
    int RunMonitor() override {
        registry.calls.push_back("monitor");
        return 0;
    }

    // Holds no space, so the data registered for it is the path itself, without quotes. Its last
    // part has to equal kName, under which the tests look the value up.
    std::string modulePath = "C:\\Programas\\Korvel\\KorvelEspecificoServicoImpressorasTermicas.exe";
    Registry registry;
    bool folderFree = true;
    bool lockFails = false;
    std::vector<std::pair<std::string, std::string>> errors;
};

constexpr char kName[] = "KorvelEspecificoServicoImpressorasTermicas.exe";

// The cut falls after whichever delimiter comes last: "C:Korvel.exe" has only the colon and gives
// "Korvel.exe", while dots in a folder name such as "Korvel.v2" play no part.
TEST(AutostartValueName, IsThePartAfterTheLastBackslashOrColon) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"C:\\Programas\\Korvel\\Korvel.exe", "Korvel.exe"},
        {"C:Korvel.exe", "Korvel.exe"},
        {"\\\\servidor\\programas\\Korvel.exe", "Korvel.exe"},
        {"Korvel.exe", "Korvel.exe"},
        {"C:\\Programas\\Korvel.v2\\Korvel", "Korvel"},
        // A forward slash is no delimiter here.
        {"C:\\Programas/Korvel/Korvel.exe", "Programas/Korvel/Korvel.exe"},
        {"C:\\Programas\\Etiquetas Térmicas\\Impressão.exe", "Impressão.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(AutostartValueName(c.path), c.name) << c.path;
}

// A space anywhere counts, even in the file name alone: C:\Etiquetas\Korvel 2.exe gets quotes. The
// Run key holds a command line, where an unquoted space could end the program's path early.
TEST(AutostartValueData, QuotesAPathThatHoldsASpaceAndOnlyThen) {
    const struct {
        const char* path;
        const char* data;
    } cases[] = {
        {"C:\\Programas\\Korvel\\Korvel.exe", "C:\\Programas\\Korvel\\Korvel.exe"},
        {"C:\\Program Files\\Etiquetas\\Korvel.exe", "\"C:\\Program Files\\Etiquetas\\Korvel.exe\""},
        {"C:\\Etiquetas\\Korvel 2.exe", "\"C:\\Etiquetas\\Korvel 2.exe\""},
        {"C:\\Programas\\Etiquetas Térmicas\\Impressão.exe", "\"C:\\Programas\\Etiquetas Térmicas\\Impressão.exe\""},
        {"\\\\servidor\\programas\\Korvel.exe", "\\\\servidor\\programas\\Korvel.exe"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::startup::AutostartValueData(c.path), c.data) << c.path;
}

TEST(Startup, APathWithASpaceIsRegisteredInQuotesUnderTheSameName) {
    FakeStartup startup;
    startup.modulePath = "C:\\Program Files\\Korvel\\KorvelEspecificoServicoImpressorasTermicas.exe";
    EXPECT_EQ(app::startup::Run(startup), 0);
    // The quotes belong to the data only; the value's name stays the bare file name.
    EXPECT_EQ(startup.registry.values.at(kName), (Value{ValueType::String, "\"" + startup.modulePath + "\""}));
}

TEST(Startup, FirstStartWritesTheValueThenRunsTheMonitor) {
    FakeStartup startup;
    EXPECT_EQ(app::startup::Run(startup), 0);
    EXPECT_EQ(startup.registry.values.at(kName), (Value{ValueType::String, startup.modulePath}));
    // Comparing the whole list fixes the order: the old value goes before the new one is set, and
    // the key is closed before the lock is tried. It also rules out extra calls.
    EXPECT_EQ(startup.registry.calls,
              (std::vector<std::string>{"open", std::string("delete ") + kName, std::string("set ") + kName, "close",
                                        "lock", "monitor"}));
    EXPECT_TRUE(startup.errors.empty());
}

// The Dword's data is built with an explicit length of 4, since a plain literal would end at its
// first zero byte.
TEST(Startup, AnExistingValueOfTheSameNameIsReplacedAndOthersStay) {
    const Value earlier[] = {
        {ValueType::String, "D:\\Antigo\\KorvelEspecificoServicoImpressorasTermicas.exe"},  // the program was moved
        {ValueType::Dword, std::string("\x01\x00\x00\x00", 4)},                             // another type
        {ValueType::String, ""},
    };
    for (const Value& before : earlier) {
        // A new fake for each earlier value, so nothing registered in one round can satisfy the
        // next.
        FakeStartup startup;
        startup.registry.values[kName] = before;
        // A neighbour under another name, which would be lost if Run cleared the key instead of
        // deleting one value.
        startup.registry.values["KorvelAntigo.exe"] = Value{ValueType::String, "C:\\Antigo\\KorvelAntigo.exe"};
        EXPECT_EQ(app::startup::Run(startup), 0);
        EXPECT_EQ(startup.registry.values.at(kName), (Value{ValueType::String, startup.modulePath}));
        EXPECT_EQ(startup.registry.values.at("KorvelAntigo.exe").data, "C:\\Antigo\\KorvelAntigo.exe");
    }
}

TEST(Startup, AKeyThatCannotBeOpenedSkipsTheRegistrationSilently) {
    FakeStartup startup;
    startup.registry.canOpen = false;
    EXPECT_EQ(app::startup::Run(startup), 0);
    // Registration is optional here: the lock and the monitor still follow, and the status stays
    // 0.
    EXPECT_EQ(startup.registry.calls, (std::vector<std::string>{"open", "lock", "monitor"}));
    EXPECT_TRUE(startup.errors.empty());
}

TEST(Startup, AValueThatCannotBeWrittenEndsWithStatus1BeforeAnyWindow) {
    FakeStartup startup;
    startup.registry.values[kName] = Value{ValueType::String, "old"};
    startup.registry.writeError = 5;  // ERROR_ACCESS_DENIED

    EXPECT_EQ(app::startup::Run(startup), 1);

    // The key is closed before the error is reported, and no window exists.
    EXPECT_EQ(startup.registry.calls, (std::vector<std::string>{"open", std::string("delete ") + kName,
                                                                std::string("set ") + kName, "close", "error box"}));
    // Stops the test if nothing was reported, because errors[0] below would then be out of range.
    ASSERT_EQ(startup.errors.size(), 1u);
    EXPECT_EQ(startup.errors[0].first, "Application Error");
    const std::string& text = startup.errors[0].second;
    EXPECT_NE(text.find("ERegistryException"), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("Failed to set data for '") + kName + "'"), std::string::npos) << text;
    EXPECT_NE(text.find("Código do sistema: 5"), std::string::npos) << "the system's reason is dropped: " << text;
    // The delete had already succeeded when the set failed, so "old" is not restored.
    EXPECT_EQ(startup.registry.values.count(kName), 0u) << "the deleted value stays missing";
}

TEST(Startup, ASecondCopyRegistersThenEndsWith0WithoutAWindow) {
    FakeStartup startup;
    startup.folderFree = false;
    EXPECT_EQ(app::startup::Run(startup), 0);
    // Registration comes before the lock, so even a copy that finds the folder taken has written
    // its own path.
    EXPECT_EQ(startup.registry.values.at(kName).data, startup.modulePath);
    // With "lock" as the last call, neither the monitor nor an error box followed.
    EXPECT_EQ(startup.registry.calls.back(), "lock");
    EXPECT_TRUE(startup.errors.empty());
}

TEST(Startup, ALockThatCannotBeMadeIsReportedWithStatus1) {
    FakeStartup startup;
    startup.lockFails = true;
    EXPECT_EQ(app::startup::Run(startup), 1);
    ASSERT_EQ(startup.errors.size(), 1u);
    EXPECT_EQ(startup.errors[0].first, "Application Error");
    // The exception's own text has to reach the box, not just a general message.
    EXPECT_NE(startup.errors[0].second.find("CreateMutexW: no resources"), std::string::npos);
    EXPECT_EQ(startup.registry.calls.back(), "error box");
}

}  // namespace

// What systemd hears from the runner: the notifier over a real datagram
// socket of the test's own, as systemd's NOTIFY_SOCKET would be; and the user
// unit's time limits held to the runner's own bounds.
#include "app/headless/service_limits.h"
#include "app/headless/service_manager.h"
#include "support/saved_environment.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class RecordingLog final : public monitor::DiagnosticLog {
public:
    void Write(monitor::LogLevel, std::string_view text) override { lines.emplace_back(text); }
    std::vector<std::string> lines;
};

class NotifierTest : public ::testing::Test {
protected:
    NotifierTest() {
        folder_ = std::filesystem::temp_directory_path() / ("etiquetas-notify-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        path_ = (folder_ / "notify").string();
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }
    ~NotifierTest() override {
        ::close(fd_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    // Every message sent so far, in order.
    std::vector<std::string> Received() const {
        std::vector<std::string> messages;
        char buffer[4096];
        for (;;) {
            const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
            if (size < 0) break;
            messages.emplace_back(buffer, static_cast<std::size_t>(size));
        }
        return messages;
    }

    testing_support::SavedEnvironment environment_{{"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}};
    std::filesystem::path folder_;
    std::string path_;
    int fd_ = -1;
    RecordingLog log_;
};

TEST_F(NotifierTest, EachNoticeIsOneAssignmentOnTheSocket) {
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    const auto notifier = headless::MakeSystemdNotifier(log_);
    notifier->Ready();
    notifier->Status("Falha ao imprimir o arquivo a.bat.");
    notifier->Status("duas\nlinhas\r");
    notifier->Reloading();
    notifier->Stopping();
    notifier->Alive();  // no watchdog asked for: nothing to send

    EXPECT_EQ(Received(), (std::vector<std::string>{"READY=1", "STATUS=Falha ao imprimir o arquivo a.bat.",
                                                    "STATUS=duas linhas ", "RELOADING=1", "STOPPING=1"}));
    EXPECT_TRUE(log_.lines.empty());
}

TEST_F(NotifierTest, OutsideSystemdNothingIsSentOrLogged) {
    ::unsetenv("NOTIFY_SOCKET");
    const auto notifier = headless::MakeSystemdNotifier(log_);
    notifier->Ready();
    notifier->Status("Monitorando");
    notifier->Alive();

    EXPECT_TRUE(Received().empty());
    EXPECT_TRUE(log_.lines.empty());
    EXPECT_FALSE(notifier->AliveEveryMs());
}

TEST_F(NotifierTest, ASocketThatIsGoneIsLoggedOnceAndTheRunnerGoesOn) {
    const std::string gone = (folder_ / "gone").string();
    ::setenv("NOTIFY_SOCKET", gone.c_str(), 1);
    const auto notifier = headless::MakeSystemdNotifier(log_);
    notifier->Status("Monitorando");
    notifier->Status("Parado");

    ASSERT_EQ(log_.lines.size(), 1u);
    EXPECT_NE(log_.lines[0].find("sd_notify"), std::string::npos) << log_.lines[0];
    EXPECT_NE(log_.lines[0].find("(código "), std::string::npos) << log_.lines[0];
}

TEST_F(NotifierTest, TheWatchdogIsPingedAtHalfItsIntervalOnlyWhenItWatchesThisProcess) {
    const std::string self = std::to_string(::getpid());
    const struct {
        const char* usec;
        const char* pid;
        std::optional<std::uint32_t> every;
    } cases[] = {
        {"120000000", self.c_str(), 60000}, {"120000000", nullptr, 60000},  // no WATCHDOG_PID: meant for this process
        {"120000000", "1", std::nullopt},                                   // meant for another process
        {nullptr, nullptr, std::nullopt},   {"0", nullptr, std::nullopt},
    };
    ::setenv("NOTIFY_SOCKET", path_.c_str(), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.usec ? c.usec : "-") + " " + (c.pid ? c.pid : "-"));
        if (c.usec)
            ::setenv("WATCHDOG_USEC", c.usec, 1);
        else
            ::unsetenv("WATCHDOG_USEC");
        if (c.pid)
            ::setenv("WATCHDOG_PID", c.pid, 1);
        else
            ::unsetenv("WATCHDOG_PID");
        const auto notifier = headless::MakeSystemdNotifier(log_);
        EXPECT_EQ(notifier->AliveEveryMs(), c.every);
        notifier->Alive();
        EXPECT_EQ(Received(), c.every ? std::vector<std::string>{"WATCHDOG=1"} : std::vector<std::string>{});
    }
}

// A systemd time span as the unit writes it: "2min", "90s", "1min 30s", "500ms", "120".
std::uint64_t SpanMs(const std::string& text) {
    static const std::map<std::string, std::uint64_t> units = {{"", 1000},   {"s", 1000},    {"sec", 1000}, {"ms", 1},
                                                               {"m", 60000}, {"min", 60000}, {"h", 3600000}};
    std::uint64_t total = 0;
    std::istringstream words(text);
    std::string word;
    while (words >> word) {
        std::size_t digits = 0;
        while (digits < word.size() && std::isdigit(static_cast<unsigned char>(word[digits]))) ++digits;
        const auto unit = units.find(word.substr(digits));
        if (digits == 0 || unit == units.end()) throw std::runtime_error("not a time span: " + text);
        total += std::stoull(word.substr(0, digits)) * unit->second;
    }
    return total;
}

std::map<std::string, std::string> ServiceSection(const std::string& path) {
    std::ifstream unit(path);
    std::map<std::string, std::string> keys;
    std::string line;
    std::string section;
    while (std::getline(unit, line)) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            section = line;
            continue;
        }
        const auto equals = line.find('=');
        if (section == "[Service]" && equals != std::string::npos)
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

TEST(ServiceUnit, ItsTimeLimitsCoverTheRunnersLongestWaitAndStop) {
    const auto keys = ServiceSection(ETIQUETAS_SERVICE_UNIT);
    ASSERT_EQ(keys.count("Type"), 1u) << ETIQUETAS_SERVICE_UNIT;
    EXPECT_EQ(keys.at("Type"), "notify") << "readiness and status come through sd_notify";
    ASSERT_EQ(keys.count("WatchdogSec"), 1u);
    ASSERT_EQ(keys.count("TimeoutStopSec"), 1u);

    // The very figures the runner's bounds make: a bound changed in the code
    // alone (or the unit alone) fails here.
    EXPECT_EQ(SpanMs(keys.at("WatchdogSec")), headless::kWatchdogMs);
    EXPECT_EQ(SpanMs(keys.at("TimeoutStopSec")), headless::kStopTimeoutMs);
    // A runner at work is never silent for half the watchdog's interval (it
    // pings at half of it when idle); a stop that waits for the longest job
    // and then drains ends before systemd kills it.
    EXPECT_LT(2 * headless::kLongestSilenceMs, headless::kWatchdogMs);
    EXPECT_LT(headless::kLongestStopMs, headless::kStopTimeoutMs);
}

TEST(ServiceUnit, TimeSpansAreReadAsSystemdReadsThem) {
    const struct {
        const char* text;
        std::uint64_t ms;
    } cases[] = {{"2min", 120000},           {"90", 90000},  {"1min 30s", 90000},
                 {"1min 55s 150ms", 115150}, {"500ms", 500}, {"85s", 85000}};
    for (const auto& c : cases) EXPECT_EQ(SpanMs(c.text), c.ms) << c.text;
    EXPECT_THROW(SpanMs("soon"), std::runtime_error);
}

}  // namespace

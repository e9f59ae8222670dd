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
#include <cerrno>
#include <cstddef>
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

// A datagram socket bound where a service manager would listen: a path, or
// with a leading '@' a name in the abstract namespace, bound with the exact
// length of the name as systemd binds it.
class Listener {
public:
    explicit Listener(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, sizeof address.sun_path);
        const bool abstract = name[0] == '@';
        if (abstract) address.sun_path[0] = '\0';
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), size), 0) << name;
    }
    ~Listener() {
        ::close(fd_);
        // A path socket outlives its descriptor, and would keep the name from being bound again.
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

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

private:
    std::string name_;
    int fd_ = -1;
};

class NotifierTest : public ::testing::Test {
protected:
    NotifierTest() {
        std::filesystem::create_directories(folder_);
        listener_.emplace(path_);
        ::unsetenv("WATCHDOG_USEC");
        ::unsetenv("WATCHDOG_PID");
    }
    ~NotifierTest() override {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::vector<std::string> Received() const { return listener_->Received(); }

    testing_support::SavedEnvironment environment_{{"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}};
    std::filesystem::path folder_ =
        std::filesystem::temp_directory_path() / ("etiquetas-notify-" + std::to_string(::getpid()));
    std::string path_ = (folder_ / "notify").string();
    std::optional<Listener> listener_;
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
        bool logged = false;
    } cases[] = {
        {"120000000", self.c_str(), 60000},
        {"120000000", nullptr, 60000},     // no WATCHDOG_PID: meant for this process
        {"120000000", "1", std::nullopt},  // meant for another process
        {nullptr, nullptr, std::nullopt},
        {"0", nullptr, std::nullopt},
        // Beyond what the interval can hold: the longest, not a wrapped short one.
        {"18446744073709551614", nullptr, 4294967295u},
        // systemd's infinity: nothing to ping.
        {"18446744073709551615", nullptr, std::nullopt},
        // Unreadable values watch nothing and are logged.
        {"12x", nullptr, std::nullopt, true},
        {"-1", nullptr, std::nullopt, true},
        {"120000000", "abc", std::nullopt, true},
        {"120000000", "0", std::nullopt, true},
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
        log_.lines.clear();
        const auto notifier = headless::MakeSystemdNotifier(log_);
        EXPECT_EQ(notifier->AliveEveryMs(), c.every);
        notifier->Alive();
        EXPECT_EQ(Received(), c.every ? std::vector<std::string>{"WATCHDOG=1"} : std::vector<std::string>{});
        ASSERT_EQ(log_.lines.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_NE(log_.lines[0].find("(código 22)"), std::string::npos) << log_.lines[0];
        }
    }
}

TEST_F(NotifierTest, EveryFormOfTheSocketsNameIsReachedOrRefusedWithItsCause) {
    listener_.reset();
    const std::string tag = "etiquetas-notify-" + std::to_string(::getpid()) + "-";
    // sun_path holds 108 bytes: a path with its NUL, or '@' (a NUL on the
    // wire) and the abstract name.
    const std::string longestPath = (folder_ / std::string(107 - folder_.string().size() - 1, 'p')).string();
    const std::string longestAbstract = "@" + tag + std::string(107 - tag.size(), 'a');
    ASSERT_EQ(longestPath.size(), 107u);
    const struct {
        const char* form;
        std::optional<std::string> name;  // NOTIFY_SOCKET, nothing for unset
        bool listening;                   // a listener is bound at that name
        int error;                        // the errno value logged, 0 for none
    } cases[] = {
        {"path", path_, true, 0},
        {"longest path", longestPath, true, 0},
        {"abstract", "@" + tag + "short", true, 0},
        {"longest abstract", longestAbstract, true, 0},
        {"path too long", longestPath + "p", false, ENAMETOOLONG},
        {"abstract too long", longestAbstract + "a", false, ENAMETOOLONG},
        {"relative path", std::string("notify"), false, EINVAL},
        {"nobody listening", (folder_ / "gone").string(), false, ENOENT},
        {"unset", std::nullopt, false, 0},
        {"empty", std::string(), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        if (c.name)
            ::setenv("NOTIFY_SOCKET", c.name->c_str(), 1);
        else
            ::unsetenv("NOTIFY_SOCKET");
        std::optional<Listener> listener;
        if (c.listening) listener.emplace(*c.name);
        log_.lines.clear();

        const auto notifier = headless::MakeSystemdNotifier(log_);
        notifier->Ready();
        notifier->Status("Monitorando");

        if (listener) {
            EXPECT_EQ(listener->Received(), (std::vector<std::string>{"READY=1", "STATUS=Monitorando"}));
        }
        if (c.error == 0) {
            EXPECT_EQ(log_.lines, std::vector<std::string>{});
        } else {
            ASSERT_EQ(log_.lines.size(), 1u);
            EXPECT_NE(log_.lines[0].find("(código " + std::to_string(c.error) + ")"), std::string::npos)
                << log_.lines[0];
        }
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

// The runner's signals: stop (SIGTERM, SIGINT, SIGHUP), stop and resume
// (SIGUSR1), and the wait of its main loop.
#pragma once

#include "app/headless/runner.h"

#include <cstdint>
#include <optional>
#include <string>

namespace headless {

class Signals final : public SignalSource {
public:
    // Installs the handlers (once per process). `farewell` is the whole line
    // written when a second stop signal ends the process at once; a "%T"
    // in it becomes the local time stamp, written by the handler itself.
    static Signals& Install(bool journal, const std::string& farewell);

    // A stop or a stop-and-resume is waiting: the scan cycle ends after the
    // job in hand.
    bool Requested() const override;

    bool StopAsked() const override;
    // Takes a waiting SIGUSR1 (several count as one).
    bool TakeStopAndResume() override;

    // Sleeps until `ms` passed or a signal arrived (nothing: until a signal);
    // may return early once after a signal already seen. One poll() on the
    // self-pipe, so an idle runner wakes only when it has something to do.
    void Wait(std::optional<std::uint32_t> ms) override;

private:
    Signals() = default;
};

}  // namespace headless

// When a front-end without anyone to press its stop/resume button resumes a
// stalled monitor by itself, and when that is worth a log line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace monitor {

// A monitor stalled this long is stopped and resumed as if someone pressed
// the button: a job read while it was still being written usually goes
// through the second time, and the jobs behind it stop waiting.
inline constexpr std::uint32_t kStallResumeMs = 60000;

class StallWatch {
public:
    explicit StallWatch(std::uint32_t limitMs = kStallResumeMs) : limitMs_(limitMs) {}

    // After every scan cycle: whether it stalled (its timer stayed off) and
    // the status text it ended with.
    void CycleEnded(bool stalled, std::string_view statusText, std::uint32_t now);

    // A stop and resume by hand: what stalled before is forgotten, and the
    // next stall is a new episode.
    void Reset();

    bool Stalled() const { return stalled_; }
    // Milliseconds until the monitor is to resume by itself; 0 when it is due.
    // Only meaningful while stalled.
    std::uint32_t MsUntilResume(std::uint32_t now) const;
    bool ResumeDue(std::uint32_t now) const { return stalled_ && MsUntilResume(now) == 0; }

    // The monitor resumes by itself now. Returns the line to log, or nothing
    // when the same stall was already announced: a job that stalls again at
    // once with the same cause is told once per episode, not every minute.
    // The episode ends with a cycle that does not stall, a stall with another
    // text, or a resume by hand.
    std::optional<std::string> TakeResume();

    // Whether the running episode was announced already, so that its repeats
    // can pass in silence.
    bool RepeatingAnnouncedStall() const { return announced_.has_value() && *announced_ == text_; }

private:
    std::uint32_t limitMs_;
    bool stalled_ = false;
    std::uint32_t since_ = 0;
    std::string text_;
    std::optional<std::string> announced_;
};

}  // namespace monitor

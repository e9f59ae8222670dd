/*
 * Restarts the wait at each stalled cycle and compares status texts, so a repeated cause yields
 * one log line.
 */
#include "monitor/stall_watch.h"

namespace monitor {

void StallWatch::CycleEnded(bool stalled, std::string_view statusText, std::uint32_t now) {
    if (!stalled) {
        stalled_ = false;
        announced_.reset();
        return;
    }
    stalled_ = true;
    since_ = now;
    text_ = statusText;
    if (announced_ && *announced_ != text_) announced_.reset();
}

void StallWatch::Reset() {
    stalled_ = false;
    announced_.reset();
}

std::uint32_t StallWatch::MsUntilResume(std::uint32_t now) const {
    // Unsigned differences keep this right across the tick counter's wrap.
    const std::uint32_t waited = now - since_;
    // Comparing first keeps the subtraction from wrapping: with a 60000 limit, 59000 waited leaves
    // 1000, 61000 gives 0.
    return waited >= limitMs_ ? 0 : limitMs_ - waited;
}

std::optional<std::string> StallWatch::TakeResume() {
    // Cleared before the early return, so even a silent resume is not due again until another
    // stalled cycle.
    stalled_ = false;
    if (announced_ && *announced_ == text_) return std::nullopt;
    announced_ = text_;
    const std::uint32_t seconds = limitMs_ / 1000;
    return "Retomando o processamento após " + std::to_string(seconds) + " s parado. Causa: " + text_;
}

}  // namespace monitor

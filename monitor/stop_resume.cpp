/*
 * Empties the register of printed jobs by alternating a purge with a wait sized from the entry
 * that expires soonest.
 */
#include "monitor/stop_resume.h"

#include <algorithm>
#include <limits>

namespace monitor {

std::uint32_t MsUntilNextExpiry(const PrintedRegister& reg, std::uint32_t now) {
    std::uint32_t soonest = std::numeric_limits<std::uint32_t>::max();
    bool due = false;
    reg.ForEach([&](const RegisterEntry& entry) {
        if (IsExpired(entry.stamp, now)) due = true;
        // Unsigned subtraction survives a wrap of the tick counter: stamp 0xFFFFFFF0 and now 0x10
        // give 32.
        const std::uint32_t age = now - entry.stamp;
        // Skipped once an entry is due, whose greater age could wrap this subtraction.
        if (!due) soonest = std::min(soonest, kRetentionMs + 1 - age);
    });
    if (due) return 0;
    return reg.Empty() ? 0 : soonest;
}

bool DrainPrintedRegister(LabelPipeline& pipeline, Clock& clock, const std::function<bool(std::uint32_t)>& wait) {
    while (!pipeline.Register().Empty()) {
        pipeline.ExcluirArquivosImpressos();
        if (pipeline.Register().Empty()) break;
        if (!wait(MsUntilNextExpiry(pipeline.Register(), clock.TickCount()))) return false;
    }
    return true;
}

}  // namespace monitor

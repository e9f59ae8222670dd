#include "monitor/stop_resume.h"

#include <algorithm>
#include <limits>

namespace monitor {

std::uint32_t MsUntilNextExpiry(const PrintedRegister& reg, std::uint32_t now) {
    std::uint32_t soonest = std::numeric_limits<std::uint32_t>::max();
    for (const RegisterEntry& entry : reg.Entries()) {
        if (IsExpired(entry.stamp, now)) return 0;
        const std::uint32_t age = now - entry.stamp;
        soonest = std::min(soonest, kRetentionMs + 1 - age);
    }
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

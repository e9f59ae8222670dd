// The notification area on Windows: Shell_NotifyIconA with the oldest, 64-byte-tip form of the record.
#pragma once

#include "taskicon/ports.h"

namespace taskicon::win32 {

// Stateless; one object may serve any number of components.
class Shell final : public NotifyShell {
public:
    bool Notify(NotifyMessage message, const IconData& record) override;
};

}  // namespace taskicon::win32

// TTaskIcon put together from the Windows ports.
#include "taskicon/win32/make_task_icon.h"

#include "taskicon/win32/cursor.h"
#include "taskicon/win32/notify_shell.h"

#include <utility>

namespace taskicon::win32 {

// Puts a newly made object behind each port and moves both callbacks into the window port, which
// keeps them until the component first asks for its handle.
std::unique_ptr<TTaskIcon> MakeTaskIcon(ParentWindow parent, ErrorHandler onError) {
    return std::make_unique<TTaskIcon>(TaskIconPorts{
        std::make_unique<Shell>(),
        std::make_unique<ChildWindow>(std::move(parent), std::move(onError)),
        std::make_unique<Icon>(),
        std::make_unique<Cursor>(),
    });
}

}  // namespace taskicon::win32

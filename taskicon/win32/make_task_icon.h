// Creating a TTaskIcon on a window of the Windows program, with the real notification area behind it.
//
// The form that shows the entry makes one component and keeps it:
//
//     TaskIcon = taskicon::win32::MakeTaskIcon([this] { return Handle(); }, reportError);
//     const taskicon::win32::Icon programIcon(taskicon::win32::ReadIconImage(formIcon));
//     TaskIcon->SetIcon(&programIcon);      // copies the image; programIcon may go
//     TaskIcon->SetToolTip("Monitor de etiquetas");
//     TaskIcon->SetOnDblClick([this](taskicon::TTaskIcon&) { TaskIconDblClick(); });
//     TaskIcon->SetActive(true);            // makes the component's window, then adds the entry
//
// The parent callback gives the form's HWND, creating it if needed; it is
// asked for when the entry is first added, not here. Everything runs on the
// thread that runs the form's message loop. Destroy the component before the
// form's window: destroying it deletes the entry. The shell's callbacks and
// its "TaskbarCreated" broadcast reach the component through that loop; an
// error an event handler raises goes to reportError (the debugger output when
// none is given), never back into the system.
#pragma once

#include "taskicon/task_icon.h"
#include "taskicon/win32/child_window.h"
#include "taskicon/win32/icon.h"

#include <memory>

namespace taskicon::win32 {

std::unique_ptr<TTaskIcon> MakeTaskIcon(ParentWindow parent, ErrorHandler onError = {});

}  // namespace taskicon::win32

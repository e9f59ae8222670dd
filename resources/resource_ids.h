// Numbers of the program's resources, shared by the resource script and the code that loads them.
#pragma once

// The lowest-numbered icon group is the one Explorer shows for the program file.
#define IDI_PROGRAM 1
// The same glyph with a red mark: the notification-area entry while something needs the user.
#define IDI_ATTENTION 2

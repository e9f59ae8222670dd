// Numbers of the program's resources, shared by the resource script and the code that loads them.
#pragma once

// The lowest-numbered icon group is the one Explorer shows for the program file.
#define IDI_PROGRAM 1

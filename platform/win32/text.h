// Conversions between our UTF-8 texts and the wide texts of the Win32 W calls.
#pragma once

#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view wide);
// Bytes in the ANSI code page, as the A calls would read them, to UTF-8.
std::string AnsiToUtf8(std::string_view ansi);
// The system's message for an error code, UTF-8, without the trailing line end.
std::string SystemMessage(unsigned long code);

}  // namespace platform::win32

/*
 * Lists the printers through EnumPrintersW and compares their names. The listing retries with a
 * larger buffer until the data fits, and reports failure in the result's error field instead of
 * throwing.
 */
#include "platform/win32/printers.h"

#include "platform/win32/text.h"

#include <windows.h>

#include <winspool.h>

#include <vector>

namespace platform::win32 {

PrinterList InstalledPrinters() {
    PrinterList list;
    constexpr DWORD kFlags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    std::vector<BYTE> buffer;
    // The list may grow between the call that sizes it and the one that
    // fills it: asked again, a few times.
    for (int tries = 0; tries < 4; ++tries) {
        // The first pass offers no buffer and normally fails with the size needed, which leaves
        // three passes to fill one. With no printers it may succeed at once with a count of 0, and
        // the loop below reads nothing.
        if (EnumPrintersW(kFlags, nullptr, 4, buffer.empty() ? nullptr : buffer.data(),
                          static_cast<DWORD>(buffer.size()), &needed, &count)) {
            const auto* printers = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
            for (DWORD i = 0; i < count; ++i) {
                // The name pointers lead into the buffer, so the text is converted before the
                // buffer goes.
                if (printers[i].pPrinterName != nullptr) list.names.push_back(Narrow(printers[i].pPrinterName));
            }
            return list;
        }
        const DWORD error = GetLastError();
        if (error != ERROR_INSUFFICIENT_BUFFER) {
            list.error = error;
            return list;
        }
        buffer.resize(needed);
    }
    list.error = ERROR_INSUFFICIENT_BUFFER;
    return list;
}

bool SamePrinterName(std::string_view a, std::string_view b) {
    const std::wstring wideA = Widen(a);
    const std::wstring wideB = Widen(b);
    // A failed comparison returns 0, which differs from CSTR_EQUAL and so counts as different
    // names.
    return CompareStringOrdinal(wideA.c_str(), static_cast<int>(wideA.size()), wideB.c_str(),
                                static_cast<int>(wideB.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace platform::win32

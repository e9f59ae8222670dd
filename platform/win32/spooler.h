// A printer installed in Windows, reached through its spooler: one raw document per label.
#pragma once

#include "monitor/file_system.h"

#include <windows.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::win32::spooler {

// WritePrinter's shape: the one call through which the label reaches the spooler. Tests stand in a spooler that
// stops taking bytes through it.
using PrinterWrite = std::function<BOOL(HANDLE printer, const void* data, DWORD size, DWORD* written)>;

// EndDocPrinter's and ClosePrinter's shape: tests stand in a spooler that is slow to accept the document, or whose
// close hangs after it accepted it.
using PrinterCall = std::function<BOOL(HANDLE printer)>;

// The system's WritePrinter, EndDocPrinter and ClosePrinter.
BOOL SystemWritePrinter(HANDLE printer, const void* data, DWORD size, DWORD* written);
BOOL SystemEndDocPrinter(HANDLE printer);
BOOL SystemClosePrinter(HANDLE printer);

// The spooler's calls that tests may stand in for.
struct PrinterCalls {
    PrinterWrite write = SystemWritePrinter;
    PrinterCall endDoc = SystemEndDocPrinter;
    PrinterCall close = SystemClosePrinter;
};

// Told after every write with the bytes the spooler took in it (0: none, the caller only asks whether to go on);
// false back means the copy was cancelled, and the document is abandoned unprinted.
using Progress = std::function<bool(std::uint64_t taken)>;

struct Delivery {
    // The spooler accepted the whole document (EndDocPrinter succeeded) as job `jobId`.
    bool accepted = false;
    // Why it did not, in Portuguese with what to do; or, with `accepted`, an error the spooler reported after it
    // had the document (closing the printer).
    std::optional<monitor::FileFailure> failure;
    DWORD jobId = 0;         // StartDocPrinterW's job, 0 before there is one
    std::uint64_t sent = 0;  // bytes the spooler took
};

// The folder where this Windows spooler keeps each document whole before it prints: the one it says, else its usual
// place, else the system folder on the same disk.
std::wstring SpoolFolder();

// Sends everything `label` holds to `printer` (its name as Windows shows it, or \\server\printer for a connected
// one) as one document of the RAW datatype named `documentName`, so that the bytes reach the printer as they are.
// A printer that is missing, paused or offline when it is opened gets no document. A document that cannot be
// finished (a read or write failure, a cancel) is aborted, so nothing of it prints. `accepted` is told the moment
// the spooler has the whole document, before the printer is closed: a close that never returns must not make the
// caller take a printed label for a lost one.
Delivery SendToPrinter(std::wstring_view printer, std::wstring_view documentName, monitor::ReadStream& label,
                       const Progress& progress, const std::function<void()>& accepted, const PrinterCalls& calls = {});

}  // namespace platform::win32::spooler

// libcups, opened at run time the first time a destination map names a CUPS
// queue: a runner that prints only to devices and network printers never
// maps it (its memory, its threads) and runs where it is not installed.
#pragma once

#include <cups/cups.h>

#include <string>

namespace headless {

// The versioned name, which the runtime package ships; the bare libcups.so
// comes only with the development package.
inline constexpr const char* kCupsLibraryName = "libcups.so.2";

// The functions the CUPS sink calls, resolved from the library.
struct CupsFunctions {
    decltype(&::cupsServer) cupsServer = nullptr;
    decltype(&::ippPort) ippPort = nullptr;
    decltype(&::cupsUser) cupsUser = nullptr;
    decltype(&::cupsEncryption) cupsEncryption = nullptr;
    decltype(&::cupsSetPasswordCB2) cupsSetPasswordCB2 = nullptr;
    decltype(&::cupsLastError) cupsLastError = nullptr;
    decltype(&::cupsLastErrorString) cupsLastErrorString = nullptr;
    decltype(&::ippErrorString) ippErrorString = nullptr;
    decltype(&::httpConnect2) httpConnect2 = nullptr;
    decltype(&::httpSetTimeout) httpSetTimeout = nullptr;
    decltype(&::httpClose) httpClose = nullptr;
    decltype(&::httpWrite2) httpWrite2 = nullptr;
    decltype(&::httpError) httpError = nullptr;
    decltype(&::httpGetStatus) httpGetStatus = nullptr;
    decltype(&::cupsCreateJob) cupsCreateJob = nullptr;
    decltype(&::cupsStartDocument) cupsStartDocument = nullptr;
    decltype(&::cupsWriteRequestData) cupsWriteRequestData = nullptr;
    decltype(&::cupsFinishDocument) cupsFinishDocument = nullptr;
    decltype(&::cupsCancelJob2) cupsCancelJob2 = nullptr;
    decltype(&::cupsDoRequest) cupsDoRequest = nullptr;
    decltype(&::ippNewRequest) ippNewRequest = nullptr;
    decltype(&::ippDelete) ippDelete = nullptr;
    decltype(&::ippAddString) ippAddString = nullptr;
    decltype(&::ippAddStrings) ippAddStrings = nullptr;
    decltype(&::ippFindAttribute) ippFindAttribute = nullptr;
    decltype(&::ippGetCount) ippGetCount = nullptr;
    decltype(&::ippGetInteger) ippGetInteger = nullptr;
    decltype(&::ippGetBoolean) ippGetBoolean = nullptr;
    decltype(&::ippGetString) ippGetString = nullptr;
};

struct CupsLibrary {
    // Nothing when the library could not be opened or lacks a function.
    const CupsFunctions* functions = nullptr;
    // Why not, in the loader's words (dlerror).
    std::string error;
};

// Opens `name` and keeps it open for the rest of the process: libcups keeps
// per-thread state and handlers that must outlive every call into it, so it
// is never closed. Once opened, later calls give the same table at once; a
// failure is tried again at the next call.
CupsLibrary LoadCups(const std::string& name = kCupsLibraryName);

// The line a person reads when the library is missing, for the log and for
// each cups: copy that fails for it.
std::string CupsMissingText(const CupsLibrary& library, const std::string& name);

}  // namespace headless

#include "app/crash_report.h"

#include "platform/win32/handles.h"
#include "platform/win32/text.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <functional>
#include <string>

namespace app::win32 {

namespace {

using platform::win32::UniqueHandle;
using platform::win32::Widen;

constexpr std::size_t kMarkerMaxBytes = 256;

std::string LocalTimeText() {
    SYSTEMTIME now{};
    GetLocalTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    return text;
}

// The first line of a mark, if it reads as the date and time a mark is written with; the file is the user's own,
// but nothing read back from disk goes into the log unchecked.
std::string StartOfMark(const std::string& bytes) {
    constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
    const std::string line = bytes.substr(0, bytes.find_first_of("\r\n"));
    if (line.size() != kShape.size()) return "?";
    for (std::size_t i = 0; i < line.size(); ++i) {
        const bool fits = kShape[i] == 'd' ? line[i] >= '0' && line[i] <= '9' : line[i] == kShape[i];
        if (!fits) return "?";
    }
    return line;
}

struct Module {
    std::uintptr_t base = 0;
    std::uintptr_t size = 0;
    std::uintptr_t codeStart = 0;  // the code section's first byte and the one past its last
    std::uintptr_t codeEnd = 0;
    char name[MAX_PATH] = {};
};

// The module that holds `address`: its base, its image size and its file name without the folder.
bool ModuleAt(std::uintptr_t address, Module& module) {
    HMODULE handle = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(address), &handle)) {
        return false;
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(handle);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const char*>(handle) + dos->e_lfanew);
    module.base = reinterpret_cast<std::uintptr_t>(handle);
    module.size = nt->OptionalHeader.SizeOfImage;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if ((section->Characteristics & IMAGE_SCN_CNT_CODE) == 0) continue;
        module.codeStart = module.base + section->VirtualAddress;
        module.codeEnd = module.codeStart + section->Misc.VirtualSize;
        break;
    }
    char path[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(handle, path, MAX_PATH);
    const char* name = path;
    for (DWORD i = 0; i < length; ++i) {
        if (path[i] == '\\' || path[i] == '/') name = path + i + 1;
    }
    std::snprintf(module.name, sizeof module.name, "%s", name);
    return true;
}

std::string Place(std::uintptr_t address) {
    char text[MAX_PATH + 32];
    Module module;
    if (ModuleAt(address, module)) {
        std::snprintf(text, sizeof text, "%s+0x%lx", module.name, static_cast<unsigned long>(address - module.base));
    } else {
        std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    }
    return text;
}

const char* CodeName(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION: return "acesso inválido à memória";
        case EXCEPTION_STACK_OVERFLOW: return "pilha esgotada";
        case EXCEPTION_ILLEGAL_INSTRUCTION: return "instrução inválida";
        case EXCEPTION_PRIV_INSTRUCTION: return "instrução privilegiada";
        case EXCEPTION_INT_DIVIDE_BY_ZERO: return "divisão inteira por zero";
        case EXCEPTION_DATATYPE_MISALIGNMENT: return "dado desalinhado";
        case EXCEPTION_IN_PAGE_ERROR: return "página ilegível";
        case STATUS_HEAP_CORRUPTION: return "heap corrompido";
        case STATUS_STACK_BUFFER_OVERRUN: return "pilha sobrescrita";
        default: return "exceção do sistema";
    }
}

// Words on the faulting thread's stack that point into our own program's code section: return addresses, mostly,
// and so the calls that led to the fault, newest first. With frame pointers left out no chain of frames can be
// followed, and a support person resolves these with the build's map of the program.
std::string StackTrail(std::uintptr_t stackPointer) {
    Module self;
    if (!ModuleAt(reinterpret_cast<std::uintptr_t>(&StackTrail), self)) return {};
    // A stack is one committed region from the pointer's page up to its base, above its guard page.
    MEMORY_BASIC_INFORMATION region{};
    if (VirtualQuery(reinterpret_cast<const void*>(stackPointer), &region, sizeof region) != sizeof region ||
        region.State != MEM_COMMIT || (region.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return {};
    }
    const auto top = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
    constexpr int kMostPlaces = 16;
    constexpr std::size_t kMostWords = 4096;
    std::string trail;
    int places = 0;
    const auto* word = reinterpret_cast<const std::uintptr_t*>(stackPointer & ~(sizeof(std::uintptr_t) - 1));
    for (std::size_t i = 0; i < kMostWords && places < kMostPlaces; ++i, ++word) {
        if (reinterpret_cast<std::uintptr_t>(word + 1) > top) break;
        const std::uintptr_t value = *word;
        if (value <= self.codeStart || value >= self.codeEnd) continue;
        char text[32];
        std::snprintf(text, sizeof text, "%s+0x%lx", places == 0 ? "" : " ",
                      static_cast<unsigned long>(value - self.base));
        trail += text;
        ++places;
    }
    return trail;
}

std::string FaultText(const EXCEPTION_POINTERS& info) {
    const EXCEPTION_RECORD& record = *info.ExceptionRecord;
    char text[256];
    std::snprintf(text, sizeof text, "Falha grave: exceção 0x%08lX (%s) em %s",
                  static_cast<unsigned long>(record.ExceptionCode), CodeName(record.ExceptionCode),
                  Place(reinterpret_cast<std::uintptr_t>(record.ExceptionAddress)).c_str());
    std::string line = text;
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
        const ULONG_PTR kind = record.ExceptionInformation[0];
        std::snprintf(text, sizeof text, ", ao %s o endereço 0x%llx",
                      kind == 1   ? "escrever"
                      : kind == 8 ? "executar"
                                  : "ler",
                      static_cast<unsigned long long>(record.ExceptionInformation[1]));
        line += text;
    }
    std::snprintf(text, sizeof text, ", na linha de execução %lu", static_cast<unsigned long>(GetCurrentThreadId()));
    line += text;
#if defined(__x86_64__)
    const std::uintptr_t stackPointer = info.ContextRecord->Rsp;
#else
    const std::uintptr_t stackPointer = info.ContextRecord->Esp;
#endif
    const std::string trail = StackTrail(stackPointer);
    if (!trail.empty()) line += ". Chamadas na pilha: " + trail;
    return line + ". O monitor termina.";
}

monitor::DiagnosticLog* g_log = nullptr;
DWORD g_reporter = 0;  // the thread that tells of the first fault

// The code a process ends with when a C++ exception reached the top: the one Windows itself gives such an exception.
constexpr UINT kUncaughtCppExceptionCode = 0xE06D7363;

// Only the first fault is told, and the telling itself is never trusted to end. The reporting thread faulting again
// (a heap the first fault broke, a stack with nothing left) ends the process at once; another thread that faults
// meanwhile gives the report a few seconds, then ends the process itself.
bool FirstToReport(UINT code) {
    const DWORD self = GetCurrentThreadId();
    const auto reporter = static_cast<DWORD>(
        InterlockedCompareExchange(reinterpret_cast<volatile LONG*>(&g_reporter), static_cast<LONG>(self), 0));
    if (reporter == 0) return true;
    if (reporter != self) Sleep(10000);
    TerminateProcess(GetCurrentProcess(), code);
    return false;
}

void Tell(const std::function<std::string()>& text) {
    if (g_log == nullptr) return;
    try {
        g_log->Write(monitor::LogLevel::Error, text());
    } catch (...) {
        // Nothing may leave a handler the system called; the end comes all the same.
    }
}

// The system calls this on the faulting thread with whatever stack alignment that thread had.
LONG WINAPI ReportFault(EXCEPTION_POINTERS* info) {
    const bool known = info != nullptr && info->ExceptionRecord != nullptr;
    const UINT code = known ? info->ExceptionRecord->ExceptionCode : ERROR_INTERNAL_ERROR;
    if (FirstToReport(code) && known) Tell([info] { return FaultText(*info); });
    // The process ends with the fault's code, without the crash dialog.
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

[[noreturn]] void ReportTermination() {
    if (FirstToReport(kUncaughtCppExceptionCode)) {
        Tell([] {
            std::string what = "uma exceção que nenhuma parte do programa tratou";
            try {
                if (const std::exception_ptr current = std::current_exception()) std::rethrow_exception(current);
            } catch (const std::exception& error) {
                what += ": " + std::string(error.what());
            } catch (...) {
            }
            return "Falha grave: " + what + ". O monitor termina.";
        });
    }
    // Not abort(): the C runtime's abort shows a box at a GUI program's end.
    TerminateProcess(GetCurrentProcess(), kUncaughtCppExceptionCode);
    for (;;) Sleep(INFINITE);
}

}  // namespace

RunMarker::RunMarker(std::string folder) {
    if (folder.empty()) return;
    path_ = std::move(folder) + std::string(kRunMarkerName);
    const std::wstring wide = Widen(path_);
    {
        // Read without following anything anyone else might have planted: the folder is the user's own profile.
        UniqueHandle earlier(CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (earlier.Valid()) {
            char bytes[kMarkerMaxBytes] = {};
            DWORD read = 0;
            if (!ReadFile(earlier.Get(), bytes, sizeof bytes - 1, &read, nullptr)) read = 0;
            earlier_ = StartOfMark(std::string(bytes, read));
        }
    }
    // The log's folder may not exist yet: the log makes it at its first line.
    CreateDirectoryW(Widen(path_.substr(0, path_.size() - kRunMarkerName.size())).c_str(), nullptr);
    UniqueHandle mark(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!mark.Valid()) return;
    // Ours from here, whatever the writing does: a mark this run made is always removed at its orderly end.
    made_ = true;
    const std::string text = LocalTimeText() + "\r\nprocesso " + std::to_string(GetCurrentProcessId()) + "\r\n";
    DWORD written = 0;
    // Through to the disk: the mark is there for the power cut too.
    if (WriteFile(mark.Get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr)) {
        FlushFileBuffers(mark.Get());
    }
}

RunMarker::~RunMarker() { Release(); }

void RunMarker::Release() {
    if (made_) DeleteFileW(Widen(path_).c_str());
    made_ = false;
}

std::string UnendedRunLogText(std::string_view earlierStart) {
    return "A execução anterior do monitor (iniciada em " + std::string(earlierStart) +
           ") terminou sem se encerrar: uma falha grave (veja acima a linha \"Falha grave\", se houver), um término "
           "forçado ou uma queda de energia. Os trabalhos enviados nos 15 s antes disso podem ser impressos de novo.";
}

void InstallCrashReport(monitor::DiagnosticLog* log) {
    g_log = log;
    // A stack overflow runs the filter on what is left of the stack: this much is kept back for the report, on this
    // thread (the copy worker keeps as much on its own).
    ULONG reserve = 64 * 1024;
    SetThreadStackGuarantee(&reserve);
    SetUnhandledExceptionFilter(&ReportFault);
    std::set_terminate(&ReportTermination);
}

}  // namespace app::win32

// One raw print job through the Windows spooler: open, check, start, write in pieces, end; every failure captured at
// the call that failed, with what the user can do about it.
#include "platform/win32/spooler.h"

#include "platform/win32/text.h"

#include <winspool.h>

#include <algorithm>
#include <cwchar>
#include <string>
#include <vector>

namespace platform::win32::spooler {

namespace {

// Read from the label at a time.
constexpr std::size_t kReadChunk = 64u << 10;
// The most one WritePrinter hands the spooler. A printer set to print directly (bypassing the spool file) takes each
// write at the printer's own pace: at 9600 baud 4 KiB take about 4 s, well inside the copy's no-progress bound, while
// one large write would look like no progress at all.
constexpr DWORD kPiece = 4u << 10;
// A spooler that takes nothing while saying it succeeded is asked again after this pause, not in a busy loop.
constexpr DWORD kRefusedWritePauseMs = 50;

// An open printer, closed on every path; Close() tells whether the spooler was content with the close.
class PrinterHandle {
public:
    explicit PrinterHandle(PrinterCall close) : close_(std::move(close)) {}
    ~PrinterHandle() {
        if (handle_ != nullptr) close_(handle_);
    }
    PrinterHandle(const PrinterHandle&) = delete;
    PrinterHandle& operator=(const PrinterHandle&) = delete;
    HANDLE* Out() { return &handle_; }
    HANDLE Get() const { return handle_; }
    BOOL Close() {
        const HANDLE handle = handle_;
        handle_ = nullptr;
        return close_(handle);
    }

private:
    PrinterCall close_;
    HANDLE handle_ = nullptr;
};

// Appended piece by piece: GCC 12 warns (falsely) about a "'" + name + "'".
std::string Quoted(std::wstring_view name) {
    std::string quoted(1, '\'');
    quoted += Narrow(name);
    quoted.push_back('\'');
    return quoted;
}

// The printers Windows has for this user, local and connected, by the names OpenPrinterW takes. Level 4 comes from
// the registry alone: it never waits for a print server.
std::string InstalledPrinters() {
    const DWORD flags = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
    DWORD needed = 0;
    DWORD count = 0;
    EnumPrintersW(flags, nullptr, 4, nullptr, 0, &needed, &count);
    std::vector<BYTE> buffer(needed);
    if (needed == 0 || !EnumPrintersW(flags, nullptr, 4, buffer.data(), needed, &needed, &count)) count = 0;
    const auto* info = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.data());
    std::vector<std::string> names;
    for (DWORD i = 0; i < count; ++i) names.push_back(Quoted(info[i].pPrinterName));
    std::sort(names.begin(), names.end());
    if (names.empty()) return "não há nenhuma impressora instalada neste Windows";
    std::string list = "impressoras instaladas: ";
    for (std::size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : ", ") + names[i];
    return list;
}

constexpr char kDriverAdvice[] =
    "instale a impressora com um driver que aceite dados brutos (o driver de texto/RAW do fabricante, ou o driver "
    "\"Generic / Text Only\" do Windows: Adicionar impressora, fabricante Generic)";

// The failure of `call` with the system's own code and message, and what to do where something can be done.
monitor::FileFailure Failed(const char* call, DWORD code, std::wstring_view printer) {
    monitor::FileFailure failure;
    failure.systemCode = static_cast<int>(code);
    failure.kind = monitor::FileErrorKind::Other;
    const std::string system = std::string(call) + ": " + SystemMessage(code);
    const std::string name = Quoted(printer);
    switch (code) {
        case ERROR_INVALID_PRINTER_NAME:
            failure.kind = monitor::FileErrorKind::NotFound;
            failure.detail = "a impressora " + name + " não existe neste Windows (" + system +
                             "); no mapa de destinos use o nome exato da impressora como o Windows o mostra em "
                             "Configurações > Impressoras e scanners; " +
                             InstalledPrinters();
            break;
        case ERROR_INVALID_DATATYPE:
            failure.detail =
                "o driver da impressora " + name + " não aceita dados brutos (RAW) (" + system + "); " + kDriverAdvice;
            break;
        case ERROR_ACCESS_DENIED:
            failure.kind = monitor::FileErrorKind::AccessDenied;
            failure.detail = "este usuário não tem permissão para imprimir em " + name + " (" + system +
                             "); peça ao administrador a permissão Imprimir nessa impressora";
            break;
        case RPC_S_SERVER_UNAVAILABLE:
            failure.detail = "o spooler não respondeu para a impressora " + name + " (" + system +
                             "); confira se o serviço Spooler de Impressão está em execução (services.msc) e, numa "
                             "impressora conectada, se o computador que a compartilha está ligado";
            break;
        default: failure.detail = "a impressora " + name + " não aceitou a etiqueta (" + system + ")"; break;
    }
    return failure;
}

// A printer whose queue was paused or set to work offline keeps every document to itself: the label would wait
// there unseen while the monitor counts it as sent. The state is read when the printer is opened, as Windows shows
// it in the printer's queue window.
std::optional<monitor::FileFailure> Unready(HANDLE printer, std::wstring_view name) {
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    std::vector<BYTE> buffer(std::max<DWORD>(needed, sizeof(PRINTER_INFO_2W)));
    if (!GetPrinterW(printer, 2, buffer.data(), static_cast<DWORD>(buffer.size()), &needed)) {
        return Failed("GetPrinterW", GetLastError(), name);
    }
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    monitor::FileFailure failure;
    failure.kind = monitor::FileErrorKind::Other;
    failure.systemCode = ERROR_NOT_READY;
    const std::string queue = "abra a fila dela (Configurações > Impressoras e scanners > " + Narrow(name) +
                              " > Abrir fila de impressão) e desmarque";
    if ((info->Status & PRINTER_STATUS_PAUSED) != 0) {
        failure.detail =
            "a impressora " + Quoted(name) + " está pausada no Windows; " + queue + " Impressora > Pausar impressão";
        return failure;
    }
    if ((info->Attributes & PRINTER_ATTRIBUTE_WORK_OFFLINE) != 0 || (info->Status & PRINTER_STATUS_OFFLINE) != 0) {
        failure.detail = "a impressora " + Quoted(name) +
                         " está offline; ligue-a e confira o cabo ou a rede, e se a fila dela estiver marcada para "
                         "trabalhar offline, " +
                         queue + " Impressora > Usar impressora offline";
        return failure;
    }
    return std::nullopt;
}

}  // namespace

BOOL SystemWritePrinter(HANDLE printer, const void* data, DWORD size, DWORD* written) {
    return WritePrinter(printer, const_cast<void*>(data), size, written);
}

BOOL SystemEndDocPrinter(HANDLE printer) { return EndDocPrinter(printer); }

BOOL SystemClosePrinter(HANDLE printer) { return ClosePrinter(printer); }

std::wstring SpoolFolder() {
    // The spooler's own answer, where an administrator may have moved it.
    PrinterHandle server(SystemClosePrinter);
    if (OpenPrinterW(nullptr, server.Out(), nullptr)) {
        wchar_t key[] = L"DefaultSpoolDirectory";
        std::wstring folder(MAX_PATH, L'\0');
        DWORD type = 0;
        DWORD needed = 0;
        const DWORD size = static_cast<DWORD>(folder.size() * sizeof(wchar_t));
        if (GetPrinterDataW(server.Get(), key, &type, reinterpret_cast<BYTE*>(folder.data()), size, &needed) ==
                ERROR_SUCCESS &&
            type == REG_SZ) {
            folder.resize(wcsnlen(folder.c_str(), folder.size()));
            if (!folder.empty()) return folder.back() == L'\\' ? folder : folder + L'\\';
        }
    }
    std::wstring system(MAX_PATH, L'\0');
    const UINT length = GetSystemDirectoryW(system.data(), static_cast<UINT>(system.size()));
    if (length == 0 || length >= system.size()) return {};
    system.resize(length);
    system += L'\\';
    // Where the spooler does not say: its usual place, and the system folder on the same disk in its stead.
    const std::wstring spool = system + L"spool\\PRINTERS\\";
    return GetFileAttributesW(spool.c_str()) != INVALID_FILE_ATTRIBUTES ? spool : system;
}

Delivery SendToPrinter(std::wstring_view printerName, std::wstring_view documentName, monitor::ReadStream& label,
                       const Progress& progress, const std::function<void()>& accepted, const PrinterCalls& calls) {
    Delivery delivery;
    const std::wstring name(printerName);
    std::wstring document(documentName);
    wchar_t raw[] = L"RAW";
    PrinterHandle printer(calls.close);
    // Asking for RAW at the open already tells a print processor that has no such datatype.
    PRINTER_DEFAULTSW defaults{raw, nullptr, PRINTER_ACCESS_USE};
    if (!OpenPrinterW(const_cast<wchar_t*>(name.c_str()), printer.Out(), &defaults)) {
        delivery.failure = Failed("OpenPrinterW", GetLastError(), name);
        return delivery;
    }
    delivery.failure = Unready(printer.Get(), name);
    if (delivery.failure) return delivery;

    DOC_INFO_1W info{document.data(), nullptr, raw};
    delivery.jobId = StartDocPrinterW(printer.Get(), 1, reinterpret_cast<BYTE*>(&info));
    if (delivery.jobId == 0) {
        delivery.failure = Failed("StartDocPrinterW", GetLastError(), name);
        return delivery;
    }

    // The document is open from here: every way out but EndDocPrinter's success abandons it.
    const auto abandon = [&](monitor::FileFailure failure) {
        if (!AbortPrinter(printer.Get())) {
            const DWORD code = GetLastError();
            failure.detail += "; o trabalho " + std::to_string(delivery.jobId) +
                              " não pôde ser cancelado (AbortPrinter: " + SystemMessage(code) + ", código " +
                              std::to_string(code) + "): confira a fila da impressora e cancele-o";
        }
        delivery.failure = std::move(failure);
        return delivery;
    };
    const auto cancelled = [&] {
        monitor::FileFailure failure;
        failure.systemCode = ERROR_OPERATION_ABORTED;
        failure.detail = "a cópia foi cancelada; o trabalho " + std::to_string(delivery.jobId) + " foi descartado";
        return abandon(failure);
    };

    std::vector<char> buffer(kReadChunk);
    for (;;) {
        std::size_t got = 0;
        try {
            got = label.Read(buffer.data(), buffer.size());
        } catch (const monitor::FileError& error) {
            monitor::FileFailure failure = error.Failure();
            const std::string path = error.Path().empty() ? std::string("a etiqueta") : Quoted(Widen(error.Path()));
            failure.detail = "não foi possível ler " + path + " (" + error.Failure().detail + ")";
            return abandon(failure);
        }
        if (got == 0) break;
        for (std::size_t offset = 0; offset < got;) {
            const auto piece = static_cast<DWORD>(std::min<std::size_t>(got - offset, kPiece));
            DWORD written = 0;
            if (!calls.write(printer.Get(), buffer.data() + offset, piece, &written)) {
                return abandon(Failed("WritePrinter", GetLastError(), name));
            }
            written = std::min(written, piece);
            offset += written;
            delivery.sent += written;
            if (!progress(written)) return cancelled();
            if (written == 0) Sleep(kRefusedWritePauseMs);
        }
    }
    // A copy cancelled while the last read ended must not hand the document over after all: the caller already
    // counts it as not sent.
    if (!progress(0)) return cancelled();
    if (!calls.endDoc(printer.Get())) return abandon(Failed("EndDocPrinter", GetLastError(), name));
    delivery.accepted = true;
    accepted();
    // The spooler has the document; a close that fails, or hangs, after that does not take it back.
    if (!printer.Close()) delivery.failure = Failed("ClosePrinter", GetLastError(), name);
    return delivery;
}

}  // namespace platform::win32::spooler

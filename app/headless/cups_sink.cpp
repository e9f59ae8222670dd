#include "app/headless/cups_sink.h"

#include <cups/cups.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace headless {

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

constexpr int kConnectMs = 10000;

std::string ServerText() {
    const char* server = cupsServer();
    return server != nullptr ? server : "?";
}

// A connection of our own, so every wait on it has a bound: libcups' default
// one waits as long as the scheduler keeps it open.
Http Connect(std::uint32_t stallMs, std::string& problem) {
    int cancel = 0;
    Http http(httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, kConnectMs, &cancel));
    if (!http) {
        const int error = errno;
        problem = "o servidor do CUPS em " + ServerText() + " não respondeu (" + std::strerror(error) + ")";
        return nullptr;
    }
    // With no callback, a wait that reaches the timeout is an error.
    httpSetTimeout(http.get(), stallMs / 1000.0, nullptr, nullptr);
    return http;
}

FileFailure CupsFailure(const std::string& what) {
    const ipp_status_t status = cupsLastError();
    const char* text = cupsLastErrorString();
    return {FileErrorKind::Other, static_cast<int>(status),
            what + ": " + (text != nullptr && text[0] != '\0' ? text : ippErrorString(status))};
}

}  // namespace

CupsDelivery SendToCups(const std::string& queue, const std::string& documentName, monitor::ReadStream& source,
                        std::uint32_t stallMs) {
    CupsDelivery delivery;
    std::string problem;
    Http http = Connect(stallMs, problem);
    if (!http) {
        delivery.failure = FileFailure{FileErrorKind::Other, errno, problem};
        return delivery;
    }
    const std::string where =
        "cups:" + queue + " (a fila " + queue + " do CUPS em " + ServerText() + ":" + std::to_string(ippPort()) + ")";
    delivery.jobId = cupsCreateJob(http.get(), queue.c_str(), documentName.c_str(), 0, nullptr);
    if (delivery.jobId == 0) {
        delivery.failure = CupsFailure(where + " não aceitou o trabalho");
        return delivery;
    }
    // A job left open would wait in the queue for its document; one that
    // failed part way is cancelled so that only the whole label prints.
    auto abandon = [&](const std::string& what) {
        delivery.failure = CupsFailure(where + ": " + what);
        std::string ignored;
        if (Http again = Connect(stallMs, ignored)) {
            static_cast<void>(cupsCancelJob2(again.get(), queue.c_str(), delivery.jobId, 0));
        }
        return delivery;
    };
    if (cupsStartDocument(http.get(), queue.c_str(), delivery.jobId, documentName.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        return abandon("o documento do trabalho " + std::to_string(delivery.jobId) + " não foi aceito");
    }
    std::vector<char> buffer(std::size_t{256} * 1024);
    for (;;) {
        std::size_t got = 0;
        try {
            got = source.Read(buffer.data(), buffer.size());
        } catch (const monitor::FileError& error) {
            CupsDelivery failed = abandon("envio interrompido");
            failed.failure = error.Failure();
            failed.failure->detail = "não foi possível ler '" + error.Path() + "' (" + error.Failure().detail + ")";
            return failed;
        }
        if (got == 0) break;
        if (cupsWriteRequestData(http.get(), buffer.data(), got) != HTTP_STATUS_CONTINUE) {
            return abandon("o envio do trabalho " + std::to_string(delivery.jobId) + " falhou depois de " +
                           std::to_string(delivery.sent) + " bytes");
        }
        delivery.sent += got;
    }
    if (cupsFinishDocument(http.get(), queue.c_str()) > IPP_STATUS_OK_CONFLICTING) {
        return abandon("o trabalho " + std::to_string(delivery.jobId) + " foi recusado no fim do envio");
    }
    return delivery;
}

std::optional<std::string> ProbeCupsQueue(const std::string& queue) {
    std::string problem;
    Http http = Connect(kConnectMs, problem);
    if (!http) return problem;
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(), "/printers/%s",
                     queue.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    static const char* const kWanted[] = {"printer-is-accepting-jobs", "printer-state", "printer-state-message"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kWanted);
    const Ipp response(cupsDoRequest(http.get(), request, "/"));
    if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
        return "a fila " + queue + " não existe no CUPS em " + ServerText();
    }
    if (!response || cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        return CupsFailure("o CUPS em " + ServerText() + " não informou a fila " + queue).detail;
    }
    ipp_attribute_t* accepting = ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    if (accepting != nullptr && ippGetBoolean(accepting, 0) == 0) {
        return "a fila " + queue + " não está aceitando trabalhos (cupsaccept " + queue + ")";
    }
    ipp_attribute_t* state = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
    if (state != nullptr && ippGetInteger(state, 0) == IPP_PSTATE_STOPPED) {
        return "a fila " + queue + " está parada: os trabalhos esperam nela (cupsenable " + queue + ")";
    }
    return std::nullopt;
}

}  // namespace headless

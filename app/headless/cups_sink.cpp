#include "app/headless/cups_sink.h"

#include "app/headless/log.h"

#include <cups/cups.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace headless {

namespace {

using monitor::FileErrorKind;
using monitor::FileFailure;

struct HttpClose {
    const CupsFunctions* api;
    void operator()(http_t* http) const { api->httpClose(http); }
};
using Http = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    const CupsFunctions* api;
    void operator()(ipp_t* ipp) const { api->ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDelete>;

// How often a job's state is asked for while it is followed.
constexpr std::uint32_t kFollowEveryMs = 250;

std::string ServerText(const CupsFunctions& api) {
    const char* server = api.cupsServer();
    return server != nullptr ? server : "?";
}

// What a connection's waits share with the callback libcups calls at every
// slice of a wait (kWaitSliceMs): it tells progress, and gives up once
// nothing moved for the stall bound. Without a callback libcups retries a
// write the scheduler does not take for as long as it keeps the connection.
struct Watch {
    const Progress* progress;
    std::uint32_t stallMs;
    std::uint64_t since = MonotonicMs();
    bool gaveUp = false;

    // A call begins, or bytes went through: the bound counts from now.
    void Moved() {
        since = MonotonicMs();
        gaveUp = false;
    }
};

int OnWaitSlice(http_t* /*http*/, void* data) {
    auto& watch = *static_cast<Watch*>(data);
    Tell(*watch.progress);
    if (MonotonicMs() - watch.since < watch.stallMs) return 1;
    watch.gaveUp = true;
    return 0;
}

// libcups asks on the terminal when the scheduler wants a password; a
// monitor has nobody to ask.
const char* NoPassword(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/, const char* /*resource*/,
                       void* /*data*/) {
    return nullptr;
}

// One connection of our own to the scheduler, every wait on it bounded.
class Scheduler {
public:
    Scheduler(const CupsFunctions& api, const CupsBounds& bounds, const Progress& progress)
        : api_(api), bounds_(bounds), progress_(progress), watch_{&progress_, bounds.stallMs}, http_(nullptr, {&api}) {}
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;
    ~Scheduler() = default;

    // False with the cause in `failure`.
    bool Connect(FileFailure& failure) {
        const CupsFunctions& api = api_;
        api.cupsSetPasswordCB2(NoPassword, nullptr);
        const std::string server = ServerText(api);
        const int port = api.ippPort();
        const std::uint64_t deadline = MonotonicMs() + bounds_.connectMs;
        // libcups looks a name up with no bound of its own: it gets the
        // addresses from a lookup that has one. A local socket needs none.
        std::vector<http_addrlist_t> addresses;
        if (!server.empty() && server[0] != '/') {
            Resolution found = Resolve(server, static_cast<std::uint16_t>(port), deadline, progress_);
            if (found.failure) {
                failure = *found.failure;
                failure.detail = "o servidor do CUPS em " + server + " não foi encontrado: " + failure.detail;
                return false;
            }
            addresses.resize(found.addresses.size());
            for (std::size_t i = 0; i < addresses.size(); ++i) {
                std::memcpy(&addresses[i].addr, &found.addresses[i].storage, found.addresses[i].size);
                addresses[i].next = i + 1 < addresses.size() ? &addresses[i + 1] : nullptr;
            }
        }
        int cancel = 0;
        http_.reset(api.httpConnect2(server.c_str(), port, addresses.empty() ? nullptr : addresses.data(), AF_UNSPEC,
                                     api.cupsEncryption(), 1, std::max(MsLeft(deadline), 1), &cancel));
        const int error = errno;
        Tell(progress_);
        if (!http_) {
            failure = FileFailure{error == ETIMEDOUT ? FileErrorKind::TimedOut : FileErrorKind::Other, error,
                                  "o servidor do CUPS em " + server + " não respondeu (" + std::strerror(error) + ")"};
            return false;
        }
        api.httpSetTimeout(http_.get(), kWaitSliceMs / 1000.0, OnWaitSlice, &watch_);
        return true;
    }

    http_t* Get() const { return http_.get(); }
    const CupsFunctions& Api() const { return api_; }
    Watch& Waits() { return watch_; }
    const CupsBounds& Bounds() const { return bounds_; }
    const Progress& Told() const { return progress_; }

private:
    const CupsFunctions& api_;
    CupsBounds bounds_;
    const Progress& progress_;
    Watch watch_;
    Http http_;
};

FileFailure CupsFailure(const CupsFunctions& api, const std::string& what) {
    const ipp_status_t status = api.cupsLastError();
    const char* text = api.cupsLastErrorString();
    return {FileErrorKind::Other, static_cast<int>(status),
            what + ": " + (text != nullptr && text[0] != '\0' ? text : api.ippErrorString(status))};
}

// The failure of the call that just returned on `scheduler`: a wait that ran
// out of its bound, or what the scheduler answered.
FileFailure CallFailure(Scheduler& scheduler, const std::string& what) {
    if (scheduler.Waits().gaveUp) {
        return {FileErrorKind::TimedOut, ETIMEDOUT,
                what + ": o CUPS não respondeu em " + DurationText(scheduler.Bounds().stallMs)};
    }
    return CupsFailure(scheduler.Api(), what);
}

std::string JobText(int jobId) { return "o trabalho " + std::to_string(jobId); }

// Cancels a job whose document the scheduler does not have whole, on a
// connection of its own (the job's may be stuck mid-request). What became
// of it, for the failure's text.
std::string Cancel(const CupsFunctions& api, const std::string& queue, int jobId, const CupsBounds& bounds,
                   const Progress& progress) {
    Scheduler scheduler(api, bounds, progress);
    FileFailure failure;
    if (!scheduler.Connect(failure)) {
        return "; não foi possível cancelar " + JobText(jobId) + ": " + failure.detail;
    }
    scheduler.Waits().Moved();
    if (api.cupsCancelJob2(scheduler.Get(), queue.c_str(), jobId, 0) > IPP_STATUS_OK_CONFLICTING) {
        return "; " + CallFailure(scheduler, "não foi possível cancelar " + JobText(jobId)).detail;
    }
    return "; " + JobText(jobId) + " foi cancelado";
}

struct JobState {
    bool known = false;
    int state = 0;  // ipp_jstate_t
    bool queueStopped = false;
    std::string message;  // the printer's or the scheduler's word on it
};

// The scheduler's own name for an object of its: the host part is the one
// libcups itself sends over a local connection. A queue's name may hold
// bytes a URI cannot (UTF-8, '%'): encoded, as httpAssembleURI does.
std::string LocalUri(const CupsFunctions& api, const std::string& path) {
    std::string uri = "ipp://localhost:" + std::to_string(api.ippPort());
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // By hand rather than isalnum, which follows the locale.
        const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                           (byte >= '0' && byte <= '9') || (c != '\0' && std::strchr("/-._~", c) != nullptr);
        if (plain) {
            uri += c;
        } else {
            uri += '%';
            uri += kHex[byte >> 4];
            uri += kHex[byte & 0xF];
        }
    }
    return uri;
}

JobState LookAtJob(Scheduler& scheduler, int jobId) {
    const CupsFunctions& api = scheduler.Api();
    const std::string uri = LocalUri(api, "/jobs/" + std::to_string(jobId));
    ipp_t* request = api.ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    api.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
    api.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, api.cupsUser());
    static const char* const kWanted[] = {"job-state", "job-state-reasons", "job-printer-state-message"};
    api.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kWanted);
    scheduler.Waits().Moved();
    const Ipp response(api.cupsDoRequest(scheduler.Get(), request, "/"), {&api});
    JobState job;
    if (!response || scheduler.Waits().gaveUp || api.cupsLastError() > IPP_STATUS_OK_CONFLICTING) return job;
    ipp_attribute_t* state = api.ippFindAttribute(response.get(), "job-state", IPP_TAG_ENUM);
    if (state == nullptr) return job;
    job.known = true;
    job.state = api.ippGetInteger(state, 0);
    if (ipp_attribute_t* reasons = api.ippFindAttribute(response.get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
        for (int i = 0; i < api.ippGetCount(reasons); ++i) {
            const char* reason = api.ippGetString(reasons, i, nullptr);
            if (reason != nullptr && std::strcmp(reason, "printer-stopped") == 0) job.queueStopped = true;
        }
    }
    if (ipp_attribute_t* message = api.ippFindAttribute(response.get(), "job-printer-state-message", IPP_TAG_TEXT)) {
        const char* text = api.ippGetString(message, 0, nullptr);
        if (text != nullptr) job.message = text;
    }
    return job;
}

// What a person must hear of a job the scheduler took: nothing while it
// waits its turn, prints or has printed.
std::optional<std::string> Problem(const JobState& job, const std::string& queue, int jobId) {
    std::string problem;
    switch (job.state) {
        case IPP_JSTATE_STOPPED: problem = "o CUPS parou " + JobText(jobId) + " na fila " + queue; break;
        case IPP_JSTATE_CANCELED: problem = JobText(jobId) + " foi cancelado no CUPS"; break;
        case IPP_JSTATE_ABORTED: problem = "o CUPS abortou " + JobText(jobId) + " na fila " + queue; break;
        case IPP_JSTATE_PENDING:
        case IPP_JSTATE_HELD:
            if (!job.queueStopped) return std::nullopt;
            problem = "a fila " + queue + " do CUPS está parada e " + JobText(jobId) + " espera nela (cupsenable " +
                      queue + ")";
            break;
        default: return std::nullopt;
    }
    if (!job.message.empty()) problem += ": " + job.message;
    return problem;
}

// Follows a job the scheduler accepted for a short while: one it stops or
// aborts at once (a printer that cannot be reached) is told.
std::optional<std::string> Follow(Scheduler& scheduler, const std::string& queue, int jobId) {
    const std::uint64_t deadline = MonotonicMs() + scheduler.Bounds().followMs;
    for (;;) {
        const JobState job = LookAtJob(scheduler, jobId);
        if (!job.known) return std::nullopt;
        if (auto problem = Problem(job, queue, jobId)) return problem;
        if (job.state == IPP_JSTATE_COMPLETED) return std::nullopt;
        const int left = MsLeft(deadline);
        if (left == 0) return std::nullopt;
        SleepTelling(std::min<std::uint32_t>(static_cast<std::uint32_t>(left), kFollowEveryMs), scheduler.Told());
    }
}

}  // namespace

CupsDelivery SendToCups(const CupsFunctions& api, const std::string& queue, const std::string& documentName,
                        monitor::ReadStream& source, const CupsBounds& bounds, const Progress& progress) {
    CupsDelivery delivery;
    // The name reaches the scheduler's log, lpstat and the web pages.
    const std::string title = InertText(documentName);
    Scheduler scheduler(api, bounds, progress);
    FileFailure refused;
    if (!scheduler.Connect(refused)) {
        delivery.failure = refused;
        return delivery;
    }
    http_t* http = scheduler.Get();
    Watch& watch = scheduler.Waits();
    const std::string where = "cups:" + queue + " (a fila " + queue + " do CUPS em " + ServerText(api) + ":" +
                              std::to_string(api.ippPort()) + ")";
    watch.Moved();
    delivery.jobId = api.cupsCreateJob(http, queue.c_str(), title.c_str(), 0, nullptr);
    if (delivery.jobId == 0) {
        delivery.failure = CallFailure(scheduler, where + " não aceitou o trabalho");
        return delivery;
    }
    const std::string job = JobText(delivery.jobId);
    // Until the scheduler has the whole document, a job that failed is
    // cancelled: a job left open would wait in the queue for the rest, and
    // only a whole label may print.
    auto abandon = [&](const std::string& what) {
        delivery.failure = CallFailure(scheduler, where + ": " + what);
        delivery.failure->detail += Cancel(api, queue, delivery.jobId, bounds, progress);
        return delivery;
    };
    watch.Moved();
    if (api.cupsStartDocument(http, queue.c_str(), delivery.jobId, title.c_str(), CUPS_FORMAT_RAW, 1) !=
        HTTP_STATUS_CONTINUE) {
        return abandon("o documento d" + job + " não foi aceito");
    }
    // The failure's text is made in the block's call, where the scheduler's
    // last error is still the write's.
    const Pumped pumped = PumpLabel(
        source, std::size_t{64} * 1024,
        [&](const char* data, std::size_t size) -> std::optional<FileFailure> {
            watch.Moved();
            if (api.cupsWriteRequestData(http, data, size) != HTTP_STATUS_CONTINUE) {
                return CallFailure(scheduler, where + ": o envio d" + job + " falhou depois de " +
                                                  std::to_string(delivery.sent) + " bytes");
            }
            delivery.sent += size;
            return std::nullopt;
        },
        progress);
    if (pumped.failure) {
        // The data file's own error when it could not be read; the job,
        // cancelled either way, is told after it.
        delivery.failure = pumped.failure;
        delivery.failure->detail += Cancel(api, queue, delivery.jobId, bounds, progress);
        return delivery;
    }
    // The document's last chunk. cupsFinishDocument would send it together
    // with the wait for the answer and not say which of the two failed; sent
    // first, it tells whether the scheduler has every byte.
    watch.Moved();
    api.httpWrite2(http, "", 0);
    if (watch.gaveUp || api.httpError(http) != 0) return abandon("o fim do documento d" + job + " não foi entregue");

    // From here on the scheduler has the whole document and the job may be
    // printing: cancelling it now could leave half a label beside the whole
    // one of a later try. It is never cancelled.
    watch.Moved();
    const ipp_status_t finished = api.cupsFinishDocument(http, queue.c_str());
    // Without an answer libcups leaves the last call's status in place.
    const bool answered = !watch.gaveUp && api.httpGetStatus(http) == HTTP_STATUS_OK;
    if (answered && finished > IPP_STATUS_OK_CONFLICTING) {
        delivery.failure = CupsFailure(api, where + ": " + job + " foi recusado no fim do envio");
        delivery.failure->detail += Cancel(api, queue, delivery.jobId, bounds, progress);
        return delivery;
    }
    if (!answered) {
        // Asked again on a connection of its own: a job the scheduler has
        // already given up on is sent again, anything else counts as sent.
        Scheduler again(api, bounds, progress);
        FileFailure unused;
        const JobState state = again.Connect(unused) ? LookAtJob(again, delivery.jobId) : JobState{};
        if (state.known && (state.state == IPP_JSTATE_ABORTED || state.state == IPP_JSTATE_CANCELED)) {
            delivery.failure =
                FileFailure{FileErrorKind::Other, 0,
                            where + ": o CUPS não confirmou o fim do documento e " + job +
                                (state.state == IPP_JSTATE_ABORTED ? " foi abortado" : " foi cancelado")};
            return delivery;
        }
        delivery.warning = where + ": o CUPS não confirmou o fim do documento d" + job + " em " +
                           DurationText(bounds.stallMs) +
                           "; como ele já tinha o documento inteiro, o trabalho não foi cancelado e a etiqueta conta "
                           "como enviada";
        return delivery;
    }
    delivery.jobProblem = Follow(scheduler, queue, delivery.jobId);
    return delivery;
}

std::optional<std::string> ProbeCupsQueue(const std::string& queue, const CupsBounds& bounds) {
    const CupsLibrary library = LoadCups();
    if (library.functions == nullptr) return CupsMissingText(library, kCupsLibraryName);
    const CupsFunctions& api = *library.functions;
    const Progress none;
    Scheduler scheduler(api, bounds, none);
    FileFailure failure;
    if (!scheduler.Connect(failure)) return failure.detail;
    const std::string uri = LocalUri(api, "/printers/" + queue);
    ipp_t* request = api.ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
    api.ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri.c_str());
    static const char* const kWanted[] = {"printer-is-accepting-jobs", "printer-state", "printer-state-message"};
    api.ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 3, nullptr, kWanted);
    scheduler.Waits().Moved();
    const Ipp response(api.cupsDoRequest(scheduler.Get(), request, "/"), {&api});
    if (api.cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
        return "a fila " + queue + " não existe no CUPS em " + ServerText(api);
    }
    if (!response || scheduler.Waits().gaveUp || api.cupsLastError() > IPP_STATUS_OK_CONFLICTING) {
        return CallFailure(scheduler, "o CUPS em " + ServerText(api) + " não informou a fila " + queue).detail;
    }
    ipp_attribute_t* accepting = api.ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    if (accepting != nullptr && api.ippGetBoolean(accepting, 0) == 0) {
        return "a fila " + queue + " não está aceitando trabalhos (cupsaccept " + queue + ")";
    }
    ipp_attribute_t* state = api.ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
    if (state != nullptr && api.ippGetInteger(state, 0) == IPP_PSTATE_STOPPED) {
        return "a fila " + queue + " está parada: os trabalhos esperam nela (cupsenable " + queue + ")";
    }
    return std::nullopt;
}

}  // namespace headless

/*
 * Holds the monitor window's behaviour apart from the view that draws it: button, timer, tray
 * entry, close requests and status line all pass through here. FormCreate builds the label
 * pipeline, each timer tick runs one cycle of it, and FormDestroy lets it go. What the pipeline
 * reports comes back through Ports into WriteStatusText and WriteStatusColor, which also decide
 * the tray look. The button's tag is the running state: 0 while monitoring, 1 once stopped.
 */
#include "monitor/monitor_window.h"

#include "monitor/status_texts.h"
#include "monitor/stop_resume.h"

#include <algorithm>
#include <vector>

namespace monitor {

// The pipeline's ports, each a thin forward to the window.
class TMonitorImpressaoTermicaFrm::Ports final : public StatusSink,
                                                 public EnabledFlag,
                                                 public EventPump,
                                                 public TextField {
public:
    Ports(TMonitorImpressaoTermicaFrm& owner, MonitorFormView& view) : owner_(owner), view_(view), timer_(view) {}

    void SetStatusText(std::string_view text) override { owner_.WriteStatusText(text); }
    void SetStatusColor(StatusColor color) override { owner_.WriteStatusColor(color); }
    void SetEnabled(bool enabled) override { view_.SetButtonEnabled(enabled); }
    void ProcessMessages() override { view_.ProcessMessages(); }
    std::string Text() const override { return view_.PathText(); }
    void SetText(std::string text) override { view_.SetPathText(std::move(text)); }
    PeriodicTimer& Timer() { return timer_; }

private:
    // A class of its own because EnabledFlag and PeriodicTimer both declare SetEnabled(bool): a
    // single override in Ports would drive the button and the timer together.
    class TimerPort final : public PeriodicTimer {
    public:
        explicit TimerPort(MonitorFormView& view) : view_(view) {}
        void SetEnabled(bool enabled) override { view_.SetTimerEnabled(enabled); }

    private:
        MonitorFormView& view_;
    };

    TMonitorImpressaoTermicaFrm& owner_;
    MonitorFormView& view_;
    TimerPort timer_;
};

// The limit counts characters, not bytes. If it were 10, a text of 12 characters would keep its
// first 7 and gain "...", less any spaces left before the dots.
std::string TrayToolTip(std::string_view statusText) {
    constexpr std::string_view ellipsis = "...";
    // Offsets where each character starts: UTF-8 continuation bytes start none.
    std::vector<std::size_t> starts;
    for (std::size_t i = 0; i < statusText.size(); ++i) {
        if ((static_cast<unsigned char>(statusText[i]) & 0xC0) != 0x80) starts.push_back(i);
    }
    if (starts.size() <= kTrayToolTipLength) return std::string(statusText);
    const std::size_t kept = kTrayToolTipLength - ellipsis.size();
    // starts[kept] is the byte offset of the first character dropped, so the cut never splits a
    // multi-byte character.
    std::string cut(statusText.substr(0, starts[kept]));
    while (!cut.empty() && cut.back() == ' ') cut.pop_back();
    return cut + std::string(ellipsis);
}

TMonitorImpressaoTermicaFrm::TMonitorImpressaoTermicaFrm(MonitorFormView& view, FileSystem& files, Clock& clock,
                                                         DiagnosticLog* log, std::string logoPath)
    : view_(view),
      files_(files),
      clock_(clock),
      log_(log),
      logoPath_(std::move(logoPath)),
      ports_(std::make_unique<Ports>(*this, view)),
      statusText_(status::kIniciando) {}

// Defaulted here, where Ports is a complete type, as destroying the unique_ptr to it requires.
TMonitorImpressaoTermicaFrm::~TMonitorImpressaoTermicaFrm() = default;

void TMonitorImpressaoTermicaFrm::FormCreate() {
    FEncerrandoSessao = false;
    pipeline_ = std::make_unique<LabelPipeline>(
        PipelinePorts{*ports_, *ports_, ports_->Timer(), *ports_, *ports_, files_, clock_, log_}, logoPath_);
    // Hands on a choice made before the pipeline existed; later ones reach it directly through
    // AllowFilesInSharedFolder.
    pipeline_->SetFilesAllowedInSharedFolder(filesAllowedInSharedFolder_);
}

void TMonitorImpressaoTermicaFrm::AllowFilesInSharedFolder(bool allowed) {
    filesAllowedInSharedFolder_ = allowed;
    if (pipeline_) pipeline_->SetFilesAllowedInSharedFolder(allowed);
}

void TMonitorImpressaoTermicaFrm::FormDestroy() {
    // The notification-area entry goes first, so nothing is left behind that
    // points at a program which is shutting down.
    view_.DeactivateTrayIcon();
    pipeline_.reset();
}

// Asks for "Monitorando", which WriteStatusText replaces with the notice while one is set. The
// seen flag is cleared first, since that call sets it again when the window is visible.
void TMonitorImpressaoTermicaFrm::ShowNotice(std::string text) {
    notice_ = std::move(text);
    noticeSeen_ = false;
    WriteStatusText(status::kMonitorando);
}

// Closing is granted when the session is ending or the monitor is stopped; otherwise the window is
// only hidden and monitoring goes on. The dialogs appear only for a visible window outside a
// session end, and only the exit question can turn a stopped monitor's close down.
bool TMonitorImpressaoTermicaFrm::FormCloseQuery() {
    const bool stopped = view_.ButtonTag() == 1;
    if (!FEncerrandoSessao && view_.Visible()) {
        if (stopped) {
            if (view_.ShowDialog(DialogKind::ExitConfirmation, texts::kExitQuestion, texts::kExitTitle) !=
                DialogResult::Yes) {
                return false;
            }
        } else {
            view_.ShowDialog(DialogKind::BackgroundNotice, texts::kBackgroundNotice, texts::kBackgroundTitle);
        }
    }
    const bool canClose = FEncerrandoSessao || stopped;
    if (!canClose) {
        view_.Hide();
        // A notice that was on show in a visible window has done its work and goes; an unseen one
        // stays for the next time the window is opened.
        if (noticeSeen_) notice_.clear();
    }
    return canClose;
}

void TMonitorImpressaoTermicaFrm::TaskIconDblClick() {
    view_.Show();
    if (!notice_.empty() && statusText_ == notice_) noticeSeen_ = true;
}

void TMonitorImpressaoTermicaFrm::TimerTimer() {
    if (!pipeline_) return;
    pipeline_->ProcessarDiretorio();
    // A cycle has ended: a good moment to ask again for an entry the shell
    // refused, so the window can be reached once the taskbar is there.
    view_.RetryTrayIcon();
}

void TMonitorImpressaoTermicaFrm::WriteStatusText(std::string_view text) {
    if (text == status::kMonitorando && !notice_.empty()) {
        // "Monitorando" is written without a colour of its own: the notice brings its red.
        view_.SetStatusText(notice_);
        // Stored before the colour is written, because WriteStatusColor builds the tray's tooltip
        // from statusText_.
        statusText_ = notice_;
        if (view_.Visible()) noticeSeen_ = true;
        WriteStatusColor(StatusColor::Red);
        return;
    }
    view_.SetStatusText(text);
    statusText_ = text;
    // Other texts leave the tray as it is, so a red mark lasts until monitoring is reported again.
    if (text == status::kMonitorando) ShowTrayLook(TrayLook::Normal, std::string());
}

void TMonitorImpressaoTermicaFrm::WriteStatusColor(StatusColor color) {
    view_.SetStatusColor(color);
    // Red is written after the text it marks: a failure, a stall or "Parado".
    if (color == StatusColor::Red) ShowTrayLook(TrayLook::Attention, TrayToolTip(statusText_));
}

void TMonitorImpressaoTermicaFrm::ShowTrayLook(TrayLook look, std::string toolTip) {
    // The view is called only when the look or the tooltip differs from the last one given.
    if (look == trayLook_ && toolTip == trayToolTip_) return;
    trayLook_ = look;
    trayToolTip_ = std::move(toolTip);
    view_.SetTrayLook(trayLook_, trayToolTip_);
}

bool TMonitorImpressaoTermicaFrm::ResponderConsultaFimSessao() {
    // Set before the query, so that FormCloseQuery shows no dialog and agrees to close.
    FEncerrandoSessao = true;
    return FormCloseQuery();
}

void TMonitorImpressaoTermicaFrm::RegistrarFimSessao(bool sessionEnds) {
    // False means the session goes on after all: later closes ask and hide as usual again.
    FEncerrandoSessao = sessionEnds;
    // The program ends right after this, without a word of its own.
    if (sessionEnds && log_ != nullptr) log_->Write(LogLevel::Info, "Fim da sessão do Windows: o monitor termina.");
}

void TMonitorImpressaoTermicaFrm::btnPararProcessoClick() {
    // Cleared first, or the "Monitorando" that Resume writes would bring the old notice back.
    notice_.clear();
    if (view_.ButtonTag() == 0) {
        Stop();
    } else {
        Resume();
    }
}

// Timer and button are off before the drain, so neither a new cycle nor a second click comes in
// while it waits. The tag stays 0 until FinishStop, so a close request during the drain still
// hides the window instead of ending the program.
void TMonitorImpressaoTermicaFrm::Stop() {
    view_.SetTimerEnabled(false);
    view_.SetButtonEnabled(false);
    // The monitor reaches the stopped state however the drain ends; an error
    // still travels on to the event loop afterwards.
    try {
        if (pipeline_) {
            DrainPrintedRegister(*pipeline_, clock_, [this](std::uint32_t ms) {
                view_.WaitForEvents(ms);
                return true;
            });
        }
    } catch (...) {
        FinishStop();
        throw;
    }
    FinishStop();
}

void TMonitorImpressaoTermicaFrm::FinishStop() {
    view_.SetButtonTag(1);
    view_.SetButtonCaption(texts::kIniciar);
    view_.SetButtonEnabled(true);
    WriteStatusText(status::kParado);
    WriteStatusColor(StatusColor::Red);
}

// Writing "Monitorando" also returns the tray to its normal look, which the blue alone would not
// do. The timer starts last, once the window shows the running state.
void TMonitorImpressaoTermicaFrm::Resume() {
    view_.SetButtonTag(0);
    view_.SetButtonCaption(texts::kInterromper);
    WriteStatusText(status::kMonitorando);
    WriteStatusColor(StatusColor::Blue);
    view_.SetTimerEnabled(true);
}

}  // namespace monitor

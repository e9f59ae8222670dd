#include "monitor/monitor_window.h"

#include "monitor/status_texts.h"
#include "monitor/stop_resume.h"

#include <algorithm>

namespace monitor {

// The pipeline's ports, each a thin forward to the window.
class TMonitorImpressaoTermicaFrm::Ports final : public StatusSink,
                                                 public EnabledFlag,
                                                 public EventPump,
                                                 public TextField {
public:
    explicit Ports(MonitorFormView& view) : view_(view), timer_(view) {}

    void SetStatusText(std::string_view text) override { view_.SetStatusText(text); }
    void SetStatusColor(StatusColor color) override { view_.SetStatusColor(color); }
    void SetEnabled(bool enabled) override { view_.SetButtonEnabled(enabled); }
    void ProcessMessages() override { view_.ProcessMessages(); }
    std::string Text() const override { return view_.PathText(); }
    void SetText(std::string text) override { view_.SetPathText(std::move(text)); }
    PeriodicTimer& Timer() { return timer_; }

private:
    class TimerPort final : public PeriodicTimer {
    public:
        explicit TimerPort(MonitorFormView& view) : view_(view) {}
        void SetEnabled(bool enabled) override { view_.SetTimerEnabled(enabled); }

    private:
        MonitorFormView& view_;
    };

    MonitorFormView& view_;
    TimerPort timer_;
};

TMonitorImpressaoTermicaFrm::TMonitorImpressaoTermicaFrm(MonitorFormView& view, FileSystem& files, Clock& clock,
                                                         DiagnosticLog* log, std::string logoPath)
    : view_(view), files_(files), clock_(clock), log_(log), logoPath_(std::move(logoPath)),
      ports_(std::make_unique<Ports>(view)) {}

TMonitorImpressaoTermicaFrm::~TMonitorImpressaoTermicaFrm() = default;

void TMonitorImpressaoTermicaFrm::FormCreate() {
    encerrandoSessao_ = false;
    pipeline_ = std::make_unique<LabelPipeline>(
        PipelinePorts{*ports_, *ports_, ports_->Timer(), *ports_, *ports_, files_, clock_, log_}, logoPath_);
}

void TMonitorImpressaoTermicaFrm::FormDestroy() {
    // The notification-area entry goes first, so nothing is left behind that
    // points at a program which is shutting down.
    view_.DeactivateTrayIcon();
    pipeline_.reset();
}

bool TMonitorImpressaoTermicaFrm::FormCloseQuery() {
    const bool stopped = view_.ButtonTag() == 1;
    if (!encerrandoSessao_ && view_.Visible()) {
        if (stopped) {
            if (view_.ShowDialog(DialogKind::ExitConfirmation, texts::kExitQuestion, texts::kExitTitle) !=
                DialogResult::Yes) {
                return false;
            }
        } else {
            view_.ShowDialog(DialogKind::BackgroundNotice, texts::kBackgroundNotice, texts::kBackgroundTitle);
        }
    }
    const bool canClose = encerrandoSessao_ || stopped;
    if (!canClose) view_.Hide();
    return canClose;
}

void TMonitorImpressaoTermicaFrm::TaskIconDblClick() { view_.Show(); }

void TMonitorImpressaoTermicaFrm::TimerTimer() {
    if (pipeline_) pipeline_->ProcessarDiretorio();
}

bool TMonitorImpressaoTermicaFrm::ResponderConsultaFimSessao() {
    encerrandoSessao_ = true;
    return FormCloseQuery();
}

void TMonitorImpressaoTermicaFrm::RegistrarFimSessao(bool sessionEnds) { encerrandoSessao_ = sessionEnds; }

void TMonitorImpressaoTermicaFrm::btnPararProcessoClick() {
    if (view_.ButtonTag() == 0) {
        Stop();
    } else {
        Resume();
    }
}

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
    view_.SetStatusText(status::kParado);
    view_.SetStatusColor(StatusColor::Red);
}

void TMonitorImpressaoTermicaFrm::Resume() {
    view_.SetButtonTag(0);
    view_.SetButtonCaption(texts::kInterromper);
    view_.SetStatusText(status::kMonitorando);
    view_.SetStatusColor(StatusColor::Blue);
    view_.SetTimerEnabled(true);
}

}  // namespace monitor

// The monitor window's own logic, written once for every front-end: close rules,
// session end, tray double click, the timer's cycle and the stop/resume button.
#pragma once

#include "monitor/file_system.h"
#include "monitor/ports.h"
#include "monitor/scan_cycle.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace monitor {

// The two dialogs of the close rules.
enum class DialogKind {
    ExitConfirmation,  // Yes and No, warning icon, No the default (MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2)
    BackgroundNotice,  // OK alone, information icon (MB_OK | MB_ICONINFORMATION)
};
enum class DialogResult { Ok, Yes, No, Other };

// How the notification-area entry looks: the program's icon, or the same icon
// marked for attention while the status line shows a failure, a stall or a stop.
enum class TrayLook { Normal, Attention };

// The most characters the shell shows of a tooltip (its 64-byte field ends in a NUL).
inline constexpr std::size_t kTrayToolTipLength = 63;

// A status text made to fit the tooltip: whole when it fits, else cut to end
// in "..." within kTrayToolTipLength characters (UTF-8 in and out; characters,
// not bytes, are counted).
std::string TrayToolTip(std::string_view statusText);

namespace texts {
inline constexpr std::string_view kCaption = "Monitor de impressão de etiquetas térmicas";
inline constexpr std::string_view kPathLabel = "Caminho:";
inline constexpr std::string_view kInterromper = "Interromper processamento";
inline constexpr std::string_view kIniciar = "Iniciar processamento";
inline constexpr std::string_view kExitQuestion = "Deseja encerrar o processo de impressão?";
inline constexpr std::string_view kExitTitle = "Encerrar";
inline constexpr std::string_view kBackgroundNotice = "Formulário será fechado mas o processo continuará em execução.";
inline constexpr std::string_view kBackgroundTitle = "Processamento em segundo plano";
}  // namespace texts

// What the window logic needs of the window a front-end builds. Texts are UTF-8.
class MonitorFormView {
public:
    virtual ~MonitorFormView() = default;

    // The status line (pnlStatus): caption and font colour, written separately.
    virtual void SetStatusText(std::string_view text) = 0;
    virtual void SetStatusColor(StatusColor color) = 0;

    // The stop/resume button (btnPararProcesso); its Tag is the processing state.
    virtual void SetButtonCaption(std::string_view caption) = 0;
    virtual void SetButtonEnabled(bool enabled) = 0;
    virtual int ButtonTag() const = 0;
    virtual void SetButtonTag(int tag) = 0;

    // The 2000 ms timer. Switching it on when it is off restarts its wait;
    // switching it to the state it has does nothing.
    virtual void SetTimerEnabled(bool enabled) = 0;

    // The read-only job folder field (edtCaminho).
    virtual std::string PathText() const = 0;
    virtual void SetPathText(std::string text) = 0;

    // The window: shown, it comes to the front (centred the first time);
    // hidden, it has no taskbar entry.
    virtual bool Visible() const = 0;
    virtual void Show() = 0;
    virtual void Hide() = 0;

    // A modal message box; events keep being handled while it is open.
    virtual DialogResult ShowDialog(DialogKind kind, std::string_view text, std::string_view title) = 0;

    // Handles every pending event once, so a new status text is painted.
    virtual void ProcessMessages() = 0;
    // Handles events as they come for at most `milliseconds`, returning early
    // once some were handled: a long wait that keeps the window answering
    // without keeping a core busy.
    virtual void WaitForEvents(std::uint32_t milliseconds) = 0;

    // TaskIcon.Active := false: the notification-area entry goes.
    virtual void DeactivateTrayIcon() = 0;
    // Adds the notification-area entry again when an add was wanted and the
    // shell refused it (at logon the taskbar may not exist yet); nothing
    // otherwise.
    virtual void RetryTrayIcon() = 0;
    // TaskIcon's Icon and ToolTip: the look and the tip text (UTF-8, at most
    // kTrayToolTipLength characters). Written only when either changes.
    virtual void SetTrayLook(TrayLook look, std::string_view toolTip) = 0;
};

// TMonitorImpressaoTermicaFrm's fields and handlers. The front-end creates the
// window (controls, tray icon, running timer), then calls FormCreate; it
// routes each event to its handler and calls FormDestroy at shutdown.
//
// A user rarely opens the window, so the tray entry carries what matters on
// the status line: a red status (a failed copy, a stall, "Parado") marks the
// icon for attention and puts the text in its tooltip; "Monitorando" brings
// back the plain icon and an empty tooltip. Other texts leave the entry as it
// is, so a job that keeps failing does not make it flicker every cycle. After
// every scan cycle an entry the shell refused is asked for again.
class TMonitorImpressaoTermicaFrm {
public:
    TMonitorImpressaoTermicaFrm(MonitorFormView& view, FileSystem& files, Clock& clock, DiagnosticLog* log = nullptr,
                                std::string logoPath = std::string(kLogoFileName));
    ~TMonitorImpressaoTermicaFrm();

    void FormCreate();
    void FormDestroy();
    // The close query: returns CanClose. A granted close ends the program.
    bool FormCloseQuery();
    void TaskIconDblClick();
    void TimerTimer();
    void btnPararProcessoClick();
    // WM_QUERYENDSESSION: true answers 1 (the session may end).
    bool ResponderConsultaFimSessao();
    // WM_ENDSESSION: sessionEnds is wParam != 0. When it is true the
    // front-end ends the program at once through its normal shutdown.
    void RegistrarFimSessao(bool sessionEnds);

    // True from a granted session-end query until the session goes on.
    bool SessionEnding() const { return FEncerrandoSessao; }
    // Null before FormCreate and after FormDestroy.
    const LabelPipeline* Pipeline() const { return pipeline_.get(); }
    // The owner's opt-in: a shared job folder's jobs may write files too.
    void AllowFilesInSharedFolder(bool allowed);
    // Something the user must learn although nothing is failing now (the
    // earlier run of the program ended without its own end): shown in red,
    // and on the tray entry, wherever "Monitorando" would stand, until the
    // user has had the window open and hides it again, or clicks the
    // stop/resume button. Failures still show as they come.
    void ShowNotice(std::string text);

private:
    class Ports;

    void Stop();
    void FinishStop();
    void Resume();
    // Every status write goes through these, the pipeline's too, so the tray
    // entry follows the status line.
    void WriteStatusText(std::string_view text);
    void WriteStatusColor(StatusColor color);
    void ShowTrayLook(TrayLook look, std::string toolTip);

    MonitorFormView& view_;
    FileSystem& files_;
    Clock& clock_;
    DiagnosticLog* log_;
    std::string logoPath_;
    std::unique_ptr<Ports> ports_;
    std::unique_ptr<LabelPipeline> pipeline_;  // holds FArquivos and FArquivosImpressos
    bool FEncerrandoSessao = false;            // the design's field: a session end is under way
    bool filesAllowedInSharedFolder_ = false;
    std::string notice_;
    bool noticeSeen_ = false;  // the window was shown while the notice stood
    std::string statusText_;
    TrayLook trayLook_ = TrayLook::Normal;
    std::string trayToolTip_;
};

}  // namespace monitor

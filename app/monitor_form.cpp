// TMonitorImpressaoTermicaFrm's window design on Windows and the routing of its events.
#include "app/monitor_form.h"

#include "app/icon_scaling.h"
#include "monitor/scan_cycle.h"
#include "monitor/status_texts.h"
#include "platform/folders.h"
#include "platform/win32/text.h"
#include "taskicon/win32/icon.h"
#include "taskicon/win32/make_task_icon.h"

#include <exception>

namespace app {

namespace forms = platform::win32::forms;
namespace texts = monitor::texts;

namespace {

forms::FormDesign MonitorDesign() {
    forms::FormDesign design;
    design.className = L"TMonitorImpressaoTermicaFrm";
    design.caption = std::string(texts::kCaption);
    design.width = 430;
    design.height = 160;
    design.font = forms::FontDesign{L"MS Sans Serif", 11, false};
    return design;
}

// ScaleDown gives an empty image for an empty picture or a size below 1; the result is then an
// empty icon handle rather than a call to MakeIcon with no pixels.
platform::win32::UniqueIcon MakeWindowIcon(const taskicon::Image& picture, int size) {
    const taskicon::Image scaled = ScaleDown(picture, size);
    if (scaled.Empty()) return {};
    return taskicon::win32::MakeIcon(scaled);
}

// Loaded without LR_SHARED, the icon belongs to this code; UniqueIcon holds it while its pixels
// are read into an image that no longer depends on the handle.
taskicon::Image LoadArtwork(HINSTANCE module, int resourceId) {
    constexpr int kArtworkSize = 64;
    const platform::win32::UniqueIcon artwork(static_cast<HICON>(
        LoadImageW(module, MAKEINTRESOURCEW(resourceId), IMAGE_ICON, kArtworkSize, kArtworkSize, LR_DEFAULTCOLOR)));
    if (!artwork) return {};
    return taskicon::win32::ReadIconImage(artwork.Get());
}

}  // namespace

// Without the main picture everything stays empty, the attention picture included. A missing
// attention picture alone is tolerated, since SetTrayLook falls back to the main one.
ProgramIcons LoadProgramIcons(HINSTANCE module, int resourceId, int attentionResourceId) {
    ProgramIcons icons;
    icons.picture = LoadArtwork(module, resourceId);
    if (icons.picture.Empty()) return {};
    icons.attention = LoadArtwork(module, attentionResourceId);
    icons.big = MakeWindowIcon(icons.picture, GetSystemMetrics(SM_CXICON));
    icons.small = MakeWindowIcon(icons.picture, GetSystemMetrics(SM_CXSMICON));
    return icons;
}

// Converts the tip to the ANSI code page and drops characters from its end until the bytes fit.
// Cutting the wide text and converting again, instead of cutting bytes, keeps a two-byte character
// from being split. The loop ends at the latest with an empty text, which fits.
std::string ToolTipBytes(std::string_view utf8) {
    constexpr std::size_t kRoom = monitor::kTrayToolTipLength;
    std::wstring wide = platform::win32::Widen(utf8);
    for (;;) {
        std::string ansi;
        // WideCharToMultiByte treats a length of 0 as an error, so an empty text skips it.
        if (!wide.empty()) {
            const int size = WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                                 nullptr, nullptr);
            ansi.resize(static_cast<std::size_t>(size));
            WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), ansi.data(), size, nullptr,
                                nullptr);
        }
        // A code page with two-byte characters may need fewer characters.
        if (ansi.size() <= kRoom) return ansi;
        wide.pop_back();
        // If the character just removed was the second half of a surrogate pair, the first half
        // goes too: an "A" followed by one pair is cut to "A", not to "A" and a stray half.
        if (!wide.empty() && IS_HIGH_SURROGATE(wide.back())) wide.pop_back();
    }
}

UINT DialogFlags(monitor::DialogKind kind) {
    switch (kind) {
        // The second button, No, is the default, so a stray Enter does not confirm the exit.
        case monitor::DialogKind::ExitConfirmation: return MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2;
        case monitor::DialogKind::BackgroundNotice: return MB_OK | MB_ICONINFORMATION;
    }
    return MB_OK;
}

// A value not listed becomes Other, so it can never be mistaken for a Yes.
monitor::DialogResult ToDialogResult(int pressed) {
    switch (pressed) {
        case IDYES: return monitor::DialogResult::Yes;
        case IDOK: return monitor::DialogResult::Ok;
        case IDNO: return monitor::DialogResult::No;
        default: return monitor::DialogResult::Other;
    }
}

// logic_ gets this object as its view while the constructor still runs. The handlers are wired
// first, the tray icon follows, and FormCreate starts the logic last, when all that it may call
// back is in place.
MonitorForm::MonitorForm(forms::Application& application, monitor::FileSystem& files, monitor::Clock& clock,
                         ProgramIcons icons, monitor::DiagnosticLog* log, std::string logoPath)
    : application_(application),
      icons_(std::move(icons)),
      form_(application, MonitorDesign()),
      pnlPrincipal_(form_, {0, 0, 414, 121}, forms::Align::Client, forms::Bevel::None),
      lblCaminho_(pnlPrincipal_, {8, 8, 44, 13}, texts::kPathLabel),
      edtCaminho_(pnlPrincipal_, {8, 21, 390, 21}, platform::folders::DefaultJobFolder(), true, forms::clBtnFace),
      btnPararProcesso_(pnlPrincipal_, {133, 53, 147, 25}, texts::kInterromper, false),
      timer_(form_, monitor::kTimerIntervalMs, true),
      pnlStatus_(pnlPrincipal_, {0, 101, 414, 20}, forms::Align::Bottom, forms::Bevel::Lowered),
      logic_(*this, files, clock, log, std::move(logoPath)) {
    pnlStatus_.SetFont(forms::FontDesign{L"MS Sans Serif", 11, true});
    pnlStatus_.SetCaption(monitor::status::kIniciando);
    // The two window icons move to the form here; icons_ keeps the picture and attention images,
    // which SetTrayLook needs for as long as the form lives.
    form_.SetIcons(std::move(icons_.big), std::move(icons_.small));

    btnPararProcesso_.OnClick = [this] {
        // The tag is read before the logic handles the click, because the logic can change it
        // through SetButtonTag. BeforeResume thus runs ahead of the resumed work, which then finds
        // the reloaded destination map.
        if (btnPararProcesso_.Tag() == 1 && BeforeResume) BeforeResume();
        logic_.btnPararProcessoClick();
    };
    timer_.OnTimer = [this] {
        // Runs on each tick ahead of the logic, so a cycle begun by this tick works with the
        // refreshed map.
        if (BeforeCycle) BeforeCycle();
        logic_.TimerTimer();
    };
    form_.OnCloseQuery = [this] { return logic_.FormCloseQuery(); };
    form_.OnQueryEndSession = [this] { return logic_.ResponderConsultaFimSessao(); };
    form_.OnEndSession = [this](bool sessionEnds) {
        // Windows also sends this message with false when the session's end was called off. The
        // logic hears of both, but the run marker and a copy in hand are touched only when the
        // session really ends.
        logic_.RegistrarFimSessao(sessionEnds);
        if (sessionEnds && AtSessionEnd) AtSessionEnd();
        // The program ends as soon as this message is answered: a copy in
        // hand is cancelled first, so it neither goes on unseen nor leaves
        // more than a hidden temporary file. Its job was not recorded and
        // is sent whole at the next start.
        if (sessionEnds && cancelCopy_ != nullptr) (*cancelCopy_)();
    };
    form_.OnDestroy = [this] {
        // The logic goes first, while the tray icon still exists. After the reset below taskIcon_
        // is null, which is why the tray methods test it.
        logic_.FormDestroy();
        // The component goes before the form's window, whose child it is.
        taskIcon_.reset();
    };

    // The window handle is asked for through a function, so it is not fixed at this point.
    // Exceptions that the component hands over go to the application's handler.
    taskIcon_ = taskicon::win32::MakeTaskIcon([this] { return form_.Handle(); },
                                              [this](std::exception_ptr error) { application_.ShowException(error); });
    if (!icons_.picture.Empty()) {
        // `picture` lives only to the end of this block, so SetIcon must be done with the pointer
        // when it returns; SetTrayLook relies on the same.
        const taskicon::win32::Icon picture(icons_.picture);
        taskIcon_->SetIcon(&picture);
    }
    taskIcon_->SetOnDblClick([this](taskicon::TTaskIcon&) { logic_.TaskIconDblClick(); });
    // Last, so the entry shows the window's icon from the moment it is added.
    taskIcon_->SetActive(true);

    logic_.FormCreate();
}

// A destructor's body runs before its members are destroyed, so handlers that Release may set off
// still find logic_ and taskIcon_ alive.
MonitorForm::~MonitorForm() { form_.Release(); }

void MonitorForm::SetStatusText(std::string_view text) { pnlStatus_.SetCaption(text); }

void MonitorForm::SetStatusColor(monitor::StatusColor color) {
    switch (color) {
        case monitor::StatusColor::Blue: pnlStatus_.SetFontColor(forms::clBlue); break;
        case monitor::StatusColor::Red: pnlStatus_.SetFontColor(forms::clRed); break;
        case monitor::StatusColor::WindowText: pnlStatus_.SetFontColor(forms::clWindowText); break;
    }
}

// The button, tag, path and visibility have no second copy in this class: the getters read the
// controls themselves, so the two cannot drift apart.
void MonitorForm::SetButtonCaption(std::string_view caption) { btnPararProcesso_.SetCaption(caption); }
void MonitorForm::SetButtonEnabled(bool enabled) { btnPararProcesso_.SetEnabled(enabled); }
int MonitorForm::ButtonTag() const { return btnPararProcesso_.Tag(); }
void MonitorForm::SetButtonTag(int tag) { btnPararProcesso_.SetTag(tag); }
void MonitorForm::SetTimerEnabled(bool enabled) { timer_.SetEnabled(enabled); }
std::string MonitorForm::PathText() const { return edtCaminho_.Caption(); }
void MonitorForm::SetPathText(std::string text) { edtCaminho_.SetCaption(text); }
bool MonitorForm::Visible() const { return form_.Visible(); }
void MonitorForm::Show() { form_.Show(); }
void MonitorForm::Hide() { form_.Hide(); }

monitor::DialogResult MonitorForm::ShowDialog(monitor::DialogKind kind, std::string_view text, std::string_view title) {
    return ToDialogResult(application_.MessageBox(text, title, DialogFlags(kind)));
}

// Serving messages can run the handlers wired in the constructor before this call returns, so a
// caller must expect its state to have changed.
void MonitorForm::ProcessMessages() { application_.ProcessMessages(); }
void MonitorForm::WaitForEvents(std::uint32_t milliseconds) { application_.WaitForEvents(milliseconds); }

// While the wait serves messages, the session's end may arrive, and its handler cancels through
// cancelCopy_. `cancel` is only borrowed, so the pointer must not outlive this call. The previous
// value is put back for nested waits: with copy B waited for inside copy A, the pointer goes from
// A to B, back to A, and then to null.
bool MonitorForm::WaitForCopy(HANDLE done, DWORD milliseconds, const std::function<void()>& cancel) {
    const std::function<void()>* outer = cancelCopy_;
    cancelCopy_ = &cancel;
    const bool finished = application_.WaitServing(done, milliseconds);
    cancelCopy_ = outer;
    return finished;
}

void MonitorForm::DeactivateTrayIcon() {
    if (taskIcon_) taskIcon_->SetActive(false);
}

void MonitorForm::RetryTrayIcon() {
    if (taskIcon_) taskIcon_->RetryAdd();
}

void MonitorForm::SetTrayLook(monitor::TrayLook look, std::string_view toolTip) {
    if (!taskIcon_) return;
    // The tip is set before the image is chosen, so it changes even when there is no picture to
    // show.
    taskIcon_->SetToolTip(ToolTipBytes(toolTip));
    const bool attention = look == monitor::TrayLook::Attention && !icons_.attention.Empty();
    const taskicon::Image& image = attention ? icons_.attention : icons_.picture;
    // With no picture loaded, the tray entry keeps whatever icon it has.
    if (image.Empty()) return;
    const taskicon::win32::Icon picture(image);
    taskIcon_->SetIcon(&picture);
}

}  // namespace app

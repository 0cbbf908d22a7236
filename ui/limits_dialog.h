#pragma once

#include "app/result.h"
#include "mail/send_limits.h"

#include <QDialog>
#include <QPointer>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;

namespace tarvolin {
class AppContext;
class DialogService;
struct ProviderProfile;
class ProviderProfiles;
} // namespace tarvolin

namespace tarvolin::ui {

// The sending limits of one account, each number in a box of its own (0 for
// no limit), with the provider's defaults a button away. Shown without
// blocking the window; OK refuses limits that SendLimits::problem() refuses,
// with its text, and otherwise hands them to `save`, closing when that
// succeeds.
class LimitsDialog final : public QDialog {
    Q_OBJECT
public:
    using Save = std::function<Result<>(const SendLimits& limits)>;

    // account: the words naming the account; defaultsFrom: the name of the
    // profile the defaults come from; note: shown above the boxes when not
    // empty (a stored text that could not be read).
    LimitsDialog(DialogService& dialogs, const QString& account, const SendLimits& current,
                 const SendLimits& defaults, const QString& defaultsFrom, const QString& note,
                 Save save, QWidget* parent);

    // The box of a limit, by its name in limitFields().
    QSpinBox* box(const QString& name) const;
    // The limits as the boxes stand.
    SendLimits limits() const;
    void setLimits(const SendLimits& limits);

    QLabel* lbAccount = nullptr;
    QLabel* lbNote = nullptr;
    QPushButton* cmdDefaults = nullptr; // 恢复默认
    QPushButton* cmdOk = nullptr;
    QPushButton* cmdCancel = nullptr;

    void cmdOk_Click();

private:
    DialogService& m_dialogs;
    SendLimits m_defaults;
    Save m_save;
    QList<QSpinBox*> m_boxes; // in the order of limitFields()
};

// Opens, without blocking, the limits of the account of the server typed
// into serverBox and the login name `user`, kept in the per-user store, in
// place of the window `open` (which is closed); OK stores them. The
// defaults are those of the profile chosen, else of the provider whose
// server it is. An empty server box is told and gets the focus. The window
// deletes itself when closed.
void openAccountLimits(AppContext& context, QLineEdit* serverBox, const QString& user,
                       const ProviderProfile& chosen, const ProviderProfiles& profiles,
                       QPointer<LimitsDialog>& open, QWidget* parent);

namespace limitstext {
inline const QString kTitle = QStringLiteral("发送限制");
inline const QString kSaveError = QStringLiteral("保存发送限制错误!    ");
} // namespace limitstext

} // namespace tarvolin::ui

/*
 * Lets the user edit one account's sending limits, one spin box per entry of limitFields(), and
 * writes them back through a callback. openAccountLimits() works out the starting numbers, the
 * defaults and the note, then shows a window that does not block. Inside the window the boxes hold
 * the working state: setLimits() fills them and limits() reads them back. Clicking OK checks those
 * numbers and calls the callback, and the window closes only when that succeeds.
 */
#include "ui/limits_dialog.h"

#include "app/app_context.h"
#include "app/dialog_service.h"
#include "settings/account_limits.h"
#include "settings/provider_profiles.h"
#include "ui/widgets.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

namespace tarvolin::ui {

namespace {
// Beyond what SendLimits::problem() takes, so that its text, not the box,
// refuses a number too large.
constexpr int kBoxMaximum = 999'999'999;
} // namespace

LimitsDialog::LimitsDialog(DialogService& dialogs, const QString& account,
                           const SendLimits& current, const SendLimits& defaults,
                           const QString& defaultsFrom, const QString& note, Save save,
                           QWidget* parent)
    : QDialog(parent)
    , m_dialogs(dialogs)
    , m_defaults(defaults)
    , m_save(std::move(save))
{
    setObjectName(QStringLiteral("dlgLimits"));
    setWindowTitle(limitstext::kTitle);
    setSizeGripEnabled(true);

    auto* layout = new QVBoxLayout(this);
    lbAccount = new QLabel(
        QStringLiteral("帐号 %1 的发送限制。0 为不限制; 两封邮件之间等待最短与最长间隔之间的"
                       "随机时间。")
            .arg(account),
        this);
    lbAccount->setObjectName(QStringLiteral("lbAccount"));
    lbAccount->setWordWrap(true);
    layout->addWidget(lbAccount);
    lbNote = new QLabel(note, this);
    lbNote->setObjectName(QStringLiteral("lbNote"));
    lbNote->setWordWrap(true);
    lbNote->setVisible(!note.isEmpty());
    layout->addWidget(lbNote);

    auto* form = new QFormLayout;
    for (const LimitField& field : limitFields()) {
        auto* spin = new QSpinBox(this);
        spin->setObjectName(field.name);
        // A field with a `most` above 0 is capped by its box. The others go up to kBoxMaximum and
        // leave the refusal to problem().
        spin->setRange(0, field.most > 0 ? int(field.most) : kBoxMaximum);
        // QSpinBox shows this text in place of the number at its minimum, which is 0 here.
        spin->setSpecialValueText(field.zero);
        if (field.milliseconds)
            spin->setSuffix(QStringLiteral(" 毫秒"));
        spin->setAccelerated(true);
        form->addRow(field.caption + QStringLiteral("："), spin);
        // limits() and setLimits() pair m_boxes[i] with limitFields()[i], so each field must
        // append exactly one box, in order.
        m_boxes.append(spin);
    }
    layout->addLayout(form);

    auto* buttons = new QDialogButtonBox(this);
    cmdDefaults = buttons->addButton(QStringLiteral("恢复默认"), QDialogButtonBox::ResetRole);
    cmdDefaults->setObjectName(QStringLiteral("cmdDefaults"));
    cmdDefaults->setToolTip(defaultsFrom.isEmpty()
                                ? QStringLiteral("不限制")
                                : QStringLiteral("%1 的默认限制").arg(defaultsFrom));
    std::tie(cmdOk, cmdCancel) = addOkCancel(buttons, this);
    layout->addWidget(buttons);
    // Only refills the boxes; nothing is stored until OK.
    connect(cmdDefaults, &QPushButton::clicked, this, [this] { setLimits(m_defaults); });
    connect(cmdOk, &QPushButton::clicked, this, &LimitsDialog::cmdOk_Click);

    // Needs the boxes to exist, so it comes after the loop above.
    setLimits(current);
}

QSpinBox* LimitsDialog::box(const QString& name) const
{
    // Works through the object name given in the constructor; a name that no box has yields null.
    return findChild<QSpinBox*>(name);
}

SendLimits LimitsDialog::limits() const
{
    SendLimits limits;
    const std::span<const LimitField> fields = limitFields();
    for (qsizetype i = 0; i < m_boxes.size(); ++i)
        fields[size_t(i)].set(limits, m_boxes[i]->value());
    return limits;
}

void LimitsDialog::setLimits(const SendLimits& limits)
{
    // Limits are cut to kBoxMaximum before the narrowing to int, so 5,000,000,000 becomes
    // 999,999,999 instead of wrapping; setValue() then clamps to the box's own range.
    const std::span<const LimitField> fields = limitFields();
    for (qsizetype i = 0; i < m_boxes.size(); ++i)
        m_boxes[i]->setValue(int(qMin<qint64>(fields[size_t(i)].get(limits), kBoxMaximum)));
}

void LimitsDialog::cmdOk_Click()
{
    // Read once, so that the numbers checked are the numbers saved.
    const SendLimits chosen = limits();
    if (saveUnlessRefused(
            m_dialogs, chosen.problem(), [&] { return m_save(chosen); }, limitstext::kSaveError))
        accept();
}

void openAccountLimits(AppContext& context, QLineEdit* serverBox, const QString& user,
                       const ProviderProfile& chosen, const ProviderProfiles& profiles,
                       QPointer<LimitsDialog>& open, QWidget* parent)
{
    const QString server = serverBox->text().trimmed();
    if (server.isEmpty()) {
        context.dialogs().inform(QStringLiteral("请先输入 SMTP 邮件服务器地址: 发送限制是按帐号 "
                                                "(服务器和登录名) 保存的。"),
                                 MessageIcon::Exclamation);
        serverBox->setFocus();
        return;
    }
    // The pointer is null once the earlier window has deleted itself. An empty server box returns
    // before this, leaving an open window alone.
    if (open)
        open->close();
    // May be null, when no provider is chosen and none matches the server; the defaults are then a
    // plain SendLimits().
    const ProviderProfile* provider = chosen.isOther() ? profiles.forServer(server) : &chosen;
    const SendLimits defaults = provider ? provider->limits : SendLimits();
    const Result<std::optional<SendLimits>> stored =
        readAccountLimits(context.settings(), server, user);
    QString note;
    SendLimits current;
    // A failed read and an account with nothing stored both start from defaults, each with its own
    // note. With neither stored limits nor a provider, `current` stays a plain SendLimits() and no
    // note is shown.
    if (!stored) {
        note = stored.error().text +
               QStringLiteral("\n发送时用服务商的默认限制; 按确定保存新的限制。");
        current = defaults;
    } else if (*stored) {
        current = **stored;
    } else if (provider) {
        note = QStringLiteral("尚未为本帐号保存发送限制, 下面是 %1 的默认限制; 按确定保存。")
                   .arg(provider->name);
        current = defaults;
    }
    const QString account = user.isEmpty() ? server : user + QStringLiteral(" @ ") + server;
    // The callback runs after this function has returned, so it copies server and user. The store
    // is held by reference and must outlive the window.
    UserSettings& store = context.settings();
    auto* dialog = new LimitsDialog(
        context.dialogs(), account, current, defaults, provider ? provider->name : QString(), note,
        [&store, server, user](const SendLimits& limits) {
            return saveAccountLimits(store, server, user, limits);
        },
        parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::NonModal);
    dialog->show();
    open = dialog;
}

} // namespace tarvolin::ui

/*
 * Builds the small controls that windows share and holds two pieces of dialog behaviour: selecting
 * a text box's content on focus, and saving only when no problem was found. The make functions
 * return a child of the given parent, which owns and deletes it, with geometry taken as pixels.
 * Picture buttons get their image through programIcon(), which registers the compiled-in resources
 * on its first call.
 */
#include "ui/widgets.h"

#include "app/dialog_service.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QIcon>
#include <QTimer>

// The program's pictures are compiled into the static UI library; the
// resource must be registered before its first use.
static void registerProgramResources()
{
    // The macro declares a function at the point of use, so it must stay outside any namespace or
    // the link fails; hence this global helper.
    Q_INIT_RESOURCE(tarvolin);
}

namespace tarvolin::ui {

namespace {

// Selects the whole text of a line edit whenever it gets the focus. Qt's own
// focus handling places the cursor after the focus-in event, so the
// selection is made once that is done.
class SelectAllOnFocus final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The cast below holds only because selectAllOnFocus() installs this filter on line edits
        // alone.
        if (event->type() == QEvent::FocusIn) {
            auto* box = static_cast<QLineEdit*>(watched);
            // With box as the context, the queued call is dropped if the box is deleted first. The
            // focus test skips a box that has lost the focus meanwhile.
            QTimer::singleShot(0, box, [box] {
                if (box->hasFocus())
                    box->setSelection(0, int(box->text().size()));
            });
            box->setSelection(0, int(box->text().size()));
        }
        // False lets the box handle the event itself, focus-in included.
        return false;
    }
};

} // namespace

QIcon programIcon(const QString& name)
{
    // The static initialiser runs once, so later calls skip the registration.
    static const bool registered = (registerProgramResources(), true);
    Q_UNUSED(registered);
    return QIcon(QStringLiteral(":/icons/%1.svg").arg(name));
}

QPushButton* makePictureButton(QWidget* parent, const QString& objectName, const QString& icon,
                               const QString& toolTip, const QRect& geometry)
{
    auto* button = new QPushButton(parent);
    button->setObjectName(objectName);
    button->setIcon(programIcon(icon));
    // Leaves 3 pixels above and below the picture, up to 32: a height of 30 gives 24, a height of
    // 50 gives 32.
    button->setIconSize(QSize(qMin(geometry.height() - 6, 32), qMin(geometry.height() - 6, 32)));
    button->setToolTip(toolTip);
    button->setAccessibleName(toolTip);
    button->setGeometry(geometry);
    return button;
}

QPushButton* makeTextButton(QWidget* parent, const QString& objectName, const QString& caption,
                            const QRect& geometry)
{
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(objectName);
    button->setGeometry(geometry);
    return button;
}

QLineEdit* makeLineEdit(QWidget* parent, const QString& objectName, int maxLength,
                        const QRect& geometry)
{
    auto* box = new QLineEdit(parent);
    box->setObjectName(objectName);
    // Zero or less keeps Qt's own default limit.
    if (maxLength > 0)
        box->setMaxLength(maxLength);
    box->setGeometry(geometry);
    return box;
}

QLabel* makeLabel(QWidget* parent, const QString& objectName, const QString& text,
                  const QRect& geometry)
{
    auto* label = new QLabel(text, parent);
    label->setObjectName(objectName);
    label->setGeometry(geometry);
    return label;
}

QCheckBox* makeCheckBox(QWidget* parent, const QString& objectName, const QString& caption,
                        const QRect& geometry)
{
    auto* box = new QCheckBox(caption, parent);
    box->setObjectName(objectName);
    box->setGeometry(geometry);
    return box;
}

QString checkStateText(const QCheckBox* box)
{
    switch (box->checkState()) {
    case Qt::Unchecked:
        return QStringLiteral("0");
    case Qt::PartiallyChecked:
        return QStringLiteral("2");
    case Qt::Checked:
        break;
    }
    return QStringLiteral("1");
}

void selectAllOnFocus(QLineEdit* box)
{
    // The box is the filter's parent, so both are deleted together. Each call adds another filter,
    // so call it once per box.
    box->installEventFilter(new SelectAllOnFocus(box));
}

std::pair<QPushButton*, QPushButton*> addOkCancel(QDialogButtonBox* buttons, QDialog* dialog)
{
    QPushButton* ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("cmdOk"));
    ok->setDefault(true);
    QPushButton* cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cmdCancel"));
    // Only cancel is connected here; the caller has to connect ok, or the button box's accepted
    // signal, itself.
    QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
    return {ok, cancel};
}

bool saveUnlessRefused(DialogService& dialogs, const std::optional<QString>& problem,
                       const std::function<Result<>()>& save, const QString& errorTitle)
{
    if (problem) {
        dialogs.inform(*problem, MessageIcon::Information);
        return false;
    }
    // save must hold a callable, as an empty std::function throws when called.
    if (const Result<> saved = save(); !saved) {
        dialogs.reportError(errorTitle, saved.error().text);
        return false;
    }
    return true;
}

} // namespace tarvolin::ui

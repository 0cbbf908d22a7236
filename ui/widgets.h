#pragma once

#include "app/result.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include <functional>
#include <optional>
#include <utility>

class QDialog;
class QDialogButtonBox;

namespace tarvolin {
class DialogService;
} // namespace tarvolin

namespace tarvolin::ui {

// The icon of the given name from the program's resources (":/icons/NAME.svg").
QIcon programIcon(const QString& name);

// A button that shows a picture and no caption; the tooltip and the
// accessible name say what it does.
QPushButton* makePictureButton(QWidget* parent, const QString& objectName, const QString& icon,
                               const QString& toolTip, const QRect& geometry);

QPushButton* makeTextButton(QWidget* parent, const QString& objectName, const QString& caption,
                            const QRect& geometry);

// A one-line text box with a character limit.
QLineEdit* makeLineEdit(QWidget* parent, const QString& objectName, int maxLength,
                        const QRect& geometry);

QLabel* makeLabel(QWidget* parent, const QString& objectName, const QString& text,
                  const QRect& geometry);

QCheckBox* makeCheckBox(QWidget* parent, const QString& objectName, const QString& caption,
                        const QRect& geometry);

// The stored form of a check box's state: "0" clear, "1" ticked, "2" greyed.
QString checkStateText(const QCheckBox* box);

// The buttons 确定 (the default, "cmdOk") and 取消 ("cmdCancel", which
// rejects the dialog) added to a window's button box.
std::pair<QPushButton*, QPushButton*> addOkCancel(QDialogButtonBox* buttons, QDialog* dialog);

// OK of a settings window: a problem is told (information icon) and nothing
// is saved; otherwise `save` runs, and its failure is reported under
// errorTitle. Whether it saved.
bool saveUnlessRefused(DialogService& dialogs, const std::optional<QString>& problem,
                       const std::function<Result<>()>& save, const QString& errorTitle);

// Sets the whole text of the box selected, as text boxes do when they get the focus.
void selectAllOnFocus(QLineEdit* box);

} // namespace tarvolin::ui

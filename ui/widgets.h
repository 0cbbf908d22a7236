#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QString>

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

// Sets the whole text of the box selected, as text boxes do when they get the focus.
void selectAllOnFocus(QLineEdit* box);

} // namespace tarvolin::ui

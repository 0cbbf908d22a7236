#pragma once

#include <QCoreApplication>

namespace tarvolin {

// Gives Qt's own texts (the buttons of the message boxes, the file dialogs,
// the context menus of text boxes, the socket's error texts) in Simplified
// Chinese, the language of the rest of the program, whatever the locale.
// False when Qt's translations are not installed (Debian package
// qt6-translations-l10n): Qt's English stays.
bool installQtTranslation(QCoreApplication& application);

} // namespace tarvolin

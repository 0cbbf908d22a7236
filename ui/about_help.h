#pragma once

#include <QString>

namespace tarvolin::ui {

// The usage text of the help panel: 23 lines, each ended by CR LF.
QString helpText();

// What Tarvolin is, its version and its licence, for the about panel.
QString aboutText();

} // namespace tarvolin::ui

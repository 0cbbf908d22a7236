#pragma once

#include <QString>

namespace tarvolin {

// Settings of the installation, read from installation.ini among the
// installed files. The database password lives here, never in the code.
struct Installation {
    QString databasePassword;

    // Reads the file; a missing file or key gives an empty password and
    // sets *error to a description.
    static Installation load(const QString& filePath, QString* error = nullptr);
};

} // namespace tarvolin

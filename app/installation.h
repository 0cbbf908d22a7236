#pragma once

#include "app/result.h"

#include <QString>

namespace tarvolin {

// Settings of the installation, read from installation.ini among the
// installed files. The database password lives here, never in the code.
struct Installation {
    QString databasePassword;

    // Reads the file; a missing file or key is an error (the program then
    // goes on with an empty password).
    static Result<Installation> load(const QString& filePath);
};

} // namespace tarvolin

#pragma once

#include "app/app_context.h"
#include "app/result.h"

#include <QString>
#include <QStringList>

namespace tarvolin {

// What SetDataPath did that the user is told of.
struct DataPathChange {
    // The path could not be opened: the default database is in use instead
    // (the window warns of an unreachable path).
    bool fellBack = false;
    // Whether the path in use was stored as "Data"/"Path"; a path that
    // cannot be stored (a full disk) is still the one in use, and the error
    // says why it will not be remembered.
    Result<> stored;
};

// Makes `path` the address database in use, as the workspace chooses it: an
// empty path means the stored "Data"/"Path", or the default database when
// nothing is stored yet. A path that cannot be opened for reading is
// replaced by the default database of the data folder. The result goes into
// strDataPath and is stored as "Data"/"Path". Shows nothing itself.
DataPathChange SetDataPath(AppContext& context, const QString& path);

// The problems of the start-up's first steps, in the order they happen.
struct StartupReport {
    // Making and filling the data folder.
    Result<> dataFolder;
    // Reading the installation's password.
    Result<> installation;
    DataPathChange dataPath;
};

// The first steps of the start-up, before the splash window: the data folder
// (made and filled on the first start of an installed program; with nothing
// stored yet, the default database becomes the stored path), the connect
// string from the installation's password, the database location and the
// path of email.ini. A problem does not stop the later steps; the report
// tells the window which to show.
StartupReport prepareStartup(AppContext& context);

// The mail document path named on the command line: the whole argument text
// (the arguments joined by single spaces) with every double quote removed.
// Empty when there are no arguments.
QString documentPathFromArguments(const QStringList& arguments);

// The texts of the start-up's message boxes.
namespace startuptext {
inline const QString kNetworkPathCaption = QStringLiteral("网络路径错误");
inline const QString kNetworkPathText =
    QStringLiteral("\r\n网 络 路 径 错 误 , 现 在 启 用 本 地 数 据 库 。        \r\n\r\n"
                   "如 果 需 要 , 请 重 新 定 义 网 络 数 据 库 的 路 径  ！    ");
inline const QString kInitError = QStringLiteral("系统初始化错误!    ");
inline const QString kLoadFormError = QStringLiteral("装载表单错误!    ");
inline const QString kUnloadError = QStringLiteral("御载错误!    ");
} // namespace startuptext

} // namespace tarvolin

#pragma once

#include "app/dialog_service.h"
#include "app/result.h"

#include <QString>

namespace tarvolin {

// The database files of the server settings panel: making new files as
// copies of the default one. The panel asks for the name and shows the
// outcome.

// The full path of the file a typed name stands for: the name as typed when
// it holds a "." anywhere, else the name followed by ".mdb"; a name without
// a folder, or with a relative one, lies in folder (that of the default
// database).
QString copyTargetFor(const QString& name, const QString& folder);

// The file that a copy of the default database under the typed name goes
// to, or the error databasetext::kDuplicateName when the name stands for
// the default database (letter case aside) or for a file that exists.
Result<QString> newDatabaseTarget(const QString& defaultDatabase, const QString& name);

// Copies a database file, consistently, into a new file. Fails when the
// target exists; a failed copy leaves no file behind.
Result<> copyDatabaseFile(const QString& source, const QString& target);

namespace databasetext {
inline const QString kPickTitle = QStringLiteral("打开 数据库格式");
// The file dialog matches the pattern without regard to case, as on the
// systems where the format began, so that "list.mdb" is offered as well.
inline const QString kPickFilter = qtFileFilter(QStringLiteral("数据库文件(*.Mdb)|*.Mdb"));
inline const QString kNamePrompt =
    QStringLiteral("请输入新建数据库名称：\r\n\r\n  注意：名称不能重复！");
inline const QString kNoName = QStringLiteral("   对不起，没有数据库名称，不能创建！    ");
inline const QString kDuplicateName = QStringLiteral("对不起，文件名不能重复!  ");
inline const QString kCopied = QStringLiteral(" 复制数据库完成!    ");
inline const QString kCopyError = QStringLiteral("建立数据库发生错误：");
} // namespace databasetext

} // namespace tarvolin

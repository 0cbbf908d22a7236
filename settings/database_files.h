#pragma once

#include "addressbook/address_records.h"
#include "app/dialog_service.h"

#include <QString>

#include <functional>
#include <optional>

namespace tarvolin {

class AppContext;
class DialogService;

// The database files of the server settings panel: picking a file, making
// it the active database, and making new files as copies of the default one.

// Picks an existing database file with the open dialog. The dialog keeps
// the name of the last pick: after Cancel that name is offered again.
class DatabasePicker {
public:
    // The file to put into the path box, or nothing when there is none (the
    // dialog was cancelled before any pick, or the file is gone).
    std::optional<QString> pick(DialogService& dialogs);
    QString fileName() const { return m_fileName; }

private:
    QString m_fileName;
};

// Makes the file named in the path box the active database (an empty text
// means the stored one) and reloads the address list from it.
void refreshDatabase(AppContext& context, const QString& pathBoxText,
                     const std::function<void()>& configGrid);

// Asks for a name and makes a copy of the default database under it.
void createDatabase(AppContext& context);

// Copies the default database to the file that the name gives and reports
// the outcome in a message box, naming the new file's full path. Never
// overwrites a file.
void CopyDatabase(AppContext& context, const QString& name);

// The full path of the file a typed name stands for: the name as typed when
// it holds a "." anywhere, else the name followed by ".mdb"; a name without
// a folder, or with a relative one, lies in folder (that of the default
// database).
QString copyTargetFor(const QString& name, const QString& folder);

// Copies a database file, consistently, into a new file. Fails when the
// target exists; a failed copy leaves no file behind.
DbResult copyDatabaseFile(const QString& source, const QString& target);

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

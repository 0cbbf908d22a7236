#include "settings/database_files.h"

#include "app/app_context.h"
#include "app/startup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace tarvolin {

std::optional<QString> DatabasePicker::pick(DialogService& dialogs)
{
    FileDialogRequest request;
    request.title = databasetext::kPickTitle;
    request.filter = databasetext::kPickFilter;
    request.initialPath = m_fileName;
    request.fileMustExist = true;
    if (const std::optional<QString> chosen = dialogs.openFile(request))
        m_fileName = *chosen;
    // After Cancel the dialog still holds its last name, which is used again.
    if (!m_fileName.isEmpty() && QFileInfo::exists(m_fileName))
        return m_fileName;
    return std::nullopt;
}

void refreshDatabase(AppContext& context, const QString& pathBoxText,
                     const std::function<void()>& configGrid)
{
    SetDataPath(context, pathBoxText);
    configGrid();
}

void createDatabase(AppContext& context)
{
    InputRequest request;
    request.prompt = databasetext::kNamePrompt;
    const std::optional<QString> name = context.dialogs().inputText(request);
    if (!name || name->isEmpty()) {
        context.dialogs().inform(databasetext::kNoName, MessageIcon::Exclamation);
        return;
    }
    CopyDatabase(context, *name);
}

QString copyTargetFor(const QString& name, const QString& folder)
{
    const QString file = name.contains(u'.') ? name : name + QStringLiteral(".mdb");
    return QDir::cleanPath(QDir(folder).absoluteFilePath(file));
}

DbResult copyDatabaseFile(const QString& source, const QString& target)
{
    if (QFileInfo::exists(target))
        return DbResult::failure(QStringLiteral("文件“%1”已经存在。").arg(target));
    // The engine would only say that it cannot open the file.
    if (const QString folder = QFileInfo(target).absolutePath(); !QFileInfo(folder).isDir())
        return DbResult::failure(QStringLiteral("文件夹“%1”不存在。").arg(folder));
    // Built under another name beside the target and moved into place only
    // when complete, so that no half-made file ever carries the name, and
    // no file that appeared meanwhile is replaced.
    const QString partial =
        target + QStringLiteral(".part-%1")
                     .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
    QString error;
    if (!DatabaseEngine::instance().copyDatabase(source, partial, &error)) {
        QFile::remove(partial);
        // The user knows the copy by the name asked for.
        return DbResult::failure(error.replace(partial, target));
    }
    QFile moved(partial);
    if (!moved.rename(target)) {
        const QString reason = moved.errorString();
        QFile::remove(partial);
        return DbResult::failure(QFileInfo::exists(target)
                                     ? QStringLiteral("文件“%1”已经存在。").arg(target)
                                     : QStringLiteral("无法建立文件“%1”：%2").arg(target, reason));
    }
    return {};
}

void CopyDatabase(AppContext& context, const QString& name)
{
    DialogService& dialogs = context.dialogs();
    const QString source = context.paths.defaultDatabase();
    const QString target = copyTargetFor(name, QFileInfo(source).absolutePath());
    // File names compare without regard to case: "maildata.mdb" names the
    // default database too.
    if (name.toUpper() == source.toUpper() ||
        target.toUpper() == QDir::cleanPath(QFileInfo(source).absoluteFilePath()).toUpper()) {
        dialogs.inform(databasetext::kDuplicateName, MessageIcon::Exclamation);
        return;
    }
    if (QFileInfo::exists(target)) {
        dialogs.inform(databasetext::kDuplicateName, MessageIcon::Exclamation);
        return;
    }
    const DbResult copied = copyDatabaseFile(source, target);
    if (!copied.ok) {
        dialogs.inform(databasetext::kCopyError + copied.error, MessageIcon::Information);
        return;
    }
    dialogs.inform(databasetext::kCopied + QStringLiteral("\r\n\r\n") + target,
                   MessageIcon::Information);
}

} // namespace tarvolin

#include "tests/support/test_context.h"

#include <QFile>

namespace tarvolin::test {

TestContext::TestContext(AppPaths::Writability writability)
    : m_root(m_rootDir.path())
{
    m_root.mkpath(QStringLiteral("bin"));
    restart(writability);
}

void TestContext::restart(AppPaths::Writability writability)
{
    context.reset();
    dialogs.clear();
    AppPaths paths(exeDir(), QStringLiteral("tarvolin"), userDataDir(), writability);
    context = std::make_unique<AppContext>(std::move(paths), UserSettings::inFile(settingsFile()),
                                           dialogs);
}

void TestContext::writeInstallation(const QString& password)
{
    QFile file(QDir(exeDir()).filePath(kInstallationFileName));
    if (file.open(QIODevice::WriteOnly))
        file.write("[Database]\nPassword=" + password.toUtf8() + "\n");
}

} // namespace tarvolin::test

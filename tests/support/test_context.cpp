/*
 * Builds a program context on a temporary folder and can rebuild it as if the program had been
 * started again. The constructor lays down the installation file and template database once, then
 * leaves the context itself to restart().
 */
#include "tests/support/test_context.h"

#include "addressbook/address_schema.h"
#include "app/startup.h"

#include <QFile>

namespace tarvolin::test {

TestContext::TestContext(AppPaths::Writability writability, Installed installed)
    : m_installed(installed)
    , m_root(m_rootDir.path())
{
    m_root.mkpath(QStringLiteral("bin"));
    if (installed == Installed::Files) {
        writeInstallation(kTestDatabasePassword);
        // Called outside the assertion, which release builds drop together with its argument.
        const Result<> made = createAddressDatabase(templateDatabase(), kTestDatabasePassword);
        Q_ASSERT(made);
    }
    restart(writability);
}

QString TestContext::templateDatabase() const
{
    return QDir(exeDir()).filePath(kDefaultDatabaseName);
}

void TestContext::restart(AppPaths::Writability writability)
{
    // The old context goes first, so that two never exist at once and dialogs recorded while it
    // closes are cleared too.
    context.reset();
    dialogs.clear();
    AppPaths paths(exeDir(), userDataDir(), writability);
    context = std::make_unique<AppContext>(std::move(paths), UserSettings::inFile(settingsFile()),
                                           dialogs);
    // Set from the constant, not read back from the installation file.
    if (m_installed == Installed::Files) {
        context->installation.databasePassword = kTestDatabasePassword;
        context->state.strConnect = kConnectPrefix + kTestDatabasePassword;
        context->state.strDataPath = context->paths.defaultDatabase();
    }
    context->state.varIniFile = context->paths.iniFile();
}

void TestContext::writeInstallation(const QString& password)
{
    QFile file(QDir(exeDir()).filePath(kInstallationFileName));
    if (file.open(QIODevice::WriteOnly))
        file.write("[Database]\nPassword=" + password.toUtf8() + "\n");
}

} // namespace tarvolin::test

#include "addressbook/address_records.h"
#include "tests/addressbook/address_fixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <array>
#include <thread>
#include <vector>

using namespace tarvolin;
using namespace tarvolin::test;

// Built twice: as it is, and with the address database module under
// ThreadSanitizer (test_database_threads_tsan), which reports any access to
// the engine's shared state that no lock orders.
class TestDatabaseThreads : public QObject {
    Q_OBJECT

private slots:
    void opensFromSeveralThreadsAtOnceCheckEachPassword();
};

// Import and export workers open databases while the window does: the
// engine's cache of derived keys is shared by all of them. Threads with the
// right and a wrong password open files of different salts at once; each
// open must still judge its own password.
void TestDatabaseThreads::opensFromSeveralThreadsAtOnceCheckEachPassword()
{
    QTemporaryDir dir;
    const QString firstPath = makeAddressDatabase(QDir(dir.path()));
    QVERIFY(!firstPath.isEmpty());
    QStringList paths{firstPath};
    for (const QString& name : {QStringLiteral("second.Mdb"), QStringLiteral("third.Mdb")}) {
        paths.append(makeAddressDatabase(QDir(dir.path()), name));
        QVERIFY(!paths.constLast().isEmpty());
    }
    constexpr int kThreads = 6;
    constexpr int kOpens = 24;
    std::array<QStringList, kThreads> faults;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&paths, &fault = faults[std::size_t(t)], t] {
                const bool right = t % 2 == 0;
                const QString connect =
                    right ? testConnect() : testConnect(QStringLiteral("Wrong%1").arg(t));
                for (int i = 0; i < kOpens; ++i) {
                    const QString& path = paths.at((i + t) % paths.size());
                    const Result<std::unique_ptr<Database>> database =
                        openAddressDatabase({path, connect});
                    const bool opened = database.has_value();
                    const QString error = opened ? QString() : database.error().text;
                    if (opened != right || (!right && error != dbtext::kWrongPassword))
                        fault.append(QStringLiteral("open %1 of %2: %3").arg(i).arg(path, error));
                }
            });
        }
    }
    for (const QStringList& fault : faults)
        QVERIFY2(fault.isEmpty(), qPrintable(fault.join(u'\n')));
}

QTEST_GUILESS_MAIN(TestDatabaseThreads)
#include "test_database_threads.moc"

#include "addressbook/address_grid.h"
#include "addressbook/address_list.h"
#include "tests/addressbook/address_fixture.h"
#include "tests/support/test_context.h"
#include "ui/address_panel.h"
#include "ui/twips.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTableView>
#include <QTest>
#include <QTimer>

#include <optional>

using namespace tarvolin;
using namespace tarvolin::test;
using tarvolin::ui::AddressPanel;
namespace text = tarvolin::ui::addresstext;

namespace {
const QString kCrLf2 = QStringLiteral("\r\n\r\n");

// How long the database engine waits for a database another program holds,
// for one test.
struct BusyTimeout {
    explicit BusyTimeout(int ms) { DatabaseEngine::instance().setBusyTimeout(ms); }
    ~BusyTimeout()
    {
        DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    }
};
} // namespace

class TestAddressPanel : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loadShowsRowsAndCounters();
    void idColumnShowsWholeIds_data();
    void idColumnShowsWholeIds();
    void failedLoadReportsAndKeepsGridHidden();
    void countersFollowTheDatabaseUnderAFilter();
    void loadRunsBesideTheWindowAndHandsOverWhole();
    void newerLoadSupersedesTheRunningOne();
    void nothingPumpsTheEventLoopDuringALoad();

    void addStoresReloadsAndEmptiesBoxes();
    void addRefuses_data();
    void addRefuses();
    void failedInsertKeepsTheBoxesAndTheGrid();
    void addWhileTheListLoads();
    void failedDuplicateTestIsReportedAlone_data();
    void failedDuplicateTestIsReportedAlone();
    void bothSpellingsOfADomainAreOneAddress_data();
    void bothSpellingsOfADomainAreOneAddress();

    void deleteOneRowAfterYes();
    void deleteAnsweredNoChangesNothing();
    void deleteWithEmptyCellAsksToSelect();
    void deleteByCompanyCellDeletesTheRow();
    void deleteBlockRunningPastTheFilledRows();
    void deleteTheOnlyRowEmptiesIt();
    void deleteAddressStoredTwice();
    void refusedDeleteShowsOneMessageAndKeepsTheRows_data();
    void refusedDeleteShowsOneMessageAndKeepsTheRows();

    void saveWritesRowInPlaceAfterYes();
    void saveAnsweredNoOrOnEmptyCellWritesNothing();
    void saveWithoutNumericIdReportsError();
    void saveRefuses_data();
    void saveRefuses();
    void saveTakesTheRowsOwnAddress_data();
    void saveTakesTheRowsOwnAddress();
    void failedUpdateIsReportedAndTheRowKept();

    void doubleClickCopiesTheCurrentRow();
    void enablingRule_data();
    void enablingRule();
    void enterMovesOnAndAddsFromTheLastBox();
    void focusSelectsTheWholeText();
    void userSelectionSetsRowAndRowSel();

private:
    void makePanel(const QList<QStringList>& rows);
    void type(const QString& pm, const QString& dj, const QString& dw = QString());
    QStringList gridEmails() const;
    MessageRequest lastMessage() const { return m_test->dialogs.messages().constLast(); }

    std::unique_ptr<TestContext> m_test;
    std::unique_ptr<QWidget> m_window;
    AddressPanel* m_panel = nullptr;
    QLabel* m_count = nullptr;
    QLabel* m_counts = nullptr;
    QString m_path;
};

void TestAddressPanel::init()
{
    m_test = std::make_unique<TestContext>();
    m_path = useNewAddressDatabase(*m_test);
    QVERIFY(!m_path.isEmpty());
}

void TestAddressPanel::cleanup()
{
    m_window.reset();
    m_panel = nullptr;
    m_test.reset();
}

void TestAddressPanel::makePanel(const QList<QStringList>& rows)
{
    QVERIFY(insertRows(m_path, rows).isEmpty());
    m_window = std::make_unique<QWidget>();
    m_window->resize(700, 400);
    m_panel = new AddressPanel(*m_test->context, m_window.get());
    m_panel->setGeometry(ui::twipsRect(0, 0, 9795, 5010));
    m_count = new QLabel(m_window.get());
    m_counts = new QLabel(m_window.get());
    m_panel->setCounterLabels(m_count, m_counts);
    m_window->show();
    QApplication::setActiveWindow(m_window.get());
    QVERIFY(QTest::qWaitForWindowActive(m_window.get()));
    m_panel->ConfigGrid();
    m_panel->waitForLoad();
}

void TestAddressPanel::type(const QString& pm, const QString& dj, const QString& dw)
{
    m_panel->txtPM->setText(pm);
    m_panel->txtDJ->setText(dj);
    m_panel->txtDW->setText(dw);
}

QStringList TestAddressPanel::gridEmails() const
{
    QStringList emails;
    for (int row = 1; row < m_panel->grid().Rows(); ++row)
        emails.append(m_panel->grid().TextMatrix(row, 1));
    return emails;
}

const QList<QStringList> kThree{
    {QStringLiteral("c@x.com"), QStringLiteral("C"), QStringLiteral("3")},
    {QStringLiteral("a@x.com"), QStringLiteral("A"), QStringLiteral("1")},
    {QStringLiteral("b@x.com"), QStringLiteral("B"), QStringLiteral("2")}};

void TestAddressPanel::loadShowsRowsAndCounters()
{
    makePanel(kThree);
    QVERIFY(m_panel->Grid1->isVisible());
    QCOMPARE(m_panel->Grid1->model()->rowCount(), 3);
    QCOMPARE(gridEmails(), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("b@x.com"),
                                        QStringLiteral("c@x.com")}));
    QCOMPARE(m_count->text(), QStringLiteral("3"));
    QCOMPARE(m_counts->text(), QStringLiteral("3"));
    QCOMPARE(m_panel->Grid1->columnWidth(1), ui::px(3300));
    QCOMPARE(m_panel->Grid1->columnWidth(2), ui::px(3300));
    QCOMPARE(m_panel->Grid1->model()->headerData(1, Qt::Horizontal).toString(),
             QStringLiteral(" 邮件地址 "));
    // The current cell is row 1, column 1, with the row's three texts selected.
    const QModelIndex current = m_panel->Grid1->currentIndex();
    QCOMPARE(current.row(), 0);
    QCOMPARE(current.column(), 1);
    QCOMPARE(m_panel->Grid1->selectionModel()->selectedIndexes().size(), 3);
    QVERIFY(m_test->dialogs.messages().isEmpty());
}

void TestAddressPanel::idColumnShowsWholeIds_data()
{
    QTest::addColumn<qint64>("id");
    QTest::newRow("two digits") << qint64(10);
    QTest::newRow("seven digits") << qint64(9999999);
    QTest::newRow("ten digits") << qint64(2147483647);
}

// The ID column is as wide as its IDs need, and the list still fits the
// grid's width without a horizontal scroll bar.
void TestAddressPanel::idColumnShowsWholeIds()
{
    QFETCH(qint64, id);
    makePanel(kThree);
    QCOMPARE(execSql(m_path, QStringLiteral("INSERT INTO MailList (ID, email, company, product) "
                                            "VALUES (%1, 'z@x.com', 'Z', '')")
                                 .arg(id)),
             QString());
    m_panel->ConfigGrid();
    m_panel->waitForLoad();
    QTableView* view = m_panel->Grid1;
    QCOMPARE(m_panel->grid().TextMatrix(4, 0), QString::number(id));
    // What the cells of the column need to show their texts whole.
    const int needed = static_cast<QAbstractItemView*>(view)->sizeHintForColumn(0);
    QVERIFY2(view->columnWidth(0) >= needed,
             qPrintable(QStringLiteral("%1 < %2").arg(view->columnWidth(0)).arg(needed)));
    const int sevenDigits = view->fontMetrics().horizontalAdvance(QStringLiteral("0000000"));
    QVERIFY(view->columnWidth(0) > sevenDigits);
    QTRY_COMPARE(view->horizontalScrollBar()->maximum(), 0);
}

void TestAddressPanel::failedLoadReportsAndKeepsGridHidden()
{
    m_test->state().strConnect = testConnect(QStringLiteral("WrongPassw"));
    makePanel({});
    QVERIFY(!m_panel->Grid1->isVisible());
    QCOMPARE(m_test->dialogs.messages().size(), 1);
    const MessageRequest shown = lastMessage();
    QCOMPARE(shown.text, QStringLiteral("网络配置错误!    ") + kCrLf2 + dbtext::kWrongPassword);
    QCOMPARE(shown.icon, MessageIcon::Critical);
    QCOMPARE(shown.caption, QStringLiteral("Tarvolin"));
    QVERIFY(!shown.text.contains(QStringLiteral("WrongPassw")));

    m_test->state().strConnect = testConnect();
    m_panel->ConfigGrid();
    m_panel->waitForLoad();
    QVERIFY(m_panel->Grid1->isVisible());
}

// A range applied over five addresses; then 160 more are stored (an
// import) and the list reloads: 邮件总数 tells the database's 165, 待发邮件数
// the five of the list.
void TestAddressPanel::countersFollowTheDatabaseUnderAFilter()
{
    m_test->state().blnFiltered = true;
    m_test->state().listSelection = {1, 5, {}};
    QList<QStringList> five;
    for (int i = 1; i <= 5; ++i)
        five.append({QStringLiteral("a%1@x.com").arg(i), QStringLiteral("A"), QString()});
    makePanel(five);
    QCOMPARE(m_counts->text(), QStringLiteral("5"));
    QList<QStringList> more;
    for (int i = 1; i <= 160; ++i)
        more.append({QStringLiteral("b%1@x.com").arg(i, 3, 10, QLatin1Char('0')),
                     QStringLiteral("B"), QString()});
    QVERIFY(insertRows(m_path, more).isEmpty());
    m_panel->ConfigGrid();
    m_panel->waitForLoad();
    QCOMPARE(m_counts->text(), QStringLiteral("165"));
    QCOMPARE(m_count->text(), QStringLiteral("5"));
    QCOMPARE(m_test->state().lngTotal, 165);
}

// A load waits for a database that another program holds, then reads many
// rows. Meanwhile the window's timers run and always find one list whole,
// the old one or the new one; the commands that act on the rows shown
// stand aside; the grid is hidden. The rows then arrive in one step.
void TestAddressPanel::loadRunsBesideTheWindowAndHandsOverWhole()
{
    makePanel(kThree);
    constexpr int kMore = 20000;
    QList<QStringList> more;
    for (int i = 0; i < kMore; ++i)
        more.append({QStringLiteral("n%1@x.com").arg(i, 5, 10, QLatin1Char('0')),
                     QStringLiteral("N"), QString()});
    QVERIFY(insertRows(m_path, more).isEmpty());
    const int total = kMore + 3;

    int ticks = 0;
    int ticksWhileLoading = 0;
    QStringList broken;
    QTimer timer;
    timer.setInterval(1);
    connect(&timer, &QTimer::timeout, this, [&] {
        ++ticks;
        if (m_panel->isLoading())
            ++ticksWhileLoading;
        const AddressGrid& grid = m_panel->shownGrid();
        const int filled = grid.filledRows();
        const bool old =
            filled == 3 && grid.Rows() == 4 && grid.TextMatrix(3, 1) == QStringLiteral("c@x.com");
        const bool loaded = filled == total && grid.Rows() == total + 1 &&
                            grid.TextMatrix(total, 1) == QStringLiteral("n19999@x.com") &&
                            grid.rowCount() == total;
        if (!old && !loaded)
            broken.append(QStringLiteral("%1 rows of %2").arg(filled).arg(grid.Rows() - 1));
    });
    QSignalSpy finished(m_panel, &AddressPanel::loadFinished);
    // The load waits for the database as long as the test holds it.
    const BusyTimeout patient(30000);
    std::optional<HeldLock> lock;
    lock.emplace(m_path);
    QVERIFY(lock->held());
    timer.start();
    m_panel->ConfigGrid();

    QVERIFY(m_panel->isLoading());
    QVERIFY(!m_panel->Grid1->isVisible());
    for (QPushButton* button : {m_panel->cmdDel, m_panel->cmdSave, m_panel->cmdExport})
        QVERIFY2(!button->isEnabled(), qPrintable(button->objectName()));
    type(QStringLiteral("new@x.com"), QStringLiteral("New"));
    QVERIFY(m_panel->cmdAdd->isEnabled());
    QVERIFY(!m_panel->cmdSave->isEnabled());
    QTRY_VERIFY(ticks >= 20);
    QVERIFY(m_panel->isLoading());
    lock.reset();

    QTRY_COMPARE(finished.count(), 1);
    timer.stop();
    QVERIFY2(broken.isEmpty(), qPrintable(broken.join(u", ")));
    QVERIFY(ticksWhileLoading >= 20);
    QCOMPARE(m_panel->shownGrid().filledRows(), total);
    QVERIFY(m_panel->Grid1->isVisible());
    QCOMPARE(m_count->text(), QString::number(total));
    QCOMPARE(m_counts->text(), QString::number(total));
    QCOMPARE(m_test->state().lngTotal, total);
    for (QPushButton* button : {m_panel->cmdDel, m_panel->cmdSave, m_panel->cmdExport})
        QVERIFY2(button->isEnabled(), qPrintable(button->objectName()));
    QVERIFY(m_test->dialogs.messages().isEmpty());

    // Whoever reads the list while a load runs gets the new list whole.
    m_test->state().listSelection = {2, 3, {}};
    m_panel->ConfigGrid();
    QCOMPARE(m_panel->grid().filledRows(), 2);
    QCOMPARE(m_panel->grid().TextMatrix(1, 1), QStringLiteral("b@x.com"));
    QVERIFY(!m_panel->isLoading());
    QCOMPARE(m_count->text(), QStringLiteral("2"));
}

// A second load while one waits for the database: it starts at once, and
// only its rows are ever shown.
void TestAddressPanel::newerLoadSupersedesTheRunningOne()
{
    makePanel(kThree);
    QSignalSpy finished(m_panel, &AddressPanel::loadFinished);
    // The first load would wait this long for the database; the second
    // must not wait for the first.
    const BusyTimeout patient(30000);
    std::optional<HeldLock> lock;
    lock.emplace(m_path);
    QVERIFY(lock->held());
    QElapsedTimer sinceFirst;
    sinceFirst.start();
    m_panel->ConfigGrid();
    m_test->state().listSelection = {3, 3, {}};
    m_test->state().blnFiltered = true;
    m_panel->ConfigGrid();
    const qint64 took = sinceFirst.elapsed();
    lock.reset();
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY2(took < 15000, qPrintable(QString::number(took)));

    QCOMPARE(m_panel->shownGrid().filledRows(), 1);
    QCOMPARE(m_panel->shownGrid().TextMatrix(1, 1), QStringLiteral("c@x.com"));
    QCOMPARE(m_count->text(), QStringLiteral("1"));
    QVERIFY(m_test->dialogs.messages().isEmpty());
    // A load started after the superseded one has returned is shown too.
    m_test->state().listSelection = {1, 2, {}};
    m_panel->ConfigGrid();
    m_panel->waitForLoad();
    QCOMPARE(finished.count(), 2);
    QCOMPARE(m_panel->shownGrid().filledRows(), 2);
}

// The load reads on a worker; nothing in the panel runs the event loop
// from inside a handler (timers and sockets would meet a half-built list).
void TestAddressPanel::nothingPumpsTheEventLoopDuringALoad()
{
    QFile source(QStringLiteral(QT_TESTCASE_SOURCEDIR "/../ui/address_panel.cpp"));
    QVERIFY(source.open(QIODevice::ReadOnly));
    QVERIFY(!source.readAll().contains("processEvents"));
}

void TestAddressPanel::addStoresReloadsAndEmptiesBoxes()
{
    makePanel(kThree);
    type(QStringLiteral("aa@x.com"), QStringLiteral("O'Neil & Söhne"), QString());
    QVERIFY(m_panel->cmdAdd->isEnabled());
    m_panel->cmdAdd->click();
    m_panel->waitForLoad();

    QVERIFY(m_test->dialogs.messages().isEmpty());
    const QList<QStringList> stored = storedRows(m_path);
    QCOMPARE(stored.constLast().mid(1), (QStringList{QStringLiteral("aa@x.com"),
                                                     QStringLiteral("O'Neil & Söhne"), QString()}));
    // Reloaded in address order.
    QCOMPARE(gridEmails().at(1), QStringLiteral("aa@x.com"));
    QCOMPARE(m_count->text(), QStringLiteral("4"));
    QCOMPARE(m_panel->txtPM->text(), QString());
    QCOMPARE(m_panel->txtDJ->text(), QString());
    QCOMPARE(m_panel->txtDW->text(), QString());
    QVERIFY(!m_panel->cmdAdd->isEnabled());
    QVERIFY(!m_panel->cmdSave->isEnabled());
    QTRY_VERIFY(m_panel->txtPM->hasFocus());
}

void TestAddressPanel::addRefuses_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("boxAfter");

    QTest::newRow("duplicate in other letter case")
        << QStringLiteral("B@X.COM") << text::kDuplicate << QString();
    QTest::newRow("duplicate typed with spaces")
        << QStringLiteral("  b@x.com ") << text::kDuplicate << QString();
    QTest::newRow("invalid address")
        << QStringLiteral("b@x") << text::kInvalid << QStringLiteral("b@x");
    QTest::newRow("nothing after the @")
        << QStringLiteral("abcde.fg@") << text::kInvalid << QStringLiteral("abcde.fg@");
    QTest::newRow("name and address in angle brackets")
        << QStringLiteral("Li Na <li.na@qq.com>") << text::kInvalid
        << QStringLiteral("Li Na <li.na@qq.com>");
    QTest::newRow("a space before the address")
        << QStringLiteral(" spaced@x.com") << text::kInvalid << QStringLiteral(" spaced@x.com");
}

void TestAddressPanel::addRefuses()
{
    QFETCH(QString, typed);
    QFETCH(QString, message);
    QFETCH(QString, boxAfter);

    makePanel(kThree);
    type(typed, QStringLiteral("Company"), QStringLiteral("scope"));
    m_panel->cmdAdd->click();
    m_panel->waitForLoad();

    QCOMPARE(m_test->dialogs.messages().size(), 1);
    const MessageRequest shown = lastMessage();
    QCOMPARE(shown.text, message);
    QCOMPARE(shown.icon, MessageIcon::Information);
    QCOMPARE(shown.caption, QStringLiteral("邮件重复"));
    QCOMPARE(shown.buttons, MessageButtons::Ok);
    QCOMPARE(storedRows(m_path).size(), 3);
    QCOMPARE(m_panel->txtPM->text(), boxAfter);
    QCOMPARE(m_panel->txtDJ->text(), QStringLiteral("Company"));
    QTRY_VERIFY(m_panel->txtPM->hasFocus());
}

void TestAddressPanel::failedInsertKeepsTheBoxesAndTheGrid()
{
    makePanel(kThree);
    // The database refuses an empty scope.
    QCOMPARE(execSql(m_path, QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON MailList WHEN "
                                            "NEW.product = '' BEGIN SELECT RAISE(ABORT, "
                                            "'empty scope'); END")),
             QString());
    type(QStringLiteral("spaced@x.com"), QStringLiteral("C"));
    m_panel->cmdAdd->click();
    m_panel->waitForLoad();
    QCOMPARE(m_test->dialogs.messageTexts(),
             QStringList{QStringLiteral("添加记录错误!    ") + kCrLf2 +
                         QStringLiteral("数据库错误：empty scope")});
    QCOMPARE(storedRows(m_path).size(), 3);
    // What was typed stays for another try; the grid still shows the list.
    QCOMPARE(m_panel->txtPM->text(), QStringLiteral("spaced@x.com"));
    QCOMPARE(m_panel->txtDJ->text(), QStringLiteral("C"));
    QVERIFY(m_panel->Grid1->isVisible());
    QCOMPARE(gridEmails().mid(0, 3),
             (QStringList{QStringLiteral("a@x.com"), QStringLiteral("b@x.com"),
                          QStringLiteral("c@x.com")}));
    QCOMPARE(m_count->text(), QStringLiteral("3"));

    // An address with a dot among its first characters is taken.
    type(QStringLiteral("li.na@qq.com"), QStringLiteral("C"), QStringLiteral("p"));
    m_panel->cmdAdd->click();
    m_panel->waitForLoad();
    QVERIFY(storedEmails(m_path).contains(QStringLiteral("li.na@qq.com")));
    QCOMPARE(m_panel->txtPM->text(), QString());
}

// An address added while the list is being read: the panel's own load
// holds the database for reading, which must not refuse the insert as
// another program's lock would; the list then shows the new address.
void TestAddressPanel::addWhileTheListLoads()
{
    makePanel(kThree);
    QCOMPARE(insertNumberedRows(m_path, 300000), QString());
    const int total = 300000 + 3;
    type(QStringLiteral("aa@x.com"), QStringLiteral("New"));
    m_panel->ConfigGrid();
    // The worker reads once no other connection can lock the database.
    QTRY_VERIFY_WITH_TIMEOUT(!m_panel->isLoading() || !canLockExclusively(m_path), 60000);
    QVERIFY(m_panel->isLoading());
    // An insert that waits this little for the database fails at once
    // while anything reads it.
    const BusyTimeout impatient(50);
    m_panel->cmdAdd->click();
    m_panel->waitForLoad();

    QCOMPARE(m_test->dialogs.messageTexts(), QStringList());
    QVERIFY(storedEmails(m_path).contains(QStringLiteral("aa@x.com")));
    QCOMPARE(m_panel->txtPM->text(), QString());
    QVERIFY(m_panel->Grid1->isVisible());
    QCOMPARE(m_panel->shownGrid().filledRows(), total + 1);
    QCOMPARE(m_panel->shownGrid().TextMatrix(2, 1), QStringLiteral("aa@x.com"));
    QCOMPARE(m_count->text(), QString::number(total + 1));
    QCOMPARE(m_counts->text(), QString::number(total + 1));
}

void TestAddressPanel::failedDuplicateTestIsReportedAlone_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("cause");
    QTest::newRow("add, wrong password") << "add"
                                         << "password";
    QTest::newRow("add, held by another program") << "add"
                                                  << "locked";
    QTest::newRow("save, wrong password") << "save"
                                          << "password";
    QTest::newRow("save, held by another program") << "save"
                                                   << "locked";
}

// The duplicate test could not be made: one message saying why, no claim
// that the address exists, the boxes as typed and nothing stored.
void TestAddressPanel::failedDuplicateTestIsReportedAlone()
{
    QFETCH(QString, command);
    QFETCH(QString, cause);
    makePanel(kThree);
    const QList<QStringList> before = storedRows(m_path);
    std::optional<HeldLock> lock;
    if (cause == u"password") {
        m_test->state().strConnect = testConnect(QStringLiteral("WrongPassw"));
    } else {
        DatabaseEngine::instance().setBusyTimeout(50);
        lock.emplace(m_path);
        QVERIFY(lock->held());
    }
    type(QStringLiteral("new@x.com"), QStringLiteral("N"), QStringLiteral("n"));
    if (command == u"add") {
        m_panel->cmdAdd->click();
        m_panel->waitForLoad();
    } else {
        m_panel->grid().setRow(1);
        m_test->dialogs.answerMessage(MessageAnswer::Yes);
        m_panel->cmdSave->click();
    }
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    lock.reset();

    QStringList texts = m_test->dialogs.messageTexts();
    if (command == u"save")
        QCOMPARE(texts.takeFirst(), text::kSaveQuestion);
    QCOMPARE(texts.size(), 1);
    QVERIFY2(texts[0].startsWith(QStringLiteral("给出E-Mail错误!    ") + kCrLf2),
             qPrintable(texts[0]));
    QVERIFY2(texts[0].contains(cause == u"password" ? dbtext::kWrongPassword
                                                    : QStringLiteral("正被另一个程序使用")),
             qPrintable(texts[0]));
    QCOMPARE(m_panel->txtPM->text(), QStringLiteral("new@x.com"));
    QCOMPARE(m_panel->txtDJ->text(), QStringLiteral("N"));
    m_test->state().strConnect = testConnect();
    QCOMPARE(storedRows(m_path), before);
    QCOMPARE(m_panel->grid().TextMatrix(1, 1), QStringLiteral("a@x.com"));
}

void TestAddressPanel::bothSpellingsOfADomainAreOneAddress_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::newRow("stored in Chinese, typed in ASCII")
        << QStringLiteral("li.na@例子.中国") << QStringLiteral("li.na@xn--fsqu00a.xn--fiqs8s");
    QTest::newRow("stored in ASCII, typed in Chinese")
        << QStringLiteral("li.na@XN--fsqu00a.xn--fiqs8s") << QStringLiteral("Li.Na@例子.中国");
}

// An internationalised domain names one mailbox in either spelling: adding
// or changing a row to the other spelling is a duplicate.
void TestAddressPanel::bothSpellingsOfADomainAreOneAddress()
{
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    makePanel({{stored, QStringLiteral("S"), QStringLiteral("1")},
               {QStringLiteral("z@x.com"), QStringLiteral("Z"), QStringLiteral("2")}});
    const QList<QStringList> before = storedRows(m_path);

    type(typed, QStringLiteral("T"));
    m_panel->cmdAdd->click();
    m_panel->waitForLoad();
    QCOMPARE(m_test->dialogs.messageTexts(), QStringList{text::kDuplicate});
    QCOMPARE(storedRows(m_path), before);

    m_panel->grid().setRow(2);
    QCOMPARE(m_panel->grid().TextMatrix(2, 1), QStringLiteral("z@x.com"));
    type(typed, QStringLiteral("Z"), QStringLiteral("2"));
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdSave->click();
    QCOMPARE(lastMessage().text, text::kDuplicate);
    QCOMPARE(storedRows(m_path), before);

    // The row's own address in its other spelling is no duplicate of itself.
    m_panel->grid().setRow(1);
    type(typed, QStringLiteral("S"), QStringLiteral("1"));
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdSave->click();
    QCOMPARE(lastMessage().text, text::kSaveQuestion);
    QCOMPARE(storedEmails(m_path).count(typed), 1);
}

void TestAddressPanel::deleteOneRowAfterYes()
{
    makePanel(kThree);
    m_panel->grid().setRow(2);
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdDel->click();

    const MessageRequest asked = lastMessage();
    QCOMPARE(asked.text, QStringLiteral("真的删除 [ b@x.com ] 吗？    "));
    QCOMPARE(asked.icon, MessageIcon::Critical);
    QCOMPARE(asked.buttons, MessageButtons::YesNo);
    QCOMPARE(asked.caption, QStringLiteral("Tarvolin"));
    QCOMPARE(storedEmails(m_path),
             (QStringList{QStringLiteral("c@x.com"), QStringLiteral("a@x.com")}));
    QCOMPARE(gridEmails(), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("c@x.com")}));
    // No reload, but the counters tell what is left.
    QCOMPARE(m_count->text(), QStringLiteral("2"));
    QCOMPARE(m_counts->text(), QStringLiteral("2"));
    QCOMPARE(m_test->state().lngTotal, 2);
    QCOMPARE(m_panel->grid().Row(), 2);
    QCOMPARE(m_panel->grid().ColSel(), 3);
    QTRY_VERIFY(m_panel->txtPM->hasFocus());
}

void TestAddressPanel::deleteAnsweredNoChangesNothing()
{
    makePanel(kThree);
    m_panel->grid().setCursor(1, 1, 3, 1);
    m_test->dialogs.answerMessage(MessageAnswer::No);
    m_panel->cmdDel->click();
    QCOMPARE(lastMessage().text, QStringLiteral("真的删除 [ a@x.com 及其它邮件地址！ ] 吗？    "));
    QCOMPARE(storedRows(m_path).size(), 3);
    QCOMPARE(gridEmails().size(), 3);
    QTRY_VERIFY(m_panel->txtPM->hasFocus());
}

void TestAddressPanel::deleteWithEmptyCellAsksToSelect()
{
    makePanel(kThree);
    m_panel->grid().setRow(1);
    m_panel->grid().setCol(3);
    m_panel->grid().setTextMatrix(1, 3, QString());
    m_panel->txtDJ->setFocus();
    m_panel->cmdDel->click();
    const MessageRequest shown = lastMessage();
    QCOMPARE(shown.text, QStringLiteral("请先选择E-Mail后,再按删除按钮。    "));
    QCOMPARE(shown.icon, MessageIcon::Exclamation);
    QCOMPARE(shown.buttons, MessageButtons::Ok);
    QCOMPARE(storedRows(m_path).size(), 3);
    QVERIFY(!m_panel->txtPM->hasFocus());
}

void TestAddressPanel::deleteByCompanyCellDeletesTheRow()
{
    makePanel(kThree);
    m_panel->grid().setRow(2);
    m_panel->grid().setCol(2);
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdDel->click();
    QCOMPARE(lastMessage().text, QStringLiteral("真的删除 [ B ] 吗？    "));
    // The row chosen goes, by its address, from the database as from the grid.
    QCOMPARE(storedEmails(m_path),
             (QStringList{QStringLiteral("c@x.com"), QStringLiteral("a@x.com")}));
    QCOMPARE(gridEmails(), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("c@x.com")}));
}

void TestAddressPanel::deleteBlockRunningPastTheFilledRows()
{
    // A row with an empty address sorts first; the range shows rows 2 and 3
    // of five, so grid rows 3 to 5 are empty.
    m_test->state().blnFiltered = true;
    m_test->state().listSelection = {2, 3, {}};
    makePanel(kThree +
              QList<QStringList>{{QStringLiteral("d@x.com"), QStringLiteral("D"), QString()},
                                 {QStringLiteral(""), QStringLiteral("no address"), QString()}});
    QCOMPARE(gridEmails(), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("b@x.com"),
                                        QString(), QString(), QString()}));
    m_panel->grid().setCursor(2, 1, 4, 1);
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdDel->click();

    QCOMPARE(lastMessage().text, QStringLiteral("真的删除 [ b@x.com 及其它邮件地址！ ] 吗？    "));
    // b went; the empty rows stand for no stored row, so the row with the
    // empty address, which nobody chose, stays.
    QCOMPARE(storedEmails(m_path),
             (QStringList{QStringLiteral("c@x.com"), QStringLiteral("a@x.com"),
                          QStringLiteral("d@x.com"), QString()}));
    QCOMPARE(gridEmails(),
             (QStringList{QStringLiteral("a@x.com"), QString(), QString(), QString()}));
    QCOMPARE(m_test->dialogs.messages().size(), 1);
    QCOMPARE(m_count->text(), QStringLiteral("1"));
    QCOMPARE(m_counts->text(), QStringLiteral("4"));
}

void TestAddressPanel::deleteTheOnlyRowEmptiesIt()
{
    makePanel({{QStringLiteral("only@x.com"), QStringLiteral("O"), QStringLiteral("1")}});
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdDel->click();
    QVERIFY(storedRows(m_path).isEmpty());
    QCOMPARE(m_panel->grid().Rows(), 2);
    for (int col = 0; col < 4; ++col)
        QCOMPARE(m_panel->grid().TextMatrix(1, col), QString());
    QCOMPARE(m_test->dialogs.messages().size(), 1); // the question only
}

void TestAddressPanel::deleteAddressStoredTwice()
{
    makePanel({{QStringLiteral("twice@x.com"), QStringLiteral("1"), QString()},
               {QStringLiteral("Twice@x.com"), QStringLiteral("2"), QString()},
               {QStringLiteral("z@x.com"), QStringLiteral("3"), QString()}});
    m_panel->grid().setRow(1);
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdDel->click();
    QCOMPARE(storedEmails(m_path), QStringList{QStringLiteral("z@x.com")});
    // Both copies leave the grid, as they left the database.
    QCOMPARE(gridEmails(), QStringList{QStringLiteral("z@x.com")});
    QCOMPARE(m_count->text(), QStringLiteral("1"));
}

void TestAddressPanel::refusedDeleteShowsOneMessageAndKeepsTheRows_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("description");
    QTest::newRow("the last row refused") << "trigger"
                                          << "数据库错误：kept";
    QTest::newRow("held by another program") << "locked"
                                             << "正被另一个程序使用";
}

void TestAddressPanel::refusedDeleteShowsOneMessageAndKeepsTheRows()
{
    QFETCH(QString, cause);
    QFETCH(QString, description);
    makePanel(kThree);
    const QList<QStringList> before = storedRows(m_path);
    std::optional<HeldLock> lock;
    if (cause == u"trigger") {
        QCOMPARE(execSql(m_path, QStringLiteral("CREATE TRIGGER keep BEFORE DELETE ON MailList "
                                                "WHEN OLD.email = 'c@x.com' BEGIN "
                                                "SELECT RAISE(ABORT, 'kept'); END")),
                 QString());
    } else {
        DatabaseEngine::instance().setBusyTimeout(50);
        lock.emplace(m_path);
        QVERIFY(lock->held());
    }
    m_panel->grid().setCursor(1, 1, 3, 1);
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdDel->click();
    DatabaseEngine::instance().setBusyTimeout(DatabaseEngine::kDefaultBusyTimeoutMs);
    lock.reset();

    // The question, then one error report.
    const QList<MessageRequest> shown = m_test->dialogs.messages();
    QCOMPARE(shown.size(), 2);
    QVERIFY2(shown[1].text.startsWith(QStringLiteral("记录删除错误!    ") + kCrLf2),
             qPrintable(shown[1].text));
    QVERIFY2(shown[1].text.contains(description), qPrintable(shown[1].text));
    QCOMPARE(shown[1].icon, MessageIcon::Critical);
    // All or nothing: the database and the grid keep every row.
    QCOMPARE(storedRows(m_path), before);
    QCOMPARE(gridEmails(), (QStringList{QStringLiteral("a@x.com"), QStringLiteral("b@x.com"),
                                        QStringLiteral("c@x.com")}));
    QCOMPARE(m_count->text(), QStringLiteral("3"));
    QCOMPARE(m_counts->text(), QStringLiteral("3"));
}

void TestAddressPanel::saveWritesRowInPlaceAfterYes()
{
    makePanel(kThree);
    m_panel->grid().setRow(1);
    type(QStringLiteral("zz@x.com"), QStringLiteral("Z'Co"), QString());
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdSave->click();

    const MessageRequest asked = lastMessage();
    QCOMPARE(asked.text, QStringLiteral("真的要更新当前记录吗（Y/N）？    "));
    QCOMPARE(asked.icon, MessageIcon::Information);
    QCOMPARE(asked.buttons, MessageButtons::YesNo);
    // a@x.com was stored second.
    QCOMPARE(storedRows(m_path).at(1).mid(1),
             (QStringList{QStringLiteral("zz@x.com"), QStringLiteral("Z'Co"), QString()}));
    // The row keeps its place until the next load.
    QCOMPARE(gridEmails(), (QStringList{QStringLiteral("zz@x.com"), QStringLiteral("b@x.com"),
                                        QStringLiteral("c@x.com")}));
    QCOMPARE(m_panel->grid().TextMatrix(1, 2), QStringLiteral("Z'Co"));
    QTRY_VERIFY(m_panel->txtPM->hasFocus());
}

void TestAddressPanel::saveAnsweredNoOrOnEmptyCellWritesNothing()
{
    makePanel(kThree);
    const auto before = storedRows(m_path);
    type(QStringLiteral("zz@x.com"), QStringLiteral("Z"));
    m_test->dialogs.answerMessage(MessageAnswer::No);
    m_panel->cmdSave->click();
    QCOMPARE(m_test->dialogs.messages().size(), 1);
    QCOMPARE(storedRows(m_path), before);
    QCOMPARE(m_panel->grid().TextMatrix(1, 1), QStringLiteral("a@x.com"));

    m_panel->grid().setTextMatrix(1, 1, QString());
    m_panel->cmdSave->click();
    QCOMPARE(m_test->dialogs.messages().size(), 1);
    QCOMPARE(storedRows(m_path), before);
}

void TestAddressPanel::saveWithoutNumericIdReportsError()
{
    makePanel(kThree);
    const auto before = storedRows(m_path);
    m_panel->grid().setTextMatrix(1, 0, QString());
    type(QStringLiteral("zz@x.com"), QStringLiteral("Z"));
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdSave->click();
    const MessageRequest shown = lastMessage();
    QVERIFY(shown.text.startsWith(QStringLiteral("保存记录错误!    ") + kCrLf2));
    QCOMPARE(shown.icon, MessageIcon::Critical);
    QCOMPARE(storedRows(m_path), before);
    QCOMPARE(m_panel->grid().TextMatrix(1, 1), QStringLiteral("a@x.com"));
}

void TestAddressPanel::saveRefuses_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("message");

    QTest::newRow("not an address") << QStringLiteral("not-an-address") << text::kInvalid;
    QTest::newRow("another row's address") << QStringLiteral("b@x.com") << text::kDuplicate;
    QTest::newRow("another row's address, other case and spaces")
        << QStringLiteral(" C@X.COM ") << text::kDuplicate;
}

// Row 1 (a@x.com) changed to what the add command would refuse: the same
// message, and nothing stored.
void TestAddressPanel::saveRefuses()
{
    QFETCH(QString, typed);
    QFETCH(QString, message);
    makePanel(kThree);
    const auto before = storedRows(m_path);
    m_panel->grid().setRow(1);
    type(typed, QStringLiteral("A"), QStringLiteral("1"));
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdSave->click();

    const MessageRequest shown = lastMessage();
    QCOMPARE(shown.text, message);
    QCOMPARE(shown.icon, MessageIcon::Information);
    QCOMPARE(shown.caption, QStringLiteral("邮件重复"));
    QCOMPARE(shown.buttons, MessageButtons::Ok);
    QCOMPARE(storedRows(m_path), before);
    QCOMPARE(m_panel->grid().TextMatrix(1, 1), QStringLiteral("a@x.com"));
    QCOMPARE(m_panel->txtPM->text(), typed);
    QTRY_VERIFY(m_panel->txtPM->hasFocus());
}

void TestAddressPanel::saveTakesTheRowsOwnAddress_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("company");
    QTest::newRow("company changed only")
        << QStringLiteral("anna@example.com") << QStringLiteral("New Co");
    QTest::newRow("own address in another case")
        << QStringLiteral("Anna@Example.com") << QStringLiteral("A");
    QTest::newRow("a new address") << QStringLiteral("anna.li@example.com") << QStringLiteral("A");
}

void TestAddressPanel::saveTakesTheRowsOwnAddress()
{
    QFETCH(QString, typed);
    QFETCH(QString, company);
    makePanel({{QStringLiteral("bob@example.com"), QStringLiteral("B"), QStringLiteral("2")},
               {QStringLiteral("anna@example.com"), QStringLiteral("A"), QStringLiteral("1")}});
    m_panel->grid().setRow(1);
    type(typed, company, QStringLiteral("1"));
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdSave->click();
    QCOMPARE(m_test->dialogs.messageTexts(), QStringList{text::kSaveQuestion});
    QCOMPARE(storedRows(m_path).at(1).mid(1), (QStringList{typed, company, QStringLiteral("1")}));
    QCOMPARE(m_panel->grid().TextMatrix(1, 1), typed);
}

void TestAddressPanel::failedUpdateIsReportedAndTheRowKept()
{
    makePanel(kThree);
    QCOMPARE(execSql(m_path, QStringLiteral("CREATE TRIGGER refuse BEFORE UPDATE ON MailList "
                                            "BEGIN SELECT RAISE(ABORT, 'no changes'); END")),
             QString());
    const auto before = storedRows(m_path);
    type(QStringLiteral("zz@x.com"), QStringLiteral("Z"));
    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdSave->click();
    QCOMPARE(lastMessage().text, QStringLiteral("修改记录错误!    ") + kCrLf2 +
                                     QStringLiteral("数据库错误：no changes"));
    QCOMPARE(storedRows(m_path), before);
    // The grid shows what the database holds.
    QCOMPARE(m_panel->grid().TextMatrix(1, 1), QStringLiteral("a@x.com"));
}

void TestAddressPanel::doubleClickCopiesTheCurrentRow()
{
    makePanel(kThree);
    QTableView* view = m_panel->Grid1;
    const QRect cell = view->visualRect(view->model()->index(1, 3));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(m_panel->grid().Row(), 2);
    QCOMPARE(m_panel->txtPM->text(), QStringLiteral("b@x.com"));
    QCOMPARE(m_panel->txtDJ->text(), QStringLiteral("B"));
    QCOMPARE(m_panel->txtDW->text(), QStringLiteral("2"));
    QVERIFY(m_panel->cmdAdd->isEnabled());
    QVERIFY(m_panel->cmdSave->isEnabled());
}

void TestAddressPanel::enablingRule_data()
{
    QTest::addColumn<QString>("pm");
    QTest::addColumn<QString>("dj");
    QTest::addColumn<QString>("dw");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("all empty") << QString() << QString() << QStringLiteral("x") << false;
    QTest::newRow("address only") << QStringLiteral("a") << QString() << QStringLiteral("x")
                                  << false;
    QTest::newRow("company only") << QString() << QStringLiteral("b") << QString() << false;
    QTest::newRow("spaces count") << QStringLiteral(" ") << QStringLiteral(" ") << QString()
                                  << true;
    QTest::newRow("both") << QStringLiteral("a") << QStringLiteral("b") << QString() << true;
}

void TestAddressPanel::enablingRule()
{
    QFETCH(QString, pm);
    QFETCH(QString, dj);
    QFETCH(QString, dw);
    QFETCH(bool, enabled);
    makePanel({});
    type(QStringLiteral("x"), QStringLiteral("y"));
    type(pm, dj, dw);
    QCOMPARE(m_panel->cmdAdd->isEnabled(), enabled);
    QCOMPARE(m_panel->cmdSave->isEnabled(), enabled);
}

void TestAddressPanel::enterMovesOnAndAddsFromTheLastBox()
{
    makePanel(kThree);
    m_panel->txtPM->setFocus();
    QTRY_VERIFY(m_panel->txtPM->hasFocus());
    QTest::keyClick(m_panel->txtPM, Qt::Key_Return);
    QTRY_VERIFY(m_panel->txtDJ->hasFocus());
    QTest::keyClick(m_panel->txtDJ, Qt::Key_Enter);
    QTRY_VERIFY(m_panel->txtDW->hasFocus());
    // Add disabled: back to the address box while it is empty ...
    QTest::keyClick(m_panel->txtDW, Qt::Key_Return);
    QTRY_VERIFY(m_panel->txtPM->hasFocus());
    // ... and to the company box once it is filled.
    m_panel->txtPM->setText(QStringLiteral("new@x.com"));
    m_panel->txtDW->setFocus();
    QTest::keyClick(m_panel->txtDW, Qt::Key_Return);
    QTRY_VERIFY(m_panel->txtDJ->hasFocus());
    // With both filled, Enter in the last box adds.
    m_panel->txtDJ->setText(QStringLiteral("New Co"));
    m_panel->txtDW->setFocus();
    QTest::keyClick(m_panel->txtDW, Qt::Key_Return);
    QCOMPARE(storedEmails(m_path).constLast(), QStringLiteral("new@x.com"));
    QCOMPARE(m_panel->txtPM->text(), QString());
}

void TestAddressPanel::focusSelectsTheWholeText()
{
    makePanel({});
    for (QLineEdit* box : {m_panel->txtPM, m_panel->txtDJ, m_panel->txtDW}) {
        box->setText(QStringLiteral("some text"));
        box->setCursorPosition(2);
        box->setFocus();
        QTRY_COMPARE(box->selectedText(), QStringLiteral("some text"));
    }
}

void TestAddressPanel::userSelectionSetsRowAndRowSel()
{
    makePanel(kThree);
    QTableView* view = m_panel->Grid1;
    const QRect first = view->visualRect(view->model()->index(2, 1));
    const QRect other = view->visualRect(view->model()->index(0, 1));
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, first.center());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::ShiftModifier, other.center());
    const AddressGrid& grid = m_panel->grid();
    QCOMPARE(grid.Row(), 3);
    QCOMPARE(grid.RowSel(), 1);
    QCOMPARE(grid.Text(), QStringLiteral("c@x.com"));

    m_test->dialogs.answerMessage(MessageAnswer::Yes);
    m_panel->cmdDel->click();
    QCOMPARE(lastMessage().text, QStringLiteral("真的删除 [ c@x.com 及其它邮件地址！ ] 吗？    "));
    QVERIFY(storedRows(m_path).isEmpty());
    QCOMPARE(gridEmails(), QStringList{QString()});
}

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    TestAddressPanel test;
    return QTest::qExec(&test, argc, argv);
}
#include "test_address_panel.moc"

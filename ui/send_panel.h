#pragma once

#include "addressbook/recipient.h"
#include "app/background_job.h"
#include "mail/imap_reader.h"
#include "mail/mime_message.h"
#include "mail/send_run_driver.h"
#include "mail/send_run_take_on.h"
#include "mail/send_service.h"
#include "mail/send_transcript.h"
#include "ui/live_run_counts.h"
#include "ui/password_prompt.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QFrame>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QSslCertificate>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QAction;
class QCheckBox;
class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QSoundEffect;
class QTimer;

namespace tarvolin {
class AppContext;
class PasswordBook;
class ProviderProfiles;
struct MailboxScanOutcome;
} // namespace tarvolin

namespace tarvolin::ui {

class SendRunReport;
class StatusLamp;
class TranscriptView;

// The parts of the main window that follow the connection: the lamp and
// label of the status line, the toolbar's panel buttons and the link label.
struct ConnectionIndicators {
    StatusLamp* lamp = nullptr;
    QLabel* status = nullptr;
    QList<QAction*> panelButtons;
    QWidget* link = nullptr;
};

// Plays the sound after a send.
class NotificationSound {
public:
    virtual ~NotificationSound() = default;
    virtual void play(const QString& path) = 0;
};

// The WAV file through Qt Multimedia, without waiting for it to end; the
// system's beep when the file is missing.
class WavNotificationSound final : public NotificationSound {
public:
    WavNotificationSound();
    ~WavNotificationSound() override;
    void play(const QString& path) override;

private:
    std::unique_ptr<QSoundEffect> m_effect;
};

// The sends made in this run of the program, by mail and list: a send of
// the same mail to the same list again is said to be one before it starts.
class SendHistory {
public:
    // The same for the same sender, company, subject, body and addresses
    // in the same order.
    static QByteArray fingerprint(const SendJob& job);
    void record(const QByteArray& fingerprint, const SendResult& result)
    {
        m_results.insert(fingerprint, result);
    }
    // How the last send with this fingerprint ended, if there was one.
    std::optional<SendResult> last(const QByteArray& fingerprint) const;

private:
    QHash<QByteArray, SendResult> m_results;
};

// The Yes/No question before a send to `count` recipients: "发送给 N 个
// 接收人?", after a word on the addresses that cannot be sent to (`skipped`)
// and on an earlier send of the same mail to the same list, which a new
// send repeats from the start.
QString sendQuestion(int count, int skipped, const std::optional<SendResult>& earlier);

// The texts of a send of each their own in the window.
namespace eachpaneltext {
inline const QString kEach = QStringLiteral("每位收件人单独发送");
inline const QString kGoOn = QStringLiteral("继续发送");
inline const QString kSkip = QStringLiteral("跳过这些收件人");
inline const QString kCancel = QStringLiteral("取消");
inline const QString kNobodyLeft =
    QStringLiteral("每一位收件人都有为空的字段, 没有可发送的收件人。");
// The question before a send whose rows have an empty field without a
// default (the first few listed, then how many more), with the three
// choices on the buttons Yes, No and Cancel: Yes goes on (the fields left
// empty), No leaves those rows out, Cancel sends nothing.
QString emptyFieldsQuestion(const std::vector<EmptyFieldRow>& rows);
} // namespace eachpaneltext

// What the send panel tells while the connect rule keeps cmdConnect off.
QString connectToolTip(const QStringList& missing);

// The texts of taking a run on in the window.
namespace takeonpaneltext {
inline const QString kError = QStringLiteral("继续发送错误!    ");
inline const QString kNotConnected = QStringLiteral("请先连接服务器, 再继续发送发送任务。");
QString noRun(TakeOnKind kind);
QString nothingLeft(qint64 run, TakeOnKind kind);
// The question about the 未确认 recipients of a run, answered No by default.
QString unconfirmedQuestion(qint64 run, qint64 count);
QString starting(qint64 run, TakeOnKind kind, int recipients);
} // namespace takeonpaneltext

// pic4, sending: the transcript, Connect, Stop and Send, the progress of a
// send, the options for what happens after a send, and the runs (发送任务)
// of the database: 继续发送 and 重发失败 over the connection, the live counts
// of the run being sent, and the report of the runs.
class SendPanel final : public QFrame {
    Q_OBJECT
public:
    SendPanel(AppContext& context, QWidget* parent);
    ~SendPanel() override;

    // Appends one line to the transcript (which follows it while its end
    // is in sight).
    void AddText(const QString& text);

    // The rows of the address list as they stand, from row 1 on, in order.
    // They are read on a worker thread while the window goes on, so the
    // source may read only what stays as it is until the panel is told of
    // a change with recipientListChanging().
    void setRecipientSource(std::function<QList<Recipient>()> source)
    {
        m_recipients = std::move(source);
    }
    // Whether the list is being loaded: the panel reads it once
    // recipientListReady() has told that the load has ended.
    void setRecipientLoading(std::function<bool()> loading) { m_listLoading = std::move(loading); }
    // The list is about to change: a read of it under way is stopped first
    // (and made again once the list is ready).
    void recipientListChanging();
    // A load of the list has ended.
    void recipientListReady();
    // Gives up the reading of the list for a connection or a send that has
    // not yet begun, and waits until the worker has let go of the list.
    void stopReadingRecipients();
    // Whether the list is being read for a click on cmdConnect or cmdSend.
    bool isReadingRecipients() const { return m_listWanted.has_value(); }
    void setConnectionIndicators(const ConnectionIndicators& indicators)
    {
        m_indicators = indicators;
    }
    void setNotificationSound(std::unique_ptr<NotificationSound> sound)
    {
        m_sound = std::move(sound);
    }
    // The rich mail of the send (HTML, its text part, pictures and
    // attachments), read when the user clicks 发送邮件; none, or a source
    // that gives none: the plain mail of the compose panel.
    void setRichMailSource(std::function<std::optional<RichMail>()> source)
    {
        m_richMail = std::move(source);
    }
    // Where each recipient's own file of a relative name is for the rich
    // mail (the folder of its file); empty: beside the mail document, else
    // beside the address database.
    void setRichMailFolderSource(std::function<QString()> source)
    {
        m_richFolder = std::move(source);
    }
    // The largest message the provider takes (its profile's), 0 when
    // unknown: a send over messageSizeLimit() asks first.
    void setSizeLimitSource(std::function<qint64()> source) { m_sizeLimit = std::move(source); }
    // The server's port, in place of the one of the connection settings.
    void setServerPort(quint16 port) { m_port = port; }
    // The settings of the next connection (those of the server settings
    // panel); without a source the server of the state on port 25, no login.
    void setSettingsSource(std::function<SendSettings()> source) { m_settings = std::move(source); }
    // When the sends may go (the user's schedule), read at the start of
    // each send; without a source no schedule holds a send back. One that
    // cannot be read holds nothing back, and the transcript says so.
    void setScheduleSource(std::function<Result<SendSchedule>()> source)
    {
        m_schedule = std::move(source);
    }
    // Where the login's password comes from; the user is asked when it has none.
    void setPasswordBook(std::shared_ptr<PasswordBook> book)
    {
        m_passwords.setPasswordBook(std::move(book));
    }

    // The mailbox of 发送前读取退信 (its settings those of the 读取退信
    // window): the provider profiles that give its server when none is
    // stored (must outlive the panel), and the authorities trusted besides
    // the system's. With 发送前读取退信 on, 发送邮件 scans the mailbox on a
    // worker first, its lines in the transcript, then reads the list; a scan
    // that cannot be made or does not end is warned of, and the send goes on.
    void setMailboxScan(const ProviderProfiles* profiles,
                        QList<QSslCertificate> extraCaCertificates)
    {
        m_scanProfiles = profiles;
        m_scanCertificates = std::move(extraCaCertificates);
    }
    // Whether the scan before a send is under way (its password asked for,
    // or the scan running).
    bool isScanningMailbox() const { return m_scanAsking || m_scanJob.isRunning(); }

    // The connection to the mail server and the sends over it.
    SendService& MailSock() { return *m_mailSock; }
    // What carries each send's run to its end, over the panel's account
    // and then the further accounts, pausing and going on by itself.
    SendRunDriver& runDriver() { return *m_driver; }
    // The accounts a run goes on from, in turn, once the panel's account
    // (its settings given) reaches a limit or cannot send; none by default.
    // Accounts that cannot be read stop the send before it starts.
    using FurtherAccounts = std::function<Result<std::vector<SenderAccount>>(
        const SendSettings& first, const QString& firstSender)>;
    void setFurtherAccounts(FurtherAccounts accounts) { m_furtherAccounts = std::move(accounts); }

    void cmdConnect_Click();
    void cmdSend_Click();
    void cmdStop_Click();
    // 继续发送 and 重发失败 of the newest run that has recipients for them.
    void cmdResume_Click();
    void cmdRetry_Click();
    // Opens the report of the runs (发送任务) of the active database.
    void cmdRuns_Click();
    // Takes the run (0: the newest one with recipients for the kind) on
    // over the connection: its lease and its recipients read on a worker,
    // the question about its 未确认 recipients, then the send.
    void takeOnRun(qint64 run, TakeOnKind kind, bool permanent);
    // Whether a take-on is being made ready (its reads, its question).
    bool isTakingOn() const { return m_takeOn != nullptr; }
    // The report opened with cmdRuns, while it is open.
    SendRunReport* runReport() const;
    // The counts of the run being sent, from the send's own events.
    const LiveRunCounts& liveCounts() const { return m_live; }

    // The connect rule: cmdConnect is on exactly when no box is missing;
    // its tooltip, and the empty transcript, name the boxes still empty.
    void applyConnectRule(const QStringList& missing);

    TranscriptView* txtCommunication = nullptr;
    QPushButton* cmdConnect = nullptr;
    QPushButton* cmdStop = nullptr;
    QPushButton* cmdSend = nullptr;
    QGroupBox* Frame1 = nullptr;
    QCheckBox* chkNotify = nullptr;
    QCheckBox* chkCloseOnline = nullptr;
    QCheckBox* chkShutDown = nullptr;
    QLabel* Label8 = nullptr;
    QLabel* Label13 = nullptr;
    // Recipients answered of all recipients of the send under way.
    QProgressBar* progressSend = nullptr;
    // The counts per state of the run being sent.
    QLabel* lbRunCounts = nullptr;
    QPushButton* cmdResume = nullptr;
    QPushButton* cmdRetry = nullptr;
    QCheckBox* chkPermanent = nullptr;
    QPushButton* cmdRuns = nullptr;
    // Each recipient a message of their own; on by itself when the mail
    // uses fields.
    QCheckBox* chkEach = nullptr;

signals:
    // A send has ended (for the window and for tests).
    void sendFinished(const tarvolin::SendResult& result);
    // The scan before a send has ended; the suppression list may have changed.
    void mailboxScanned();
    // A take-on has been made ready and its send started, or it ended
    // without a send (refused, nothing to send, declined); for tests.
    void takeOnEnded();
    // The check before a commercial send put the label "广告" before the
    // subject: the compose panel shows it.
    void subjectLabelled(const QString& subject);

private:
    // What a click needs of the list, read off the UI thread: the
    // recipients, how many of them can be sent to and, for a send, the
    // fingerprint.
    enum class ListUse { Connect, Send };
    struct ListRead {
        ListUse use = ListUse::Send;
        SendJob job;
        qsizetype rows = 0;
        int sendable = 0;
        QByteArray fingerprint;
        // The messages: the rich mail and the choice of each their own,
        // read on the UI thread; the messages made on the worker, or why
        // they could not be; the rows with empty fields; the largest size.
        std::optional<RichMail> rich;
        bool each = false;
        DatabaseLocation location;
        QString attachmentFolder;
        std::optional<QString> problem;
        std::vector<EmptyFieldRow> gaps;
        qint64 largest = 0;
        // What the run's take-ons need of the mail (for a send).
        SendRunMail runMail;
    };
    // The messages of the job: each their own, the rich one to all, or the
    // plain one to all (on the worker).
    static void makeMessages(ListRead& read);
    // The questions before a send of each their own or of a rich mail: the
    // rows with empty fields, the size; false when the send is not to go.
    bool askAboutMessages(ListRead& read);
    // A take-on being made ready: the request, what the worker read, and
    // where the question about the 未确认 recipients stands.
    struct TakeOnWork {
        TakeOnRequest request;
        bool prepare = true; // the worker reads the run (else: records the session)
        bool asked = false;  // the question about the 未确认 ones was asked
        bool stopped = false;
        bool noRun = false; // no run has recipients for the kind
        Result<RunTakeOn> takeOn = failure(QString());
        SendRunSession session;
        Result<> recorded;
    };
    // The commercial form of the mail of the send being readied, from the
    // check at its click; none for a mail that is not commercial.
    std::optional<MailContent> m_commercialMail;
    bool listLoading() const { return m_listLoading && m_listLoading(); }
    bool canTakeOn() const;
    void updateRunButtons();
    void startTakeOnStep();
    void takeOnStepDone();
    void endTakeOn(bool release);
    void showLiveCounts();
    void readRecipients(ListUse use);
    // 发送邮件 once the list is to be read: the scan before it first, when on.
    void scanThenSend();
    void startMailboxScan(const MailboxAccount& account, const QString& password);
    void showScanProgress();
    void mailboxScanReturned();
    // The scan did not go as far as the mailbox: why, and the send goes on.
    void sendWithoutScan(const QString& why);
    // A line of the scan before a send, shown now and again at the top of
    // the send's transcript.
    void scanLine(const QString& line);
    void startListRead();
    void listRead();
    void connectWith(const ListRead& read);
    void askAndSend(std::shared_ptr<ListRead> read);
    // Starts the send: of a new run of the active database, or of the run
    // taken on (the record, the run's other recipients counted as
    // `others`), the transcript beginning with `intro`.
    void startSend(SendJob job, std::optional<SendRecord> takenOn = std::nullopt,
                   const LiveRunCounts::Counts& others = {}, const QStringList& intro = {},
                   TakeOnKind kind = TakeOnKind::Resume);
    void MailSock_Connect();
    void MailSock_Close();
    // The transcript lines of the event, stored at once and shown with the
    // next batch.
    void queueLines(SendEvents events);
    void storeEventLines();
    // Shows the lines stored, and a send's end once they are shown.
    void flushLines();
    // The send of one account has ended; the run's send has ended.
    void onSessionFinished(const SendResult& result);
    void onSendFinished(const SendResult& result);
    // A run whose accounts are all at a limit waits until `until`.
    void onPaused(const QDateTime& until);
    // The controls while a run is under way or waits, and after.
    void showRunControls();
    void completeSend();
    void showProgress(int answered, int total);
    // The progress a send reports, shown at the next tick of m_progressTimer.
    void queueProgress(int answered, int total);
    void showQueuedProgress();
    // Reports an address list with nobody to send to (rows in all, of
    // which sendable can be sent to); false when there is nobody.
    bool haveRecipients(qsizetype rows, int sendable);
    void MailSock_NotConnected(const QString& reason);
    void restoreCursor();
    void readRunNotice();
    // The connection the panel's settings give.
    SendSettings connectionSettings() const;
    // Gives the send the schedule of the source and shows the plan line
    // ("按此速度，最后一个收件人将在 … 发出") when the limits or the
    // schedule hold the job back.
    // The schedule given to the send, and the plan line over the accounts
    // the run takes in turn.
    void showPlan(const SendJob& job, const std::vector<SenderAccount>& accounts);

    AppContext& m_context;
    PromptPasswordSource m_passwords;
    std::unique_ptr<SendService> m_mailSock;
    std::unique_ptr<SendRunDriver> m_driver;
    FurtherAccounts m_furtherAccounts;
    bool m_showsPause = false; // Label8 and the status line say the run waits
    std::function<QList<Recipient>()> m_recipients;
    std::function<bool()> m_listLoading;
    // The read of the list a click waits for, while it waits; the worker's
    // result, while it runs.
    std::optional<ListUse> m_listWanted;
    std::shared_ptr<ListRead> m_listRun;
    BackgroundJob m_listJob;
    quint64 m_listChanges = 0; // changes of the list so far
    quint64 m_listReadAt = 0;  // m_listChanges when the read under way began
    ConnectionIndicators m_indicators;
    std::unique_ptr<NotificationSound> m_sound;
    std::optional<quint16> m_port;
    std::function<SendSettings()> m_settings;
    std::function<std::optional<RichMail>()> m_richMail;
    std::function<QString()> m_richFolder;
    std::function<qint64()> m_sizeLimit;
    std::function<Result<SendSchedule>()> m_schedule;
    SendTranscriptBytes m_transcript;     // the events' lines, made as UTF-8
    QByteArray m_eventLines;              // lines of events, on their way to the transcript
    std::optional<SendResult> m_finished; // a send that has ended, shown once caught up
    QTimer* m_flushTimer = nullptr;
    QTimer* m_progressTimer = nullptr;
    std::optional<std::pair<int, int>> m_queuedProgress; // answered, total
    SendHistory m_history;
    QByteArray m_sendFingerprint; // of the send under way
    SendRunMail m_runMail;        // of the next send's new run
    bool m_waitCursor = false;    // the wait cursor of a click on cmdConnect
    SendSettings m_connected;     // the settings of the last connection
    std::shared_ptr<TakeOnWork> m_takeOn;
    const ProviderProfiles* m_scanProfiles = nullptr;
    QList<QSslCertificate> m_scanCertificates;
    BackgroundJob m_scanJob;
    std::shared_ptr<MailboxScanOutcome> m_scanRun;
    bool m_scanAsking = false;    // the password of the mailbox is being asked for
    bool m_sendAfterScan = false; // the send goes on once the scan has ended
    QElapsedTimer m_scanShown;    // since the last progress line of the scan
    QStringList m_scanLines;      // what the scan before the send said
    BackgroundJob m_takeOnJob;
    QPointer<SendRunReport> m_report;
    // Closes the runs window when it shows another database than the
    // active one: its run numbers are that file's, not this one's. Tells
    // whether it did.
    bool closeReportOfAnotherDatabase();
    LiveRunCounts m_live;
    // What the active database's run tables allow, read after each load:
    // empty, or why the file is kept to its addresses (shown where the live
    // counts go while no run sends).
    QString m_runNotice;
    // The counts the live counts start from once the send's run is known.
    LiveRunCounts::Counts m_liveOthers{};
    int m_liveRecipients = 0;
};

} // namespace tarvolin::ui

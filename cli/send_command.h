#pragma once

#include "addressbook/address_list.h"
#include "addressbook/recipient.h"
#include "app/result.h"
#include "mail/mime_message.h"
#include "mail/send_pacer.h"
#include "mail/send_run_take_on.h"
#include "mail/send_schedule.h"
#include "mail/send_service.h"
#include "mail/sender_account.h"
#include "settings/secret_store.h"
#include "settings/send_settings.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <functional>
#include <optional>
#include <vector>

namespace tarvolin::cli {

// Which rows of which address database a send goes to: the filter
// dialog's range and condition.
struct SendSelection {
    QString database; // path of the address database file
    RecipientSelection rows;
};

// Where the addresses of a send come from: the rows the selection picks, in
// the order of the address list.
class AddressSource {
public:
    virtual ~AddressSource() = default;
    virtual Result<QList<Recipient>> load(const SendSelection& selection) = 0;
};

// A fixed list of addresses, whatever the selection (tests, the benchmark).
class ListAddressSource final : public AddressSource {
public:
    explicit ListAddressSource(QStringList addresses, QString company = QString());
    Result<QList<Recipient>> load(const SendSelection& selection) override;

private:
    QStringList m_addresses;
    QString m_company;
};

struct MailText {
    QString subject;
    QString body;
};

// Reads the subject and body of a mail document.
class MailDocumentSource {
public:
    virtual ~MailDocumentSource() = default;
    virtual bool read(const QString& path, MailText* mail, QString* error) = 0;
    // The rich mail (HTML, text part, pictures, attachments) a mail file
    // holds, asked before read(); none: the file is a plain document.
    virtual Result<std::optional<RichMail>> readRich(const QString& path)
    {
        Q_UNUSED(path);
        return std::nullopt;
    }
};

// What the send command reads besides its options.
struct SendServices {
    AddressSource* addresses = nullptr;
    MailDocumentSource* documents = nullptr;
    QString iniFile;         // email.ini: server, sender and company
    QString storedDatabase;  // the database the window uses ("Data"/"Path")
    QString defaultDatabase; // MailData.Mdb of the data folder
    SmtpTimeouts timeouts;
    QString localName;              // the EHLO name; empty for the machine's
    SecretStore* secrets = nullptr; // the login's password; none: only --password-env
    QString connect;                // the connect string of the address database
    // Each send is logged as a run (发送任务) of the address database.
    bool keepRuns = false;
    QString profilesFile; // providers.json, for --profile
    // Runs "tarvolin-cli mailbox" with these words (send --scan-first);
    // its exit code.
    std::function<int(const QStringList& arguments, QTextStream& out, QTextStream& err)>
        scanMailbox;
    const UserSettings* settings = nullptr; // the accounts' stored limits; none: none stored
    // The accounts a run goes on from, in turn, once the account of the
    // options (its settings given) reaches a limit or cannot send; none:
    // that account alone. Accounts that cannot be read stop the command.
    std::function<Result<std::vector<SenderAccount>>(const SendSettings& first,
                                                     const QString& firstSender)>
        furtherAccounts;
};

// The limits of the account's pace that the options give, over those the
// settings hold (see SendLimits; 0 is no limit).
struct SendLimitOptions {
    std::optional<qint64> messagesPerConnection;
    std::optional<qint64> recipientsPerConnection;
    std::optional<qint64> messagesPerMinute;
    std::optional<qint64> recipientsPerMinute;
    std::optional<qint64> messagesPerHour;
    std::optional<qint64> recipientsPerHour;
    std::optional<qint64> messagesPerDay;
    std::optional<qint64> recipientsPerDay;
    std::optional<std::pair<qint64, qint64>> gapMs; // the random gap's range
    std::optional<qint64> connections;
    void applyTo(SendLimits& limits) const;
};

struct SendOptions {
    QString database;
    QString mailFile;
    QString server;
    // Port, security, login name and recipients per message in place of
    // email.ini's (whose port follows a new security when it is a usual one).
    ConnectionChanges connection;
    QString passwordVariable; // the environment variable with the password
    QString profile;          // --profile: the provider whose server and limits are used
    QString caFile;           // certificate authorities trusted besides the system's
    SendLimitOptions limits;
    // --start-at, --hours, --days, --working-days: when the run may go.
    SendSchedule schedule;
    bool scheduleGiven = false;
    QString from;
    QString company;
    SendSelection selection;
    // --each: each recipient gets a message of their own (fields in the
    // mail mean the same).
    bool each = false;
    // --dry-run DIR: the messages go to .eml files in DIR; nothing is sent.
    QString dryRun;
    // Rows whose mail would have an empty field without a default: refused
    // unless --skip-empty (left out) or --allow-empty (sent as they are).
    enum class EmptyFields { Refuse, Skip, Allow };
    EmptyFields emptyFields = EmptyFields::Refuse;
    // --commercial: a commercial mail (footer, List-Unsubscribe, checks);
    // --add-ad-label puts "广告：" before a subject without the label.
    bool commercial = false;
    bool addAdLabel = false;
    // --scan-first: the sender's mailbox is scanned for bounces and
    // refusals before the send (发送前读取退信), with the options of
    // "mailbox scan" given as --imap-server, --imap-port, ...
    bool scanFirst = false;
    QStringList scanArguments; // as "mailbox scan" takes them
    // --attachment-dir DIR: where each recipient's own file of a relative
    // name is; by default the mail file's folder.
    QString attachmentFolder;
    // --allow-large: a message over the provider's size goes all the same.
    bool allowLarge = false;
    bool help = false;
};

// Reads the options of "tarvolin-cli send" (the words after "send").
bool parseSendOptions(const QStringList& arguments, SendOptions* options, QString* error);

QString sendUsage();

// Writes the message of each recipient of job (job.each, else the one
// message to all, plain or rich, as it would go) as an .eml file into
// folder, named by messageFileName(); the folder is made when it is not
// there. Lines to out say what was written, and each recipient whose
// message cannot be made (their own file missing) with the reason, as the
// send would leave them out; a failure to write names the file.
Result<qsizetype> writeDryRun(const SendJob& job, const QString& folder, QTextStream& out);
// The size above which a send to the server warns: the provider's (the
// profile of --profile, else the one of the server), else 20 MB.
qint64 commandSizeLimit(const QString& profile, const QString& server, const QString& profilesFile);
// The options of the pace, for the help of send, run resume and run retry.
QString sendLimitUsage();
// The further accounts of a send from `first` (services.furtherAccounts),
// none where the services have none.
Result<std::vector<SenderAccount>> furtherAccountsOf(const SendServices& services,
                                                     const SendSettings& first,
                                                     const QString& firstSender);

// The options of the schedule, for the same.
QString sendScheduleUsage();

// What the account of a send has sent today, as the database holds it
// (read only where the limits have a day's cap); a count that cannot be
// read is said on err and counts nothing.
DayCount accountSentToday(const SendSettings& settings, const QString& sender,
                          const DatabaseLocation& location, QTextStream& err);
// The pause a send with these limits and this schedule would meet before
// its first message: not yet its start, outside its allowed hours, or its
// day's cap reached.
std::optional<PaceDecision> pauseAtStart(const SendSettings& settings, const SendSchedule& schedule,
                                         const DayCount& sentToday);
// "发送任务 7 将于 12月28日 星期一 9:00 继续：不在允许的发送时间内（…）"
QString pausedLine(qint64 run, const QDateTime& until, const QString& reason);
// Writes the plan line (planLine()) of a send of this many recipients,
// when the limits or the schedule hold it back.
void writePlanLine(QTextStream& out, qint64 recipients, const SendSettings& settings,
                   const SendSchedule& schedule, const DayCount& sentToday);

// The connection of a send: the options, else what email.ini holds
// (`stored`, with the profile of --profile: withProfile()); the
// certificate file of --ca-file read; the limits stored for the account,
// else those of `stored`.
Result<SendSettings> commandSendSettings(const SendOptions& options, const SendDefaults& stored,
                                         const SendServices& services);

// The password of a send's login: the environment variable of
// --password-env, else the secret store.
class CommandLinePasswordSource final : public PasswordSource {
public:
    CommandLinePasswordSource(QString variable, SecretStore* store);
    void findPassword(const SendSettings& settings, QObject* context, Done done) override;
    // The variable is the password of this login alone (the options'
    // account); the further accounts of a run have theirs in the store.
    void setVariableFor(const SendSettings& settings)
    {
        m_for = secretKey(settings.server, settings.port, settings.user);
    }

private:
    QString m_variable;
    QString m_for; // empty: every login
    SecretStore* m_store;
};

// Connects, sends the job and QUIT, as "tarvolin-cli send" does: the
// transcript to out (with the run's number first when the send is logged),
// the progress to err when showProgress is set. The exit code as runSend's.
// runStarted, where given, tells whether the send's log was started: from
// then on the send gives the run's lease up when it ends. The schedule
// paces the send and, when it holds anything back, is stored with the run
// (SendRunPlan) for the take-ons after it. The run goes on from the further
// accounts, in turn, when an account reaches a limit or cannot send
// (SendRunDriver); a run taken on is read again as `kind` takes it on. A
// send that pauses (the schedule, the day's cap of every account) says
// until when and gives kExitPaused.
int sendJob(const SendSettings& settings, const SendJob& job, std::optional<SendRecord> record,
            PasswordSource& passwords, QTextStream& out, QTextStream& err, bool showProgress,
            bool* runStarted = nullptr, const SendSchedule& schedule = {},
            TakeOnKind kind = TakeOnKind::Resume, const std::vector<SenderAccount>& further = {});

// Runs "tarvolin-cli send": transcript lines to out, a progress line to err
// when showProgress is set. Returns the exit code: 0 when the server
// accepted every recipient and the message, 1 when it refused some
// recipients, 2 when the send failed or the arguments are wrong, 3 when the
// run paused (kExitPaused).
int runSend(const QStringList& arguments, const SendServices& services, QTextStream& out,
            QTextStream& err, bool showProgress);

} // namespace tarvolin::cli

#pragma once

#include "app/result.h"
#include "mail/send_limits.h"
#include "mail/smtp_options.h"

#include <QList>
#include <QString>

namespace tarvolin {

// How a provider's login is filled in.
struct ProviderLogin {
    // The login name is the whole mail address.
    bool fullAddress = false;
    // The password box takes an authorisation code (授权码) or an app
    // password that the provider makes, not the mailbox's password.
    bool authorizationCode = false;
    // What the server panel says of the login; empty for nothing.
    QString hint;
};

// Where the provider's mailbox is read (IMAP), always encrypted; no server
// when the profile names none.
struct ProviderImap {
    QString server;
    quint16 port = 993;
    bool startTls = false; // STARTTLS on a plain port; else TLS from the start
};

// One mail provider as the profile file describes it.
struct ProviderProfile {
    QString id;   // "qq", "163", ..., "other"
    QString name; // as the server panel offers it
    QString server;
    quint16 port = 25;
    ConnectionSecurity security = ConnectionSecurity::None;
    ProviderLogin login;
    ProviderImap imap;
    // The careful default limits of the provider; none for "other".
    SendLimits limits;
    // The largest message the provider takes, in bytes, where it publishes
    // it; 0 when unknown (a send takes 20 MB then: messageSizeLimit()).
    qint64 maxMessageBytes = 0;

    // "other": no server of its own; choosing it changes nothing.
    bool isOther() const;
};

inline const QString kOtherProfileId = QStringLiteral("other");

// The provider profiles shipped with the program (providers.json, found
// beside installation.ini: AppPaths::providerProfilesFile()). "other" is
// always among them, last when the file does not name it.
class ProviderProfiles {
public:
    // "other" alone: what the program works with when the file cannot be
    // used.
    ProviderProfiles();

    // The profiles of the file. A missing or unreadable file, text that is
    // not JSON, a profile without an id, a name or (but for "other") a
    // server, a port or security that is no such thing, a limit that is not
    // a whole number or that SendLimits::problem() refuses: each fails with a
    // message naming the file and what is wrong.
    static Result<ProviderProfiles> load(const QString& path);
    // The same for the file's bytes; `path` only names it in messages.
    static Result<ProviderProfiles> parse(const QByteArray& json, const QString& path);

    const QList<ProviderProfile>& profiles() const { return m_profiles; }
    // The profile of that id; nothing when there is none.
    const ProviderProfile* find(const QString& id) const;
    // The profile whose server is this one (spaces and case aside); nothing
    // when none is.
    const ProviderProfile* forServer(const QString& server) const;
    const ProviderProfile& other() const;
    // The ids, for a message: "qq, exmail, ..., other".
    QString ids() const;

private:
    QList<ProviderProfile> m_profiles;
};

// The profiles of the file, or "other" alone with *problem set to what is
// wrong with the file (and that the program goes on with "other").
ProviderProfiles loadProviderProfiles(const QString& path, QString* problem);

} // namespace tarvolin

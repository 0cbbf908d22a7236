#pragma once

#include "cli/send_command.h"

namespace tarvolin::cli {

// The addresses of a send from an address database: the rows that the
// range and the content condition pick, in the order of the address list.
class DatabaseAddressSource final : public AddressSource {
public:
    // connect: the connect string of every open (";UID=;PWD=" and the password).
    explicit DatabaseAddressSource(QString connect);
    Result<QList<Recipient>> load(const SendSelection& selection) override;

private:
    QString m_connect;
};

// Subject and body of a mail document file (.tvl), or the rich mail of a
// mail file (.eml, read with readEmlFile()).
class FileMailDocumentSource final : public MailDocumentSource {
public:
    bool read(const QString& path, MailText* mail, QString* error) override;
    // A mail file (.eml) read with readEmlFile(); none for any other.
    Result<std::optional<RichMail>> readRich(const QString& path) override;
};

} // namespace tarvolin::cli

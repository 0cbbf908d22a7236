#include "mail/mail_document.h"

#include "app/ansi_codec.h"
#include "app/checked_save_file.h"

#include <QFileInfo>

namespace tarvolin {

namespace {

// Where the body starts in a text that has a subject marker but no body
// marker: the reader then takes everything after the first eight characters.
constexpr qsizetype kBodyOffsetWithoutMarker = 8;

} // namespace

QString mailDocumentText(const MailDocument& document)
{
    return document.subject + kSubjectMarker + QStringLiteral("\r\n\r\n") + kBodyMarker +
           document.body;
}

QByteArray scrambleDocumentBytes(QByteArrayView bytes)
{
    QByteArray out(bytes.size(), Qt::Uninitialized);
    char* target = out.data();
    const qsizetype size = bytes.size();
    qsizetype i = 0;
    while (i < size) {
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (isAnsiLeadByte(byte)) {
            target[i] = char(byte);
            ++i;
            if (i == size)
                break; // a lead byte cut off at the end of the file
        }
        target[i] = char(static_cast<unsigned char>(bytes[i]) ^ kDocumentScramble);
        ++i;
    }
    return out;
}

QByteArray encodeMailDocument(const MailDocument& document)
{
    QByteArray bytes = scrambleDocumentBytes(toAnsi(mailDocumentText(document)));
    bytes.append("\r\n", 2);
    return bytes;
}

MailDocument decodeMailDocument(QByteArrayView bytes)
{
    if (bytes.endsWith("\r\n"))
        bytes.chop(2);
    return splitMailDocumentText(fromAnsi(scrambleDocumentBytes(bytes)));
}

MailDocument splitMailDocumentText(const QString& text)
{
    const qsizetype subjectAt = text.indexOf(kSubjectMarker, 0, Qt::CaseInsensitive);
    if (subjectAt < 0)
        return {};
    MailDocument document;
    document.subject = text.left(subjectAt);
    const qsizetype bodyAt = text.indexOf(kBodyMarker, 0, Qt::CaseInsensitive);
    document.body =
        bodyAt < 0 ? text.mid(kBodyOffsetWithoutMarker) : text.mid(bodyAt + kBodyMarker.size());
    return document;
}

namespace {

// The problem of a document whose file would hold `bytes`.
QString roundTripProblem(const MailDocument& document, QByteArrayView bytes)
{
    if (decodeMailDocument(bytes) == document)
        return {};
    if (document.subject.contains(kSubjectMarker, Qt::CaseInsensitive))
        return documenttext::kSubjectHoldsSubjectMarker;
    // The reader takes the first "Content//" of the text: one that starts in
    // the subject, or at its end with the subject marker's slashes.
    const qsizetype bodyAt =
        (document.subject + kSubjectMarker).indexOf(kBodyMarker, 0, Qt::CaseInsensitive);
    if (bodyAt >= 0 && bodyAt < document.subject.size())
        return documenttext::kSubjectHoldsBodyMarker;
    return documenttext::kUnstorableCharacters;
}

} // namespace

bool readMailDocumentFile(const QString& path, QByteArray* bytes, QString* error)
{
    QFile file(path);
    if (!QFileInfo::exists(path)) {
        if (error)
            *error = QStringLiteral("文件不存在。");
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    QByteArray content = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        if (error)
            *error = file.errorString();
        return false;
    }
    *bytes = std::move(content);
    return true;
}

bool writeMailDocumentFile(const QString& path, const MailDocument& document, QString* error)
{
    const QByteArray bytes = encodeMailDocument(document);
    if (const QString problem = roundTripProblem(document, bytes); !problem.isEmpty()) {
        if (error)
            *error = QStringLiteral("%1\r\n%2").arg(problem, path);
        return false;
    }
    if (const Result<> saved = CheckedSaveFile::save(path, bytes); !saved) {
        if (error)
            *error = QStringLiteral("%1\r\n%2").arg(saved.error().text, path);
        return false;
    }
    return true;
}

} // namespace tarvolin

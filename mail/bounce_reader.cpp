/*
 * Turns one raw mail into findings about recipients and ties it to a send through marks made by
 * the same code. BounceReader::read parses the mail with GMime, lets walk sort its parts into
 * status bodies, texts and returned Message-IDs, then tries delivery status, refusal and provider
 * text in that order; the first that applies ends the reading. RunMarks writes a run number with
 * an HMAC into Message-IDs and tokens and later recomputes it, so the making and the checking side
 * must change together. The rule table is loaded separately and handed to the reader.
 */
#include "mail/bounce_reader.h"

#include "addressbook/transfer/address_row.h"
#include "app/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageAuthenticationCode>
#include <QSet>
#include <QStringDecoder>
#include <QUuid>

// GLib names a member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gmime/gmime.h>
#pragma pop_macro("signals")

#include <mutex>

namespace tarvolin {

namespace {

const QString kRulesFileName = QStringLiteral("bounce_rules.json");

// GMime must be initialised before a parser or stream is created, so the BounceReader constructor
// calls this. The once_flag lets several readers, even on different threads, share the one
// initialisation.
void initGmime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Owns one GObject reference.
template <class T>
struct GRef {
    T* object = nullptr;
    explicit GRef(T* o)
        : object(o)
    {
    }
    ~GRef()
    {
        if (object)
            g_object_unref(object);
    }
    // A copy would drop the same reference a second time in its destructor.
    GRef(const GRef&) = delete;
    GRef& operator=(const GRef&) = delete;
};

// Decodes by the declared charset where Qt knows it. A missing or unknown charset falls back to
// UTF-8, where bad bytes become replacement characters, so the text is still searched instead of
// being lost.
QString fromCharset(const QByteArray& bytes, const char* charset)
{
    if (charset && *charset) {
        QStringDecoder decoder(charset);
        if (!decoder.isValid()) {
            const QByteArray lower = QByteArray(charset).toLower();
            // GB18030 extends both older Chinese encodings, so it can stand in when Qt has no
            // decoder under their own names.
            if (lower == "gb2312" || lower == "gbk")
                decoder = QStringDecoder("GB18030");
        }
        if (decoder.isValid())
            return decoder.decode(bytes);
    }
    return QString::fromUtf8(bytes);
}

// The decoded content of a leaf part.
QByteArray partBytes(GMimePart* part)
{
    GMimeDataWrapper* content = g_mime_part_get_content(part);
    if (!content)
        return {};
    GRef<GMimeStream> stream(g_mime_stream_mem_new());
    // Writing the wrapper to a stream undoes the transfer encoding (base64, quoted-printable), so
    // callers get the content itself.
    g_mime_data_wrapper_write_to_stream(content, stream.object);
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.object));
    // The array belongs to the stream, which is released on return; this QByteArray constructor
    // makes a deep copy that outlives it.
    return array ? QByteArray(reinterpret_cast<const char*>(array->data), qsizetype(array->len))
                 : QByteArray();
}

// Gives an empty string for an absent header. simplified() also turns the line breaks and tabs of
// a folded header into single spaces.
QString headerOf(GMimeObject* object, const char* name)
{
    const char* value = g_mime_object_get_header(object, name);
    return value ? QString::fromUtf8(value).simplified() : QString();
}

// What the walk of a message's parts gathered.
struct Parts {
    QList<QByteArray> deliveryStatus; // message/(global-)delivery-status contents
    QStringList texts;                // text parts, decoded
    QStringList returnedIds;          // Message-IDs of returned messages and headers
    bool isReport = false;            // multipart/report
};

// Sorts the parts depth first into the lists of Parts, in message order. The order matters later:
// read takes the first text as the reply's own words and tries returned ids in the order found.
void walk(GMimeObject* object, Parts& parts, int depth)
{
    // The top part has depth 0; anything nested more than 20 levels down is left out, which bounds
    // the recursion on a deeply nested message.
    if (!object || depth > 20)
        return;
    GMimeContentType* type = g_mime_object_get_content_type(object);
    const QByteArray media =
        type ? QByteArray(g_mime_content_type_get_media_type(type)).toLower() : QByteArray("text");
    const QByteArray sub = type ? QByteArray(g_mime_content_type_get_media_subtype(type)).toLower()
                                : QByteArray("plain");
    if (GMIME_IS_MULTIPART(object)) {
        if (sub == "report")
            parts.isReport = true;
        GMimeMultipart* multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            walk(g_mime_multipart_get_part(multipart, i), parts, depth + 1);
        return;
    }
    // The walk stops at an attached message and keeps just its Message-ID, so addresses and words
    // inside the returned mail cannot be taken for statements of the report.
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* returned = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (returned) {
            if (const char* id = g_mime_message_get_message_id(returned))
                parts.returnedIds.append(QString::fromUtf8(id));
            // Its own text is the sender's mail, not the report's.
        }
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    const QByteArray bytes = partBytes(GMIME_PART(object));
    if (media == "message" && (sub == "delivery-status" || sub == "global-delivery-status")) {
        parts.deliveryStatus.append(bytes);
        return;
    }
    // When a server returns the headers alone they arrive as plain content, not as a parsed
    // message. They join the texts, where messageIdLines picks out the Message-ID.
    if ((media == "text" && sub == "rfc822-headers") ||
        (media == "message" && sub == "global-headers")) {
        parts.texts.append(QString::fromUtf8(bytes));
        return;
    }
    if (media == "text") {
        const char* charset = g_mime_object_get_content_type_parameter(object, "charset");
        parts.texts.append(fromCharset(bytes, charset));
    }
}

// The field blocks of a delivery-status body: lines unfolded, blocks apart
// at blank lines, names lowered.
using FieldBlock = QList<std::pair<QString, QString>>;

QList<FieldBlock> statusBlocks(const QByteArray& body)
{
    QList<FieldBlock> blocks(1);
    const QStringList lines =
        QString::fromUtf8(body).split(QRegularExpression(QStringLiteral("\r?\n")));
    for (const QString& line : lines) {
        // Tested before the continuation case, so a line of spaces separates blocks. A new block
        // opens only when the current one has fields, so several blank lines in a row count as
        // one.
        if (line.trimmed().isEmpty()) {
            if (!blocks.last().isEmpty())
                blocks.append(FieldBlock());
            continue;
        }
        // A continuation belongs to the last field read; an indented line with no field before it
        // in the block is parsed as a field of its own.
        if ((line.startsWith(u' ') || line.startsWith(u'\t')) && !blocks.last().isEmpty()) {
            blocks.last().last().second += u' ' + line.trimmed();
            continue;
        }
        const qsizetype colon = line.indexOf(u':');
        // Drops lines without a colon or with nothing before it, since they name no field.
        if (colon <= 0)
            continue;
        blocks.last().append({line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed()});
    }
    // A body that ends in a blank line leaves an open block without fields.
    if (blocks.last().isEmpty())
        blocks.removeLast();
    return blocks;
}

// The name must be given in lower case, as statusBlocks stores it. The first field of that name
// wins, and an absent field looks the same as an empty one.
QString field(const QList<std::pair<QString, QString>>& block, const QString& name)
{
    for (const auto& [key, value] : block) {
        if (key == name)
            return value;
    }
    return {};
}

// "rfc822; a@b.cn" gives "a@b.cn".
QString addressOfField(const QString& value)
{
    // Without a semicolon indexOf gives -1, so mid starts at 0 and the whole value is the address.
    QString address = value.mid(value.indexOf(u';') + 1).trimmed();
    if (address.startsWith(u'<') && address.endsWith(u'>'))
        address = address.mid(1, address.size() - 2);
    return address;
}

// Returns the ids without their angle brackets, the form runOfMessageId expects.
QStringList idsIn(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("<([^<>\\s]+@[^<>\\s]+)>"));
    QStringList ids;
    for (const QRegularExpressionMatch& m : pattern.globalMatch(text))
        ids.append(m.captured(1));
    return ids;
}

QStringList messageIdLines(const QString& text)
{
    // The multiline option lets the anchor match at each line start, so an id is found in returned
    // headers as well as in headers quoted within a text. The blanks after the colon may include a
    // line break, which covers a folded header.
    static const QRegularExpression pattern(QStringLiteral("^\\s*Message-ID:\\s*<([^<>\\s]+)>"),
                                            QRegularExpression::CaseInsensitiveOption |
                                                QRegularExpression::MultilineOption);
    QStringList ids;
    for (const QRegularExpressionMatch& m : pattern.globalMatch(text))
        ids.append(m.captured(1));
    return ids;
}

QStringList addressesIn(const QString& text)
{
    static const QRegularExpression pattern(
        QStringLiteral("[A-Za-z0-9.!#$%&'*+/=?^_`{|}~\\-\\x{80}-\\x{10FFFF}]+@[A-Za-z0-9\\-"
                       "\\x{80}-\\x{10FFFF}]+(?:\\.[A-Za-z0-9\\-\\x{80}-\\x{10FFFF}]+)+"));
    QStringList found;
    for (const QRegularExpressionMatch& m : pattern.globalMatch(text)) {
        if (!found.contains(m.captured(0), Qt::CaseInsensitive))
            found.append(m.captured(0));
    }
    return found;
}

// The line of the text that holds the match, trimmed and kept short.
QString lineAround(const QString& text, qsizetype at)
{
    // With no line break before the match lastIndexOf gives -1, so the line begins at 0.
    const qsizetype begin = text.lastIndexOf(u'\n', at) + 1;
    qsizetype end = text.indexOf(u'\n', at);
    if (end < 0)
        end = text.size();
    return text.mid(begin, end - begin).trimmed().left(300);
}

// Expects a status that starts with 4 or 5, which read has checked. "failed" with 5.1.1 is hard;
// "failed" with 4.4.7 is soft although the server gave up, and so is "delayed" with a 5 status,
// because a delayed mail may still arrive.
FindingKind kindOfStatus(const QString& action, const QString& status)
{
    if (status.startsWith(u'5') && action.compare(u"delayed", Qt::CaseInsensitive) != 0)
        return FindingKind::HardBounce;
    return FindingKind::SoftBounce;
}

} // namespace

QString findingKindText(FindingKind kind)
{
    switch (kind) {
    case FindingKind::HardBounce:
        return QStringLiteral("退信");
    case FindingKind::SoftBounce:
        return QStringLiteral("软退信");
    case FindingKind::Refusal:
        return QStringLiteral("退订");
    }
    return {};
}

// The length counts hexadecimal characters, so 16 keeps 64 bits of the hash. Callers begin the
// text with a purpose word ("id" or "unsubscribe"), which keeps a mark of one sort from passing as
// the other.
QByteArray RunMarks::mac(const QByteArray& text, int hexDigits) const
{
    return QMessageAuthenticationCode::hash(text, m_key, QCryptographicHash::Sha256)
        .toHex()
        .left(hexDigits);
}

// The random UUID gives 32 hexadecimal digits, so two messages of run 7 get different ids and
// different MACs. The MAC covers the run and the UUID but not the domain. The layout must stay in
// step with the pattern in runOfMessageId.
QString RunMarks::messageId(qint64 run, const QString& domain) const
{
    const QByteArray unique = QUuid::createUuid().toRfc4122().toHex();
    const QByteArray runText = QByteArray::number(run);
    return QStringLiteral("tvl.%1.%2.%3@%4")
        .arg(QString::fromLatin1(runText),
             QString::fromLatin1(mac("id\n" + runText + '\n' + unique, 16)),
             QString::fromLatin1(unique), domain);
}

std::optional<qint64> RunMarks::runOfMessageId(QStringView id) const
{
    // At most 18 digits are accepted, which fits a qint64 without overflow.
    static const QRegularExpression pattern(
        QStringLiteral("^tvl\\.(\\d{1,18})\\.([0-9a-f]{16})\\.([0-9a-f]{32})@"));
    const QRegularExpressionMatch m = pattern.match(id.trimmed());
    if (!m.hasMatch())
        return std::nullopt;
    // The MAC is taken over the digits as they stand in the id, so "007" does not pass with the
    // mark made for "7".
    const QByteArray run = m.captured(1).toLatin1();
    const QByteArray expected = mac("id\n" + run + '\n' + m.captured(3).toLatin1(), 16);
    if (expected != m.captured(2).toLatin1())
        return std::nullopt;
    return run.toLongLong();
}

// The address is part of the MAC, so a token made for one recipient does not hold for another. It
// is folded first, which gives spellings that fold alike the same token.
QString RunMarks::refusalToken(qint64 run, const QString& address) const
{
    const QByteArray runText = QByteArray::number(run);
    return QStringLiteral("TVU-%1-%2")
        .arg(QString::fromLatin1(runText),
             QString::fromLatin1(mac(
                 "unsubscribe\n" + runText + '\n' + transfer::foldAddress(address).toUtf8(), 16)));
}

// Rebuilds the token for the number found and the given address, then compares the whole. A token
// that fails is passed over and the search goes on, so a text quoting someone else's token can
// still hold the right one.
std::optional<qint64> RunMarks::runOfToken(QStringView text, const QString& address) const
{
    static const QRegularExpression pattern(QStringLiteral("TVU-(\\d{1,18})-([0-9a-f]{16})"),
                                            QRegularExpression::CaseInsensitiveOption);
    for (const QRegularExpressionMatch& m : pattern.globalMatch(text)) {
        const qint64 run = m.captured(1).toLongLong();
        // Letter case is ignored here and in the pattern, so a subject changed to capitals still
        // counts.
        if (refusalToken(run, address).compare(m.captured(0), Qt::CaseInsensitive) == 0)
            return run;
    }
    return std::nullopt;
}

// Accepts the table whole or not at all: the first bad entry ends the parse with its position,
// counted from 1. The order of entries is kept because read stops at the first rule that matches.
Result<QList<BounceRule>> parseBounceRules(const QByteArray& json)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(json, &error);
    if (document.isNull())
        return failure(QStringLiteral("退信规则表不是有效的 JSON: %1").arg(error.errorString()));
    // A document that is an array gives an empty object here and so fails the format test below.
    const QJsonObject root = document.object();
    if (root.value(u"format").toString() != u"tarvolin-bounce-rules")
        return failure(QStringLiteral("退信规则表的格式不对 (format 应为 tarvolin-bounce-rules)"));
    QList<BounceRule> rules;
    // A missing "rules" member reads as an empty array, so the result is a valid table without
    // rules.
    const QJsonArray array = root.value(u"rules").toArray();
    for (qsizetype i = 0; i < array.size(); ++i) {
        const QJsonObject object = array[i].toObject();
        BounceRule rule;
        rule.provider = object.value(u"provider").toString();
        rule.meaning = object.value(u"meaning").toString();
        rule.pattern = QRegularExpression(object.value(u"pattern").toString(),
                                          QRegularExpression::CaseInsensitiveOption |
                                              QRegularExpression::UseUnicodePropertiesOption);
        const QString kind = object.value(u"kind").toString();
        if (kind == u"hard")
            rule.kind = FindingKind::HardBounce;
        else if (kind == u"soft")
            rule.kind = FindingKind::SoftBounce;
        else
            return failure(QStringLiteral("退信规则表第 %1 条: kind 应为 hard 或 soft").arg(i + 1));
        // An empty pattern is a valid regular expression that matches any text; let through, it
        // would turn ordinary mail into bounces.
        if (object.value(u"pattern").toString().isEmpty() || !rule.pattern.isValid())
            return failure(QStringLiteral("退信规则表第 %1 条: pattern 不是有效的正则表达式 (%2)")
                               .arg(i + 1)
                               .arg(rule.pattern.errorString()));
        if (rule.meaning.isEmpty())
            return failure(QStringLiteral("退信规则表第 %1 条: 缺少 meaning").arg(i + 1));
        rules.append(rule);
    }
    return rules;
}

Result<QList<BounceRule>> loadBounceRules(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failure(QStringLiteral("无法读取退信规则表 %1: %2").arg(path, file.errorString()));
    // Reads at most 4 MiB (4 << 20 bytes); what lies beyond that does not reach the parser.
    const Result<QList<BounceRule>> rules = parseBounceRules(file.read(4 << 20));
    if (!rules)
        return failure(QStringLiteral("%1 (%2)").arg(rules.error().text, path));
    return rules;
}

// The environment variable wins and is returned as given, without a look at whether the file
// exists; loadBounceRules reports that. The other branch needs a QCoreApplication to find the
// program's directory.
QString bounceRulesFile()
{
    const QString given = qEnvironmentVariable("TARVOLIN_BOUNCE_RULES");
    if (!given.isEmpty())
        return given;
    const AppPaths paths(QCoreApplication::applicationDirPath(), QString(),
                         AppPaths::Writability::ReadOnly);
    return QDir(paths.installedFilesDir()).filePath(kRulesFileName);
}

// An empty isRecipient turns the recipient check off: read then accepts whatever address a marked
// report names.
BounceReader::BounceReader(RunMarks marks, QList<BounceRule> rules, RecipientCheck isRecipient)
    : m_marks(std::move(marks))
    , m_rules(std::move(rules))
    , m_isRecipient(std::move(isRecipient))
{
    initGmime();
}

// Leaves three outcomes to tell apart: findings; no findings but a reason in untrusted; or
// neither, for ordinary mail. A mail that cannot be parsed gets a reason while isReport stays
// false.
ReportReading BounceReader::read(const QByteArray& bytes) const
{
    ReportReading reading;
    GRef<GMimeStream> stream(
        g_mime_stream_mem_new_with_buffer(bytes.constData(), std::size_t(bytes.size())));
    GRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.object));
    GRef<GMimeMessage> message(g_mime_parser_construct_message(parser.object, nullptr));
    if (!message.object) {
        reading.untrusted = QStringLiteral("无法解析的邮件");
        return reading;
    }
    GMimeObject* top = GMIME_OBJECT(message.object);
    // Holds what the findings of this mail have in common; each finding starts as a copy and adds
    // its address, kind, run, status and proof.
    Finding base;
    const char* subject = g_mime_message_get_subject(message.object);
    base.subject = subject ? QString::fromUtf8(subject).simplified() : QString();
    base.date = headerOf(top, "Date");
    const char* id = g_mime_message_get_message_id(message.object);
    base.reportId = id ? QString::fromUtf8(id) : QString();
    // Taken from the first sender alone. It stays empty when that is a group or the header is
    // missing, and then the refusal step is skipped.
    QString from;
    if (InternetAddressList* list = g_mime_message_get_from(message.object);
        list && internet_address_list_length(list) > 0) {
        InternetAddress* address = internet_address_list_get_address(list, 0);
        if (INTERNET_ADDRESS_IS_MAILBOX(address))
            from = QString::fromUtf8(
                internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)));
    }

    Parts parts;
    walk(g_mime_message_get_mime_part(message.object), parts, 0);
    const QString allText = parts.texts.join(u'\n');

    // The run: a Message-ID of ours in the returned message or headers, in
    // the text, or in the reply's references.
    QStringList candidates = parts.returnedIds + messageIdLines(allText);
    // The space keeps the last id of one header apart from the first of the other.
    const QStringList references =
        idsIn(headerOf(top, "In-Reply-To") + u' ' + headerOf(top, "References"));
    // Kept apart from replyRun on purpose of proof: a bounce must show the sent message's own id,
    // while a refusal may rest on the reply headers. Ids that fail the MAC are passed over until
    // one holds.
    std::optional<qint64> bounceRun;
    for (const QString& candidate : std::as_const(candidates)) {
        if ((bounceRun = m_marks.runOfMessageId(candidate)))
            break;
    }
    std::optional<qint64> replyRun;
    for (const QString& candidate : references) {
        if ((replyRun = m_marks.runOfMessageId(candidate)))
            break;
    }

    // A delivery status notification.
    if (!parts.deliveryStatus.isEmpty()) {
        reading.isReport = true;
        // Addresses that were turned down, gathered to explain a report that ends without
        // findings.
        QStringList strangers;
        for (const QByteArray& body : std::as_const(parts.deliveryStatus)) {
            const auto blocks = statusBlocks(body);
            // Block 0 holds the fields about the report as a whole; the recipients begin at block
            // 1.
            for (qsizetype b = 1; b < blocks.size(); ++b) {
                const auto& block = blocks[b];
                const QString recipient = field(block, QStringLiteral("final-recipient"));
                const QString original = field(block, QStringLiteral("original-recipient"));
                const QString action = field(block, QStringLiteral("action"));
                // Cuts a remark after the code: "5.1.1 (unknown user)" becomes "5.1.1".
                const QString status = field(block, QStringLiteral("status")).section(u' ', 0, 0);
                if (recipient.isEmpty() && original.isEmpty())
                    continue;
                if (action.compare(u"failed", Qt::CaseInsensitive) != 0 &&
                    action.compare(u"delayed", Qt::CaseInsensitive) != 0)
                    continue; // delivered, relayed, expanded
                if (!status.startsWith(u'4') && !status.startsWith(u'5'))
                    continue;
                const QString address = addressOfField(recipient.isEmpty() ? original : recipient);
                if (!bounceRun) {
                    strangers.append(address);
                    continue;
                }
                if (m_isRecipient && !m_isRecipient(*bounceRun, address)) {
                    strangers.append(address);
                    continue;
                }
                Finding finding = base;
                finding.address = address;
                finding.kind = kindOfStatus(action, status);
                finding.run = *bounceRun;
                finding.status = status;
                const QString diagnostic = field(block, QStringLiteral("diagnostic-code"));
                // The values go in through one arg() call, so a "%1" inside a server's diagnostic
                // text is not taken for a placeholder.
                finding.proof =
                    QStringLiteral("Final-Recipient: %1; Action: %2; Status: %3%4")
                        .arg(recipient, action, status,
                             diagnostic.isEmpty()
                                 ? QString()
                                 : QStringLiteral("; Diagnostic-Code: %1").arg(diagnostic))
                        .left(500);
                reading.findings.append(finding);
            }
        }
        // A report with one good recipient and one stranger keeps its finding and gives no reason.
        // The missing run is tested first because without it all usable addresses landed in
        // strangers.
        if (reading.findings.isEmpty()) {
            if (!bounceRun)
                reading.untrusted = QStringLiteral(
                    "退信报告不属于任何发送任务 (没有本程序的 Message-ID), 不予采信");
            else if (!strangers.isEmpty())
                reading.untrusted = QStringLiteral("退信报告中的地址不是发送任务 %1 的收件人: %2")
                                        .arg(*bounceRun)
                                        .arg(strangers.join(QStringLiteral(", ")));
            else
                reading.untrusted = QStringLiteral("退信报告没有写明失败的收件人");
        }
        // Returns even without findings, so a status report is not tried again as a refusal or
        // against the provider rules.
        return reading;
    }

    // A refusal: the recipient's token, or 退订 / unsubscribe in a reply to
    // a message of a run.
    if (!from.isEmpty()) {
        const auto refusal = [&](qint64 run, const QString& status) {
            Finding finding = base;
            finding.address = from;
            finding.kind = FindingKind::Refusal;
            finding.run = run;
            finding.status = status;
            finding.proof = QStringLiteral("Subject: %1").arg(base.subject).left(300);
            reading.findings.append(finding);
        };
        // Looks at the start of the first text alone, where the writer's own words are expected,
        // and not at mail quoted far below. Without a text part value(0) is empty.
        const QString firstText = parts.texts.value(0).left(500);
        // No recipient check is needed here: the token's MAC already binds the sender's address to
        // the run.
        if (const std::optional<qint64> run =
                m_marks.runOfToken(base.subject + u' ' + firstText, from)) {
            reading.isReport = true;
            refusal(*run, QStringLiteral("退订码"));
            return reading;
        }
        static const QRegularExpression words(QStringLiteral("退订|取消订阅|unsubscribe"),
                                              QRegularExpression::CaseInsensitiveOption);
        // The words count in the subject alone, since a reply that quotes the advertisement also
        // quotes its footer, which may contain them.
        const bool asks = words.match(base.subject).hasMatch();
        if (asks) {
            reading.isReport = true;
            if (replyRun && (!m_isRecipient || m_isRecipient(*replyRun, from))) {
                refusal(*replyRun, QStringLiteral("回复退订"));
            } else {
                reading.untrusted =
                    replyRun ? QStringLiteral("退订回复的发件人 %1 不是发送任务 %2 的收件人")
                                   .arg(from)
                                   .arg(*replyRun)
                             : QStringLiteral("退订回复 (%1) 不是对发送任务邮件的回复, 不予采信")
                                   .arg(from);
            }
            return reading;
        }
    }

    // A provider's own bounce text.
    for (const BounceRule& rule : m_rules) {
        const QRegularExpressionMatch m = rule.pattern.match(allText);
        if (!m.hasMatch())
            continue;
        reading.isReport = true;
        if (!bounceRun) {
            reading.untrusted =
                QStringLiteral("%1的退信不属于任何发送任务 (没有本程序的 Message-ID), 不予采信")
                    .arg(rule.provider);
            return reading;
        }
        // The recipient: an address the text names that the run sent to.
        QStringList named = addressesIn(allText);
        named.removeIf([&](const QString& address) {
            return address.compare(from, Qt::CaseInsensitive) == 0 ||
                   (m_isRecipient && !m_isRecipient(*bounceRun, address));
        });
        if (named.isEmpty()) {
            reading.untrusted = QStringLiteral("%1的退信没有写明发送任务 %2 的收件人")
                                    .arg(rule.provider)
                                    .arg(*bounceRun);
            return reading;
        }
        // One match can yield several findings; they share the rule's kind and the line where the
        // match began.
        for (const QString& address : std::as_const(named)) {
            Finding finding = base;
            finding.address = address;
            finding.kind = rule.kind;
            finding.run = *bounceRun;
            finding.status = QStringLiteral("%1: %2").arg(rule.provider, rule.meaning);
            finding.proof = lineAround(allText, m.capturedStart());
            reading.findings.append(finding);
        }
        return reading;
    }
    return reading;
}

} // namespace tarvolin

#pragma once

#include "addressbook/recipient.h"
#include "app/result.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <span>
#include <vector>

namespace tarvolin {

class FieldValueTable;

// A subject or a body with fields that take each recipient's values.
//
// The syntax:
// - "{名称}" stands for the value of the field 名称 ("{邮件地址}", "{公司名称}",
//   "{经营范围}" or a further field of the database). Spaces around the
//   name are not part of it: "{ 公司名称 }" is "{公司名称}".
// - "{名称|默认值}" gives the default used where the value is empty, a value
//   of nothing but white space counting as empty. The default is written as
//   it stands up to the closing brace (spaces kept); it may hold "|" but no
//   brace and no line break.
// - "{{" writes one "{" and "}}" writes one "}", everywhere outside a field.
// - A "{" without its "}" on the same line, a "}" that closes nothing, an
//   empty name, a brace or a line break inside a field, and a name that the
//   database does not have are refused with where they stand.
class MailTemplate {
public:
    // Where the rendered text goes, which decides how a value is escaped.
    enum class Context {
        PlainText, // a plain-text body: values as they are
        Html,      // an HTML body: values (and defaults) HTML-escaped (& < > " ')
        Header,    // the subject or a display name: values lose every line
                   // break and control character (smtp::headerText)
    };

    MailTemplate() = default;

    // The template of text, its field names checked against knownFields
    // (exactly, letter case included). The failure names the line and the
    // column (from 1, a character each) of the fault and what it is:
    // "第 3 行第 12 列：未知字段 {联系人}".
    static Result<MailTemplate> parse(QStringView text, const QStringList& knownFields);

    // Whether the text has any field: a text without one renders as it
    // stands, braces written double made single.
    bool usesFields() const { return !m_fields.isEmpty(); }
    // The names of the fields used, each once, in the order of their first use.
    const QStringList& fields() const { return m_fields; }
    // Whether the field (by its position in fields()) is used at least once
    // without a default: an empty value of it leaves a gap in the mail.
    bool needsValue(qsizetype field) const { return m_needsValue[std::size_t(field)]; }

    // Appends the text for one recipient to out: values[i] is the value of
    // fields()[i]. The buffer is grown once for the whole text.
    void renderInto(QString& out, std::span<const QStringView> values, Context context) const;
    QString render(std::span<const QStringView> values, Context context) const;
    // Appends the plain-text render for one recipient in the wire's
    // character set (toAnsi) to out: the literal pieces and the defaults
    // were encoded once by parse(), so that only the values are encoded
    // here. The bytes are those of toAnsi(render(values, PlainText)).
    void renderAnsiInto(QByteArray& out, std::span<const QStringView> values) const;

private:
    struct Piece {
        qsizetype literal = 0; // the literal text before the field, in m_text
        qsizetype literalLength = 0;
        int field = -1; // -1: the last piece, literal text only
        bool hasDefault = false;
        qsizetype fallback = 0; // the default, in m_text
        qsizetype fallbackLength = 0;
        // The same two in m_ansi.
        qsizetype ansiLiteral = 0;
        qsizetype ansiLiteralLength = 0;
        qsizetype ansiFallback = 0;
        qsizetype ansiFallbackLength = 0;
    };
    // Encodes the literal pieces and the defaults into m_ansi.
    void encodePieces();

    QString m_text;    // the literal pieces and the defaults, one after the other
    QByteArray m_ansi; // m_text in the wire's character set, piece by piece
    std::vector<Piece> m_pieces;
    QStringList m_fields;
    std::vector<bool> m_needsValue;
    qsizetype m_literalLength = 0;
};

// The values that templates take for a list of recipients: the three built-in
// fields from each recipient and the further fields from a table read for the
// same list (row for row), when there is one. It refers to both, which must
// outlive it.
class RecipientValues {
public:
    explicit RecipientValues(const QList<Recipient>& recipients,
                             const FieldValueTable* further = nullptr);

    qsizetype size() const { return m_recipients.size(); }
    const Recipient& recipient(qsizetype row) const { return m_recipients.at(row); }

    // Where each field of a template takes its value from, for value(): one
    // entry per field, -1 for a field that the values do not hold (it reads
    // as empty).
    std::vector<int> sourcesOf(const MailTemplate& mailTemplate) const;
    QStringView value(qsizetype row, int source) const;
    // The value of a source for one recipient whose further values stand
    // in row furtherRow of further (-1 or none: they read as empty).
    static QStringView valueOf(const Recipient& recipient, const FieldValueTable* further,
                               qsizetype furtherRow, int source);

    // The values of row for a template, by the sources sourcesOf gave, into
    // values (resized; no allocation once it is large enough).
    void fill(qsizetype row, const std::vector<int>& sources,
              std::vector<QStringView>& values) const;

private:
    const QList<Recipient>& m_recipients;
    const FieldValueTable* m_further;
};

// A row whose mail would have a gap: a field used without a default whose
// value is empty (or white space only).
struct EmptyFieldRow {
    qint64 row = 0; // the recipient's position in the list, from 1
    QString address;
    QStringList fields; // the empty fields, in the order of the templates' use

    friend bool operator==(const EmptyFieldRow&, const EmptyFieldRow&) = default;
};

// The rows of values for which one of the templates (the subject and the
// body, say) would have an empty field without a default, in the order of the
// rows: for the question before a send whether to go on, leave those rows
// out, or stop. One pass over the rows; nothing is made for a row that has no
// gap.
std::vector<EmptyFieldRow> rowsWithEmptyFields(std::span<const MailTemplate* const> templates,
                                               const RecipientValues& values);

// Whether a value counts as empty: nothing, or white space only.
bool isEmptyValue(QStringView value);

} // namespace tarvolin

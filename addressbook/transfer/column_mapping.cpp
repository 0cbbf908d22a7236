/*
 * Decides which column of a table supplies each address field, counting from 0 with a negative
 * number for none. One path guesses from the first row, by known header names or else by position;
 * the other applies a written list of field=column items on top of a mapping it is given. Both set
 * hasHeader when a header's text identified a column.
 */
#include "addressbook/transfer/column_mapping.h"

#include "addressbook/transfer/xlsx_reader.h"

#include <algorithm>

namespace tarvolin::transfer {

namespace {

// Reduces a header to the form the name lists are written in: " E-Mail: " and "e_mail" both become
// "email". The byte-order mark is dropped because it can cling to the first cell of a file.
QString headerKey(QStringView header)
{
    QString key;
    for (const QChar c : header) {
        if (c.isSpace() || c == u'-' || c == u'_' || c == u':' || c == u'：' || c == u'*' ||
            c == QChar(0xFEFF))
            continue;
        key.append(c);
    }
    return key.toCaseFolded();
}

} // namespace

int ColumnMapping::column(AddressField field) const
{
    switch (field) {
    case AddressField::Email:
        return email;
    case AddressField::Company:
        return company;
    case AddressField::Product:
        return product;
    }
    return -1;
}

void ColumnMapping::setColumn(AddressField field, int value)
{
    switch (field) {
    case AddressField::Email:
        email = value;
        break;
    case AddressField::Company:
        company = value;
        break;
    case AddressField::Product:
        product = value;
        break;
    }
}

std::optional<AddressField> fieldOfHeader(QStringView header)
{
    // The key must equal a name in full, so each name here has to be lower case and free of the
    // spaces and marks headerKey drops, or it would never match.
    static const QStringList emailNames{
        QStringLiteral("邮件地址"),     QStringLiteral("email"),      QStringLiteral("邮箱"),
        QStringLiteral("邮箱地址"),     QStringLiteral("电子邮件"),   QStringLiteral("电子邮箱"),
        QStringLiteral("电子邮件地址"), QStringLiteral("邮件"),       QStringLiteral("mail"),
        QStringLiteral("emailaddress"), QStringLiteral("mailaddress")};
    static const QStringList companyNames{QStringLiteral("公司名称"),   QStringLiteral("单位名称"),
                                          QStringLiteral("公司"),       QStringLiteral("单位"),
                                          QStringLiteral("企业名称"),   QStringLiteral("company"),
                                          QStringLiteral("companyname")};
    static const QStringList productNames{
        QStringLiteral("经营范围"),     QStringLiteral("产品"),    QStringLiteral("主营产品"),
        QStringLiteral("主营"),         QStringLiteral("product"), QStringLiteral("products"),
        QStringLiteral("businessscope")};
    // No name of a field is longer than this even with spaces and marks
    // around it: a long cell (a megabyte, in a hostile file) is not folded.
    constexpr qsizetype kLongestHeader = 64;
    if (header.size() > kLongestHeader)
        return std::nullopt;
    const QString key = headerKey(header);
    if (key.isEmpty())
        return std::nullopt;
    if (emailNames.contains(key))
        return AddressField::Email;
    if (companyNames.contains(key))
        return AddressField::Company;
    if (productNames.contains(key))
        return AddressField::Product;
    return std::nullopt;
}

ColumnMapping guessMapping(const QStringList& firstRow)
{
    ColumnMapping mapping;
    for (int i = 0; i < firstRow.size(); ++i) {
        const auto field = fieldOfHeader(firstRow[i]);
        // The first column recognised for a field keeps it. The row "Company", "Email", "邮箱" gives
        // company 0 and email 1, and column 2 is passed over. One known name is enough to make the
        // row a header.
        if (field && mapping.column(*field) < 0) {
            mapping.setColumn(*field, i);
            mapping.hasHeader = true;
        }
    }
    if (mapping.hasHeader)
        return mapping;
    // By position, also where the first row is shorter than the rows below it.
    mapping.email = 0;
    mapping.company = 1;
    mapping.product = 2;
    return mapping;
}

// Items are applied left to right, so a repeated field takes its last column and a field not named
// keeps the one from base. With "email=2,product=-" email becomes 1, product -1 and company is
// unchanged; empty text returns base.
Result<ColumnMapping> parseMapping(QStringView text, const QStringList& firstRow,
                                   ColumnMapping base)
{
    ColumnMapping mapping = base;
    for (QStringView item : text.split(u',', Qt::SkipEmptyParts)) {
        const qsizetype equals = item.indexOf(u'=');
        if (equals < 0)
            return failure(QStringLiteral("列对应“%1”应写成 字段=列。").arg(item));
        const QString fieldName = item.left(equals).trimmed().toString().toLower();
        const QString column = item.mid(equals + 1).trimmed().toString();
        AddressField field;
        if (fieldName == u"email")
            field = AddressField::Email;
        else if (fieldName == u"company")
            field = AddressField::Company;
        else if (fieldName == u"product")
            field = AddressField::Product;
        else
            return failure(
                QStringLiteral("未知的字段“%1”：应为 email、company 或 product。").arg(fieldName));

        // -2 means not found yet, which keeps it apart from the -1 of a field deliberately left
        // without a column.
        int index = -2;
        bool isNumber = false;
        const int number = column.toInt(&isNumber);
        if (column == u"-") {
            index = -1;
        } else if (isNumber) {
            // Numbers win over headers: "2024" means index 2023 even where a header reads 2024.
            if (number < 1)
                return failure(QStringLiteral("列号“%1”应从 1 起。").arg(column));
            index = number - 1;
        } else {
            for (int i = 0; i < firstRow.size(); ++i) {
                // Unlike headerKey, this ignores only case and outer spaces, so "email" does not
                // find a header "E-Mail".
                if (firstRow[i].trimmed().compare(column, Qt::CaseInsensitive) == 0) {
                    index = i;
                    mapping.hasHeader = true;
                    break;
                }
            }
            const bool letters = !column.isEmpty() && column.size() <= 3 &&
                                 std::all_of(column.begin(), column.end(), [](QChar c) {
                                     return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
                                 });
            // Letters are read as a spreadsheet column only when no header matched, so a column
            // headed "QQ" is found by its name.
            if (index == -2 && letters)
                index = XlsxReader::columnOfReference(column);
            if (index < 0)
                return failure(QStringLiteral("找不到列“%1”。").arg(column));
        }
        mapping.setColumn(field, index);
    }
    return mapping;
}

} // namespace tarvolin::transfer

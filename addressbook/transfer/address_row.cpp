/*
 * Reduces addresses to one spelling for comparison and packs rows as UTF-8 into growing buffers.
 * Appending a row records where its text starts and how many bytes each value takes, and the
 * readers cut the values out again from those numbers. Further values go into a second buffer and
 * are found by position alone, so they must be appended in the order of the names.
 */
#include "addressbook/transfer/address_row.h"

#include "addressbook/address_validation.h"

#include <algorithm>

namespace tarvolin::transfer {

QString fieldCaption(AddressField field)
{
    switch (field) {
    case AddressField::Email:
        return QStringLiteral("邮件地址");
    case AddressField::Company:
        return QStringLiteral("公司名称");
    case AddressField::Product:
        return QStringLiteral("经营范围");
    }
    return {};
}

QString foldAddress(QStringView email)
{
    QString folded = email.trimmed().toString();
    // An internationalised domain compares in its ASCII (IDNA) form, which
    // its other spelling has too.
    if (const QString ascii = asciiEmail(folded); ascii != folded)
        folded = ascii;
    // Lowering comes last, so that it also covers what asciiEmail returned.
    for (QChar& c : folded) {
        if (c >= u'A' && c <= u'Z')
            c = QChar(c.unicode() - u'A' + u'a');
    }
    return folded;
}

void foldTrimmedUtf8(std::string_view email, std::string& folded)
{
    // Pure ASCII text skips the round trip through QString, and assign can reuse the capacity
    // folded has from an earlier call.
    const bool ascii =
        std::all_of(email.begin(), email.end(), [](char c) { return (unsigned char)c < 0x80; });
    if (ascii) {
        folded.assign(email);
    } else {
        const QByteArray spelled =
            asciiEmail(QString::fromUtf8(email.data(), qsizetype(email.size()))).toUtf8();
        folded.assign(spelled.constData(), std::size_t(spelled.size()));
    }
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
}

void AddressBatch::append(const AddressRow& row, qint64 sourceRow)
{
    const QByteArray email = row.email.toUtf8();
    const QByteArray company = row.company.toUtf8();
    const QByteArray product = row.product.toUtf8();
    Entry entry{m_text.size(), std::uint32_t(email.size()), std::uint32_t(company.size()),
                std::uint32_t(product.size()), sourceRow};
    m_text.append(email.constData(), std::size_t(email.size()));
    m_text.append(company.constData(), std::size_t(company.size()));
    m_text.append(product.constData(), std::size_t(product.size()));
    m_rows.push_back(entry);
}

void AddressBatch::appendFurther(QStringView value)
{
    const QByteArray utf8 = value.toUtf8();
    m_furtherText.append(utf8.constData(), std::size_t(utf8.size()));
    // Only the end is kept, as a value begins where the one before it ended. With two names, field
    // 0 of row 1 is value 2 and begins at end 1, so an empty cell needs its call too.
    m_furtherEnds.push_back(m_furtherText.size());
}

AddressRow AddressBatch::at(qsizetype index) const
{
    const Entry& entry = m_rows[std::size_t(index)];
    const char* base = m_text.data() + entry.offset;
    AddressRow row;
    row.email = QString::fromUtf8(base, entry.emailLength);
    row.company = QString::fromUtf8(base + entry.emailLength, entry.companyLength);
    row.product =
        QString::fromUtf8(base + entry.emailLength + entry.companyLength, entry.productLength);
    return row;
}

std::array<std::string_view, 3> AddressBatch::fieldsUtf8(qsizetype index) const
{
    const Entry& entry = m_rows[std::size_t(index)];
    const char* base = m_text.data() + entry.offset;
    // The views point into m_text and hold only until the next append.
    return {std::string_view(base, entry.emailLength),
            std::string_view(base + entry.emailLength, entry.companyLength),
            std::string_view(base + entry.emailLength + entry.companyLength, entry.productLength)};
}

std::string_view AddressBatch::emailUtf8(qsizetype index) const
{
    const Entry& entry = m_rows[std::size_t(index)];
    return std::string_view(m_text.data() + entry.offset, entry.emailLength);
}

} // namespace tarvolin::transfer

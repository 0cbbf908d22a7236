#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvolin::transfer {

// The three texts of one row of MailList, in column order.
struct AddressRow {
    QString email;
    QString company;
    QString product;

    friend bool operator==(const AddressRow&, const AddressRow&) = default;
};

enum class AddressField { Email, Company, Product };

// The caption of a field as the address grid shows it ("邮件地址", "公司名称",
// "经营范围"), used in headers of exported files and in reports.
QString fieldCaption(AddressField field);

// The text boxes of the address panel hold at most this many characters.
inline constexpr qsizetype kMaxFieldLength = 50;

// The form in which two addresses are compared, the way the address book's
// database compares them (its NOCASE collation): white space at both ends
// removed and the letters A to Z lowered, so that "A@B.cn " and "a@b.cn" are
// the same address. Other letters are compared as they stand, as the
// database does. An internationalised domain is taken in its ASCII (IDNA)
// form, so that "x@例子.中国" and "x@xn--fsqu00a.xn--fiqs8s" are the same.
QString foldAddress(QStringView email);
// The same for an address in UTF-8 whose ends are trimmed already.
void foldTrimmedUtf8(std::string_view email, std::string& folded);

// Rows kept compactly, as UTF-8 in one buffer, so that a list of millions of
// rows costs little more than its text. Each row also keeps the row number it
// came from in its source file.
class AddressBatch {
public:
    void append(const AddressRow& row, qint64 sourceRow);

    qsizetype size() const { return qsizetype(m_rows.size()); }
    bool isEmpty() const { return m_rows.empty(); }
    AddressRow at(qsizetype index) const;
    qint64 sourceRow(qsizetype index) const { return m_rows[std::size_t(index)].sourceRow; }

    // The address of a row as UTF-8, without making a QString.
    std::string_view emailUtf8(qsizetype index) const;
    // The three values of a row as UTF-8: email, company, product.
    std::array<std::string_view, 3> fieldsUtf8(qsizetype index) const;

    // Further fields that the rows carry beside the three (the columns an
    // import keeps): their names, set before the first row, and for each row
    // one value per name, appended right after the row.
    void setFurtherNames(const QStringList& names) { m_furtherNames = names; }
    const QStringList& furtherNames() const { return m_furtherNames; }
    void appendFurther(QStringView value);
    // A further value of a row as UTF-8 (empty when the cell was).
    std::string_view furtherUtf8(qsizetype index, qsizetype field) const
    {
        const std::size_t at = std::size_t(index * m_furtherNames.size() + field);
        const std::uint64_t begin = at == 0 ? 0 : m_furtherEnds[at - 1];
        return std::string_view(m_furtherText).substr(begin, m_furtherEnds[at] - begin);
    }

private:
    struct Entry {
        std::uint64_t offset;
        std::uint32_t emailLength;
        std::uint32_t companyLength;
        std::uint32_t productLength;
        qint64 sourceRow;
    };
    std::string m_text;
    std::vector<Entry> m_rows;
    QStringList m_furtherNames;
    std::string m_furtherText;
    std::vector<std::uint64_t> m_furtherEnds; // of each value, into m_furtherText
};

} // namespace tarvolin::transfer

#include "addressbook/recipient.h"

#include "addressbook/address_list.h"
#include "app/conversions.h"

#include <QHash>

#include <algorithm>

namespace tarvolin {

namespace {

// A list holds few companies and business scopes many times over: each
// text is decoded and stored once, up to a bound that keeps a list of all
// different ones from paying for the lookups with memory.
class SharedTexts {
public:
    QString text(QByteArrayView bytes)
    {
        if (bytes.isEmpty())
            return QString::fromUtf8(bytes); // no memory of its own
        const QByteArray key = QByteArray::fromRawData(bytes.data(), bytes.size());
        if (const auto it = m_texts.constFind(key); it != m_texts.cend())
            return it.value();
        QString text = QString::fromUtf8(bytes);
        if (m_texts.size() < kMaxTexts)
            m_texts.insert(bytes.toByteArray(), text);
        return text;
    }

private:
    static constexpr qsizetype kMaxTexts = 4096;
    QHash<QByteArray, QString> m_texts;
};

} // namespace

QList<Recipient> recipientsFromRows(QList<Recipient> rows)
{
    // In place: a list of a million rows is not held twice.
    const auto end = std::find_if(rows.begin(), rows.end(),
                                  [](const Recipient& row) { return row.address.isEmpty(); });
    rows.erase(end, rows.end());
    for (Recipient& row : rows)
        row.address = trimSpaces(row.address);
    return rows;
}

Result<> readRecipientRows(const DatabaseLocation& location, const RecipientSelection& selection,
                           const std::function<void(const Recipient&)>& row)
{
    SharedTexts companies;
    SharedTexts scopes;
    Recipient recipient;
    const AddressListResult read =
        readAddressList(location, selectionQuery(selection),
                        [&](const std::array<QByteArrayView, AddressGrid::kColumns>& cells) {
                            recipient.id = cells[0].toLongLong();
                            recipient.address = QString::fromUtf8(cells[1]);
                            recipient.company = companies.text(cells[2]);
                            recipient.scope = scopes.text(cells[3]);
                            row(recipient);
                        });
    return read.result;
}

} // namespace tarvolin

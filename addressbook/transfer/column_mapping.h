#pragma once

#include "addressbook/transfer/address_row.h"
#include "app/result.h"

#include <QStringList>

#include <optional>

namespace tarvolin::transfer {

// Which column of a table (0-based; -1 for none) holds each field of an
// address, and whether the first row is a header row to pass over.
struct ColumnMapping {
    bool hasHeader = false;
    int email = -1;
    int company = -1;
    int product = -1;

    int column(AddressField field) const;
    void setColumn(AddressField field, int column);
    friend bool operator==(const ColumnMapping&, const ColumnMapping&) = default;
};

// The field that a header text names ("邮件地址", "E-mail", "邮箱", "公司名称",
// "单位名称", "公司", "经营范围", "产品" and the like; spaces, '-', '_', ':' and
// letter case do not matter), if any.
std::optional<AddressField> fieldOfHeader(QStringView header);

// The mapping taken from the first row of a table: when one of its texts names
// a field, it is a header row and each field is the first column whose header
// names it; otherwise there is no header and the first three columns are, by
// position, address, company and business scope (a row without the column
// gives an empty value).
ColumnMapping guessMapping(const QStringList& firstRow);

// Reads "email=COL,company=COL,product=COL" (any of the three, in any order)
// over the mapping given. COL is a 1-based column number, a column letter
// ("A", "AB"), a header text of the first row, or "-" for none. A header row is
// assumed when a header text is used.
Result<ColumnMapping> parseMapping(QStringView text, const QStringList& firstRow,
                                   ColumnMapping base);

} // namespace tarvolin::transfer

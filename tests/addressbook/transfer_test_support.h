/*
 * Helpers for tests of table import: they read a whole file into memory, reduce records to their
 * fields and compare address rows. The comparison is a macro because a failing QCOMPARE returns
 * from the function it stands in, which has to be the test itself.
 */
#pragma once

#include "addressbook/transfer/address_row.h"
#include "addressbook/transfer/table_reader.h"
#include "tests/support/file_helpers.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include <vector>

namespace tarvolin::transfer {

// How QCOMPARE shows a row that differs.
inline char* toString(const AddressRow& row)
{
    // QCOMPARE finds this function through the namespace of AddressRow, so it has to stay there.
    // QtTest frees the returned text.
    return QTest::toString(QStringList{row.email, row.company, row.product}.join(u'|'));
}

} // namespace tarvolin::transfer

namespace tarvolin::test {

// Compares two lists of rows row by row, so that a difference names the row.
#define TARVOLIN_COMPARE_ROWS(actual, expected)                                                    \
    do {                                                                                           \
        const auto& actualRows_ = (actual);                                                        \
        const auto& expectedRows_ = (expected);                                                    \
        QCOMPARE(qsizetype(actualRows_.size()), qsizetype(expectedRows_.size()));                  \
        for (qsizetype i_ = 0; i_ < qsizetype(actualRows_.size()); ++i_)                           \
            QCOMPARE(actualRows_[i_], expectedRows_[i_]);                                          \
    } while (false)

// A file of tests/data/import.
inline QString importFixture(const QString& name)
{
    return qEnvironmentVariable("TARVOLIN_SOURCE_DIR") + QStringLiteral("/tests/data/import/") +
           name;
}

// Every record of a table file, or the error of opening or reading it.
struct ReadAll {
    // Records delivered before a read error stay here, beside the error text.
    std::vector<transfer::TableRecord> records;
    transfer::TableInfo info;
    // Empty if the file was opened and read without an error.
    QString error;
};

inline ReadAll readAll(const QString& path, const transfer::TableOptions& options = {})
{
    ReadAll all;
    const Result<std::unique_ptr<transfer::TableReader>> opened =
        transfer::openTable(path, options);
    // With no reader there is nothing to ask, so records and info keep their defaults.
    if (!opened) {
        all.error = opened.error().text;
        return all;
    }
    all.info = (*opened)->info();
    const transfer::ReadResult result = (*opened)->read([&](const transfer::TableRecord& r) {
        // Keeps a copy, as the records are returned after the reader is gone.
        all.records.push_back(r);
        return true;
    });
    if (!result)
        all.error = result.error().text;
    return all;
}

// Drops whatever else a record carries, so that a test can compare with plain lists of strings.
inline QList<QStringList> fieldsOf(const std::vector<transfer::TableRecord>& records)
{
    QList<QStringList> fields;
    for (const auto& record : records)
        fields.append(record.fields);
    return fields;
}

} // namespace tarvolin::test

#pragma once

#include "addressbook/transfer/table_reader.h"

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTest>

#include <vector>

namespace tarvolin::test {

// A file of tests/data/import.
inline QString importFixture(const QString& name) {
    return qEnvironmentVariable("TARVOLIN_SOURCE_DIR") + QStringLiteral("/tests/data/import/") +
           name;
}

inline void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly), qPrintable(file.errorString()));
    QCOMPARE(file.write(bytes), bytes.size());
}

// Every record of a table file, or the error of opening or reading it.
struct ReadAll {
    std::vector<transfer::TableRecord> records;
    transfer::TableInfo info;
    QString error;
};

inline ReadAll readAll(const QString& path, const transfer::TableOptions& options = {}) {
    ReadAll all;
    transfer::OpenResult opened = transfer::openTable(path, options);
    if (!opened.reader) {
        all.error = opened.error;
        return all;
    }
    all.info = opened.reader->info();
    const transfer::ReadResult result = opened.reader->read([&](const transfer::TableRecord& r) {
        all.records.push_back(r);
        return true;
    });
    if (!result.ok())
        all.error = result.error;
    return all;
}

inline QList<QStringList> fieldsOf(const std::vector<transfer::TableRecord>& records) {
    QList<QStringList> fields;
    for (const auto& record : records)
        fields.append(record.fields);
    return fields;
}

} // namespace tarvolin::test

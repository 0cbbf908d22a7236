#pragma once

#include "app/result.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace tarvolin::ini {

// A small INI reader and writer with the behaviour of the classic Windows
// profile functions, working on the bytes of the file:
// - a value is found by section and key, both compared without regard to
//   ASCII letter case;
// - white space around the value and one pair of quotes (single or double)
//   enclosing the whole value are dropped;
// - the reader copies at most size - 1 bytes and a terminating NUL;
// - the writer creates the file, the section and the key as needed, replaces
//   an existing value and keeps every other line of the file byte for byte.

struct ReadResult {
    // Bytes copied, without the terminating NUL; 0 when the file, section or
    // key is missing or the value is empty (the default is copied then).
    int count = 0;
    // Exactly `size` bytes: the value (or default), a NUL, and NULs after it.
    QByteArray buffer;
};

ReadResult getString(QByteArrayView section, QByteArrayView key, QByteArrayView defaultValue,
                     int size, const QString& filePath);

// Writes key = value into section of the file. A failure carries a
// description that names the file. A section, key or value that holds a
// line break (CR or LF) is refused and nothing is written.
Result<> writeString(QByteArrayView section, QByteArrayView key, QByteArrayView value,
                     const QString& filePath);

// One key = value of a section.
struct Entry {
    QByteArray section;
    QByteArray key;
    QByteArray value;
};

// Writes every entry, in order, as writeString would one after another, and
// replaces the file once: on failure the file is left exactly as it was. A
// line break in any entry refuses all of them.
Result<> writeStrings(const std::vector<Entry>& entries, const QString& filePath);

} // namespace tarvolin::ini

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

namespace tarvolin {

// Text in files and on the wire is in the Chinese ANSI code page. GB18030 is
// used for it: it agrees with GBK (code page 936) on every GBK character and
// also codes every other character, so nothing is turned into question marks.
QByteArray toAnsi(QStringView text);
QString fromAnsi(QByteArrayView bytes);

// True for a byte that starts a two-byte (or four-byte) character.
constexpr bool isAnsiLeadByte(unsigned char byte)
{
    return byte >= 0x81 && byte <= 0xFE;
}

} // namespace tarvolin

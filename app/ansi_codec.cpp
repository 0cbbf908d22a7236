#include "app/ansi_codec.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <algorithm>

namespace tarvolin {

namespace {
constexpr const char* kAnsiCodec = "GB18030";
}

QByteArray toAnsi(QStringView text)
{
    // ASCII stands for itself in GB18030: it needs no converter (addresses,
    // commands, most header lines).
    if (std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; }))
        return text.toLatin1();
    // One encoder for each thread: making one opens a converter, which costs
    // more than encoding a line (a header's encoded words encode a character
    // at a time). It keeps no state from one call to the next.
    thread_local QStringEncoder encoder(kAnsiCodec);
    Q_ASSERT(encoder.isValid());
    encoder.resetState();
    return encoder.encode(text);
}

QString fromAnsi(QByteArrayView bytes)
{
    QStringDecoder decoder(kAnsiCodec);
    Q_ASSERT(decoder.isValid());
    return decoder.decode(bytes);
}

} // namespace tarvolin

#include "app/ansi_codec.h"

#include <QStringDecoder>
#include <QStringEncoder>

namespace tarvolin {

namespace {
constexpr const char* kAnsiCodec = "GB18030";
}

QByteArray toAnsi(QStringView text)
{
    QStringEncoder encoder(kAnsiCodec);
    Q_ASSERT(encoder.isValid());
    return encoder.encode(text);
}

QString fromAnsi(QByteArrayView bytes)
{
    QStringDecoder decoder(kAnsiCodec);
    Q_ASSERT(decoder.isValid());
    return decoder.decode(bytes);
}

} // namespace tarvolin

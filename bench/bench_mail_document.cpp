// Times reading and writing a large mail document: the coding alone, the
// file round trip, and the compose panel's Open and Save, plus one key
// typed into the large body. Run under QT_QPA_PLATFORM=offscreen.
//
//   bench_mail_document [MEGABYTES]   (default 10)

#include "app/ansi_codec.h"
#include "mail/mail_document.h"
#include "tests/support/test_context.h"
#include "ui/compose_panel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QPlainTextEdit>
#include <QTest>

#include <cstdio>
#include <functional>

using namespace tarvolin;

namespace {

// About `bytes` bytes of GBK text: Chinese and ASCII in lines of 80 bytes.
QString makeBody(qsizetype bytes)
{
    const QString line = QStringLiteral(
        "尊敬的客户您好本店春季新品上市欢迎选购 Visit https://shop.example.cn now\r\n");
    // Measured in the encoded form because a Chinese character takes two bytes in GBK but one
    // QChar in the string.
    const qsizetype lineBytes = toAnsi(line).size();
    QString body;
    // Whole lines that fit, times the line's length in characters, plus one line to spare, so the
    // appends do not reallocate.
    body.reserve(bytes / lineBytes * line.size() + line.size());
    // Adds a line only while all of it fits, so the body never exceeds the size asked for; a size
    // below one line gives an empty body.
    for (qsizetype n = 0; n + lineBytes <= bytes; n += lineBytes)
        body += line;
    return body;
}

double timeMs(const std::function<void()>& work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed()) / 1e6;
}

void report(const char* what, double ms)
{
    std::printf("%-44s %9.1f ms\n", what, ms);
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    Q_INIT_RESOURCE(tarvolin);
    const int megabytes = argc > 1 ? std::atoi(argv[1]) : 10;
    const MailDocument document{QStringLiteral("春季新品 Spring"),
                                makeBody(qsizetype(megabytes) * 1024 * 1024)};
    std::printf("body: %lld characters, %d MB of GBK text\n",
                static_cast<long long>(document.body.size()), megabytes);

    // The steps feed each other: these bytes are what the decoding reads, and the file written
    // below is the one the panel opens.
    QByteArray bytes;
    report("encode (text to file bytes)", timeMs([&] { bytes = encodeMailDocument(document); }));
    MailDocument decoded;
    report("decode (file bytes to text)", timeMs([&] { decoded = decodeMailDocument(bytes); }));
    // The text has to survive the round trip unchanged, line ends included; otherwise the program
    // ends with 1.
    if (!(decoded == document))
        return 1;

    test::TestContext t;
    const QString path = t.path(QStringLiteral("large.tvl"));
    QString error;
    report("write file (QSaveFile)",
           timeMs([&] { writeMailDocumentFile(path, document, &error); }));
    QByteArray read;
    report("read file", timeMs([&] { readMailDocumentFile(path, &read, &error); }));

    QWidget window;
    // Declared after its parent window, so it is destroyed first and the window does not delete an
    // object on the stack.
    ui::ComposePanel panel(*t.context, &window);
    window.show();
    report("compose panel: OpenEmail", timeMs([&] { panel.OpenEmail(path); }));
    // Checks that the panel holds the whole body before the save and the key press are timed on
    // it.
    if (panel.messageText() != document.body)
        return 1;
    report("compose panel: SaveMailFile", timeMs([&] { panel.SaveMailFile(path); }));
    panel.txtMessage->setFocus();
    // keyClick delivers the key to the widget before it returns, so the time covers the editor's
    // handling of it.
    report("compose panel: one key typed into the body",
           timeMs([&] { QTest::keyClick(panel.txtMessage, Qt::Key_A); }));
    return 0;
}

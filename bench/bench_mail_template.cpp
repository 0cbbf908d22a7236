// Times the mail templates: a body of about 1 KB with two fields (the
// company and a further field) rendered for each of 100,000 recipients as
// plain text, as HTML and a subject as a header, each into one buffer reused
// from recipient to recipient, beside copying the same text without fields
// (the floor); then the check for rows with an empty field over 1,000,000
// recipients, one in seven without the further field. Best of the runs.
//
//   bench_mail_template [RECIPIENTS [CHECKED_ROWS [RUNS]]]
//       (default 100000 1000000 5)

#include "addressbook/address_fields.h"
#include "mail/mail_template.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>

using namespace tarvolin;

namespace {

double bestMs(int runs, const std::function<void()>& work)
{
    double best = std::numeric_limits<double>::max();
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, double(timer.nsecsElapsed()) / 1e6);
    }
    return best;
}

QString bodyText()
{
    QString body = QStringLiteral("{联系人|您}好：\n\n感谢{公司名称|贵公司}一直以来的支持。\n");
    const QString line = QStringLiteral(
        "本店春季新品上市, 欢迎选购 & 咨询 <详见附件>. Visit https://shop.example.cn now\n");
    while (body.size() < 420) // about 1 KB in UTF-8
        body += line;
    return body;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qsizetype recipients = args.size() > 1 ? args[1].toLongLong() : 100000;
    const qsizetype checked = args.size() > 2 ? args[2].toLongLong() : 1000000;
    const int runs = args.size() > 3 ? args[3].toInt() : 5;

    const QStringList known = builtInFieldNames() + QStringList{QStringLiteral("联系人")};
    const QString text = bodyText();
    QElapsedTimer parseTimer;
    parseTimer.start();
    const Result<MailTemplate> body = MailTemplate::parse(text, known);
    const double parseUs = double(parseTimer.nsecsElapsed()) / 1e3;
    const Result<MailTemplate> subject =
        MailTemplate::parse(QStringLiteral("致{公司名称|贵公司}：春季新品目录"), known);
    if (!body || !subject) {
        std::fprintf(stderr, "parse failed\n");
        return 1;
    }

    const qsizetype rows = std::max(recipients, checked);
    QList<Recipient> list;
    list.reserve(rows);
    FieldValueTable further({QStringLiteral("联系人")}, rows);
    for (qsizetype i = 0; i < rows; ++i) {
        list.append({i + 1, QStringLiteral("user%1@example.cn").arg(i),
                     i % 1000 == 0 ? QString() : QStringLiteral("深圳市某某电子有限公司%1").arg(i),
                     QString()});
        if (i % 7 != 0)
            further.setValue(i, 0, QStringLiteral("王经理%1").arg(i % 100));
    }
    const RecipientValues values(list, &further);
    const std::vector<int> bodySources = values.sourcesOf(*body);
    const std::vector<int> subjectSources = values.sourcesOf(*subject);

    qsizetype bytes = 0;
    const auto renderAll = [&](const MailTemplate& mailTemplate, const std::vector<int>& sources,
                               MailTemplate::Context context) {
        QString out;
        std::vector<QStringView> row;
        bytes = 0;
        for (qsizetype i = 0; i < recipients; ++i) {
            out.resize(0); // keeps the buffer
            values.fill(i, sources, row);
            mailTemplate.renderInto(out, row, context);
            bytes += out.size();
        }
    };
    const double floorMs = bestMs(runs, [&] {
        QString out;
        for (qsizetype i = 0; i < recipients; ++i) {
            out.resize(0); // keeps the buffer
            out += QStringView(text);
        }
    });
    const double plainMs =
        bestMs(runs, [&] { renderAll(*body, bodySources, MailTemplate::Context::PlainText); });
    const double htmlMs =
        bestMs(runs, [&] { renderAll(*body, bodySources, MailTemplate::Context::Html); });
    const double headerMs =
        bestMs(runs, [&] { renderAll(*subject, subjectSources, MailTemplate::Context::Header); });

    const QList<Recipient> checkedList = list.mid(0, checked);
    const RecipientValues checkedValues(checkedList, &further);
    // The body again, its contact without a default: every seventh row has
    // none, every thousandth no company.
    const Result<MailTemplate> strict = MailTemplate::parse(
        QString(text).replace(QStringLiteral("{联系人|您}"), QStringLiteral("{联系人}")), known);
    if (!strict)
        return 1;
    const std::array<const MailTemplate*, 2> templates{&*subject, &*strict};
    std::size_t gaps = 0;
    const double checkMs =
        bestMs(runs, [&] { gaps = rowsWithEmptyFields(templates, checkedValues).size(); });

    std::printf("parse of a %lld-character body: %.1f us\n", qlonglong(text.size()), parseUs);
    std::printf("%lld recipients, body of %lld characters:\n", qlonglong(recipients),
                qlonglong(text.size()));
    std::printf("  copy without fields (floor) %8.1f ms\n", floorMs);
    std::printf("  plain text                  %8.1f ms  (%.0f ns a recipient)\n", plainMs,
                plainMs * 1e6 / double(recipients));
    std::printf("  HTML                        %8.1f ms  (%.0f ns a recipient)\n", htmlMs,
                htmlMs * 1e6 / double(recipients));
    std::printf("  subject (header)            %8.1f ms\n", headerMs);
    std::printf("empty-field check of %lld rows: %.1f ms, %zu rows with a gap\n",
                qlonglong(checked), checkMs, gaps);
    return 0;
}

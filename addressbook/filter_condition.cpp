/*
 * Turns what a user typed to pick out rows into checked numbers and SQL text. Range limits and a
 * row position are parsed and reported on separately, while the email, company and product texts
 * become one condition with "?" parameters. Typed text travels only in the value list, never in
 * the SQL.
 */
#include "addressbook/filter_condition.h"

#include "addressbook/postgres_database.h"
#include "app/conversions.h"

#include <limits>

namespace tarvolin {

double rangeBoxNumber(const QString& text)
{
    return leadingNumber(text);
}

// The order of the tests decides the answer when both fail: start 5, end 3, total 2 gives
// StartAfterEnd.
RangeCheck checkRange(const QString& startText, const QString& endText, qint64 total)
{
    const double start = rangeBoxNumber(startText);
    const double end = rangeBoxNumber(endText);
    if (end < start)
        return RangeCheck::StartAfterEnd;
    if (double(total) < end)
        return RangeCheck::EndAfterTotal;
    return RangeCheck::Accepted;
}

Result<std::int32_t> positionFromText(const QString& text)
{
    if (text.isEmpty())
        return failure(QStringLiteral("类型不匹配：邮件定位为空，请输入一个整数。"));
    std::int64_t value = 0;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return failure(QStringLiteral("类型不匹配：邮件定位“%1”不是整数。").arg(text));
        value = value * 10 + (c.unicode() - u'0');
        // Tested after each digit, so the 64-bit value cannot overflow however long the text is;
        // 2147483647 passes, 2147483648 fails.
        if (value > std::numeric_limits<std::int32_t>::max())
            return failure(QStringLiteral("溢出：邮件定位“%1”太大。").arg(text));
    }
    return std::int32_t(value);
}

// Maps * and ? to LIKE wildcards and escapes characters LIKE treats specially: a*b_c becomes
// %a%b\_c%.
QString containsPattern(const QString& typed)
{
    QString pattern;
    pattern.reserve(typed.size() * 2 + 2);
    pattern += u'%';
    for (const QChar c : typed) {
        switch (c.unicode()) {
        case u'*':
            pattern += u'%';
            break;
        case u'?':
            pattern += u'_';
            break;
        case u'%':
        case u'_':
        case u'\\':
            pattern += u'\\';
            pattern += c;
            break;
        default:
            pattern += c;
            break;
        }
    }
    pattern += u'%';
    return pattern;
}

FilterCondition buildContentCondition(const ContentFilter& filter, Database::Engine engine)
{
    FilterCondition result;
    const bool server = engine == Database::Engine::Postgres;
    const auto addTest = [&](const QString& column, const QString& text) {
        if (text.isEmpty())
            return;
        // Joins only from the second non-empty field on; with all fields empty, condition and
        // values both stay empty.
        if (!result.condition.isEmpty())
            result.condition += QStringLiteral(" AND ");
        const QString operation = filter.fuzzy ? QStringLiteral(" LIKE ") : QStringLiteral(" = ");
        result.condition +=
            server ? QStringLiteral("%1(%2)%3%1(?)").arg(pgschema::kFold, column, operation)
                   : column + operation + u'?';
        // Makes LIKE read the backslashes from containsPattern as escapes.
        if (filter.fuzzy)
            result.condition += QStringLiteral(" ESCAPE '\\'");
        // Appended in step with the "?" marks, since binding goes by position.
        result.values.append(filter.fuzzy ? containsPattern(text) : text);
    };
    addTest(QStringLiteral("email"), filter.email);
    addTest(QStringLiteral("company"), filter.company);
    addTest(QStringLiteral("product"), filter.product);
    return result;
}

} // namespace tarvolin

/*
 * Gives the help and about panels their text: helpText sets a sparse table of numbered lines into
 * a fixed list of 23 and joins it, and aboutText puts the application version into a literal.
 */
#include "ui/about_help.h"

#include <QCoreApplication>
#include <QStringList>

namespace tarvolin::ui {

QString helpText()
{
    struct Line {
        int number;
        int indent;
        const char16_t* text;
    };
    // Numbers start at 1 and must not pass 23, the size of the list below; a number left out, such
    // as 6, stays a blank line.
    static constexpr Line lines[] = {
        {5, 7, u"=========================== Tarvolin 使用说明 ========================"},
        {7, 7, u"一、怎样使用"},
        {9, 11, u"1) 邮址配置：添加您所要发送的邮件地址。"},
        {11, 11, u"2) 服务器配置：配置发送邮件的服务器及您的邮件/公司名称。"},
        {13, 11, u"3) 编辑邮件：新建/打开/保存您的邮件群。"},
        {15, 11, u"4) 发送邮件：先连接到服务器，然后按发送按钮发送邮件群。"},
        {17, 11, u"5) 复制数据库：复制新的数据库，该数据库中可以保存其它类型的邮件地址。"},
        {19, 7, u"二、注意事项"},
        {21, 12, u"必须先配置 邮件发送服务器、您的邮件、您的公司名称、邮件内容、邮件标题 后"},
        {22, 12, u""},
        {23, 12, u"发送邮件中的连接按钮才有效，否则无效。"},
    };
    QStringList text(23);
    for (const Line& line : lines)
        text[line.number - 1] = QString(line.indent, QChar(u' ')) + QString::fromUtf16(line.text);
    // join puts CR LF between the lines, so the last one needs its own.
    return text.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QString aboutText()
{
    return QStringLiteral(
               "\r\n"
               "   Tarvolin 群发邮件 %1\r\n"
               "\r\n"
               "   Tarvolin 是一个桌面群发邮件程序：它把收件人（邮件地址、公司名称、\r\n"
               "   经营范围）保存在数据库文件中，编辑一封邮件并保存为 .tvl 文档，\r\n"
               "   然后通过您指定的 SMTP 服务器把这封邮件发送到当前列表中的每一个地址，\r\n"
               "   并实时显示与服务器的通信记录。\r\n"
               "\r\n"
               "   许可证：MIT 许可证。本程序按“原样”提供，不附带任何担保。\r\n")
        .arg(QCoreApplication::applicationVersion());
}

} // namespace tarvolin::ui

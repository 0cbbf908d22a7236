/*
 * Prepares HTML for a mail, derives plain text from it and decodes the bytes of HTML files.
 * prepareHtml() parses with libxml2, walks the tree once to drop scripts and charset declarations
 * and to point local pictures at content ids from PictureFiles, then serializes the rest; the
 * first picture that fails turns the whole result into an error. htmlToText() parses the same way
 * but hands the tree to TextWriter, which holds back line breaks and spaces until more text comes.
 * Files are decoded to a QString before they are parsed, so the parser gets UTF-8 whatever the
 * file was in.
 */
#include "mail/html_text.h"

#include "addressbook/transfer/text_encoding.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QRegularExpression>
#include <QUrl>
#include <QUuid>

#include <libxml/HTMLparser.h>
#include <libxml/HTMLtree.h>
#include <memory>
#include <set>

namespace tarvolin {

namespace {

struct DocumentFree {
    void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using Document = std::unique_ptr<xmlDoc, DocumentFree>;

// libxml2 reads the text as UTF-8 whatever a <meta> in it declares: the
// text is decoded already.
Document parseHtml(const QString& html)
{
    const QByteArray utf8 = html.toUtf8();
    // Blank input gives null, which each caller answers in its own way: an empty result, an empty
    // text or the input unchanged.
    if (utf8.trimmed().isEmpty())
        return nullptr;
    return Document(htmlReadMemory(utf8.constData(), int(utf8.size()), nullptr, "UTF-8",
                                   HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                                       HTML_PARSE_NONET | HTML_PARSE_NODEFDTD));
}

QString serialize(xmlDoc* document)
{
    xmlOutputBufferPtr output = xmlAllocOutputBuffer(nullptr);
    htmlDocContentDumpFormatOutput(output, document, "UTF-8", 0);
    xmlOutputBufferFlush(output);
    const QString html =
        QString::fromUtf8(reinterpret_cast<const char*>(xmlOutputBufferGetContent(output)),
                          qsizetype(xmlOutputBufferGetSize(output)));
    xmlOutputBufferClose(output);
    return html;
}

QString qs(const xmlChar* text)
{
    return text ? QString::fromUtf8(reinterpret_cast<const char*>(text)) : QString();
}

const xmlChar* xs(const char* text)
{
    return reinterpret_cast<const xmlChar*>(text);
}

QString nameOf(const xmlNode* node)
{
    return qs(node->name).toLower();
}

// A missing attribute and an empty one both read as empty; where that matters, xmlHasProp() is
// asked. xmlGetProp() returns a copy, hence the xmlFree().
QString attribute(xmlNode* node, const char* name)
{
    xmlChar* value = xmlGetProp(node, xs(name));
    const QString result = qs(value);
    xmlFree(value);
    return result;
}

QString attributeValue(xmlAttr* attribute)
{
    xmlChar* value = xmlNodeGetContent(reinterpret_cast<xmlNode*>(attribute));
    const QString result = qs(value);
    xmlFree(value);
    return result;
}

// A URL that runs a script when followed. Browsers ignore white space and
// control characters in the scheme, so they are left out before comparing.
bool isScriptUrl(const QString& value)
{
    QString scheme;
    for (QChar c : value) {
        if (c == u':')
            break;
        if (c.unicode() > 0x20)
            scheme += c.toLower();
    }
    // The loop reads " Java\tScript:" as "javascript". The colon is asked for again because
    // without one the loop takes the whole value, and the bare word "javascript" is no URL.
    return value.contains(u':') && (scheme == u"javascript" || scheme == u"vbscript");
}

bool isCharsetDeclaration(xmlNode* node)
{
    if (nameOf(node) != u"meta")
        return false;
    return xmlHasProp(node, xs("charset")) != nullptr ||
           attribute(node, "http-equiv").trimmed().compare(u"content-type", Qt::CaseInsensitive) ==
               0;
}

void removeNode(xmlNode* node)
{
    // xmlFreeNode() frees the children too but does not take the node out of its parent, which
    // would be left pointing at freed memory.
    xmlUnlinkNode(node);
    xmlFreeNode(node);
}

// Removes what the visitor refuses, depth first.
template <class Visit>
void walkElements(xmlNode* node, const Visit& visit)
{
    for (xmlNode* child = node->children; child;) {
        // The next sibling is fetched first because removeNode() frees the child. An element is
        // visited before its children, and those of a removed one are not visited at all.
        xmlNode* next = child->next;
        if (child->type == XML_ELEMENT_NODE) {
            if (visit(child))
                walkElements(child, visit);
            else
                removeNode(child);
        }
        child = next;
    }
}

// Gives each local picture of one mail a content id, remembered by path, so a logo used three
// times is attached once. One object must serve one list of pictures: the ids it remembers stand
// for entries of that list.
class PictureFiles {
public:
    explicit PictureFiles(QString baseDirectory)
        : m_base(std::move(baseDirectory))
    {
    }

    // The local file that src names, or empty when it names none.
    QString localPath(const QString& src) const
    {
        const QString text = src.trimmed();
        const QUrl url(text);
        // Three forms name a file: a file URL, a path without a scheme ("my%20logo.png?v=2" gives
        // "my logo.png") and a drive letter, which QUrl takes for a scheme. With another scheme,
        // such as cid or data, the path stays empty and the src is left alone.
        const QString scheme = url.scheme().toLower();
        QString path;
        if (scheme == u"file")
            path = url.toLocalFile();
        else if (scheme.isEmpty())
            path = url.isValid() ? url.path(QUrl::FullyDecoded) : text;
        else if (scheme.size() == 1) // a drive letter: "C:/pictures/logo.png"
            path = text;
        if (path.isEmpty())
            return {};
        // Cleaning makes "img/../logo.png" and "logo.png" the same path and so the same picture in
        // m_ids.
        return QDir::cleanPath(
            QDir(m_base.isEmpty() ? QDir::currentPath() : m_base).absoluteFilePath(path));
    }

    // The content id of the picture, added when it is new.
    Result<QString> contentId(const QString& path, QList<MimeFile>& pictures)
    {
        if (const auto known = m_ids.constFind(path); known != m_ids.constEnd())
            return *known;
        const Result<QByteArray> read = mime::readFile(path);
        if (!read)
            return failure(QStringLiteral("图片“%1”无法读取：%2").arg(path, read.error().text));
        // Only pictures go along, by their content: an HTML file from
        // elsewhere could name any file of the user's (a key, a database) as
        // the source of a picture.
        static const QMimeDatabase database;
        const QString type = database.mimeTypeForData(*read).name();
        if (!type.startsWith(QStringLiteral("image/")))
            return failure(
                QStringLiteral("“%1”不是图片文件（%2），不能放进邮件。").arg(path, type));
        // The number is the picture's place in the list, from 1; the random half keeps ids of
        // different calls apart.
        const QString id = QStringLiteral("part%1.%2@tarvolin.localhost")
                               .arg(pictures.size() + 1)
                               .arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
        pictures << MimeFile{path, {}, QFileInfo(path).fileName(), {}, id};
        m_ids.insert(path, id);
        return id;
    }

private:
    QString m_base;
    QHash<QString, QString> m_ids;
};

// A paragraph that its style sets without space above and below, as Qt's
// rich-text editor writes every line: one line of the text, not a
// paragraph of its own.
bool withoutMargins(xmlNode* node)
{
    // Matches "margin-top:0px;" and "margin-top: 0" but not "margin-top:0.5em", as only px, a
    // semicolon or the end may follow the zero. The shorthand "margin:0" is not recognized.
    static const QRegularExpression top(
        QStringLiteral(R"((^|;)\s*margin-top\s*:\s*0(px)?\s*(;|$))"));
    static const QRegularExpression bottom(
        QStringLiteral(R"((^|;)\s*margin-bottom\s*:\s*0(px)?\s*(;|$))"));
    const QString style = attribute(node, "style");
    return style.contains(top) && style.contains(bottom);
}

// Writes the text of an HTML tree as plain text.
class TextWriter {
public:
    QString text()
    {
        // Trailing blanks go first so that a line of spaces counts as empty: "a\n \n\nb" becomes
        // "a\n\n\nb" and then "a\n\nb", with at most one empty line in a row.
        QStringList lines = m_out.split(u'\n');
        for (QString& line : lines) {
            while (line.endsWith(u' ') || line.endsWith(u'\t'))
                line.chop(1);
        }
        QString result = lines.join(u'\n');
        static const QRegularExpression blankLines(QStringLiteral("\n{3,}"));
        result.replace(blankLines, QStringLiteral("\n\n"));
        while (result.startsWith(u'\n'))
            result.remove(0, 1);
        while (result.endsWith(u'\n'))
            result.chop(1);
        return result;
    }

    void node(xmlNode* node)
    {
        for (xmlNode* child = node->children; child; child = child->next) {
            if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
                text(qs(child->content));
            else if (child->type == XML_ELEMENT_NODE)
                element(child);
        }
    }

private:
    struct List {
        bool ordered = false;
        int number = 0;
    };

    void breakLines(int count)
    {
        // The larger request wins instead of the sum: the end of one paragraph and the start of
        // the next ask for 2 each and give one empty line. A space still owed would stand at a
        // line's end and is dropped.
        m_breaks = std::max(m_breaks, count);
        m_space = false;
    }

    void write(const QString& text)
    {
        // Breaks and spaces are owed until text comes, so none gather at the start or the end.
        // Empty text must leave them owed, and owed breaks outrank an owed space.
        if (text.isEmpty())
            return;
        if (m_out.isEmpty()) {
            m_breaks = 0;
        } else if (m_breaks > 0) {
            m_out += QString(m_breaks, u'\n');
        } else if (m_space && !m_out.endsWith(u' ') && !m_out.endsWith(u'\n')) {
            m_out += u' ';
        }
        m_breaks = 0;
        m_space = false;
        m_out += text;
    }

    void text(const QString& content)
    {
        if (m_pre > 0) {
            // Breaks add up here, as each newline counts: in "a\n\nb" one is owed after a, two
            // after the empty line, and b follows an empty line.
            const QStringList lines =
                QString(content).replace(QStringLiteral("\r\n"), QStringLiteral("\n")).split(u'\n');
            for (qsizetype i = 0; i < lines.size(); ++i) {
                if (i > 0)
                    m_breaks += 1;
                write(lines[i]);
            }
            return;
        }
        // A run of white space counts as one space, also across elements: "Hello ", "big", "
        // world" give "Hello big world", while "un", "do" give "undo".
        const QStringList words = content.simplified().split(u' ', Qt::SkipEmptyParts);
        if (words.isEmpty()) {
            if (!content.isEmpty())
                m_space = true;
            return;
        }
        if (content.front().isSpace())
            m_space = true;
        write(words.join(u' '));
        if (content.back().isSpace())
            m_space = true;
    }

    void element(xmlNode* node)
    {
        static const std::set<QString> skipped{QStringLiteral("head"), QStringLiteral("script"),
                                               QStringLiteral("style"), QStringLiteral("title"),
                                               QStringLiteral("template")};
        static const std::set<QString> paragraphs{
            QStringLiteral("p"),     QStringLiteral("h1"),  QStringLiteral("h2"),
            QStringLiteral("h3"),    QStringLiteral("h4"),  QStringLiteral("h5"),
            QStringLiteral("h6"),    QStringLiteral("pre"), QStringLiteral("blockquote"),
            QStringLiteral("table"), QStringLiteral("dl"),  QStringLiteral("figure")};
        static const std::set<QString> blocks{
            QStringLiteral("div"),      QStringLiteral("tr"),         QStringLiteral("section"),
            QStringLiteral("article"),  QStringLiteral("header"),     QStringLiteral("footer"),
            QStringLiteral("nav"),      QStringLiteral("aside"),      QStringLiteral("address"),
            QStringLiteral("dt"),       QStringLiteral("dd"),         QStringLiteral("form"),
            QStringLiteral("fieldset"), QStringLiteral("figcaption"), QStringLiteral("main"),
            QStringLiteral("caption"),  QStringLiteral("center"),     QStringLiteral("body")};
        const QString name = nameOf(node);
        if (skipped.contains(name))
            return;
        if (name == u"br") {
            // Each br adds a break, so two make an empty line. The end of a block after a br does
            // not add to it but takes the larger number.
            if (!m_out.isEmpty())
                ++m_breaks;
            m_space = false;
            return;
        }
        if (name == u"hr") {
            breakLines(1);
            write(QStringLiteral("----------"));
            breakLines(1);
            return;
        }
        if (name == u"img") {
            write(attribute(node, "alt").simplified());
            return;
        }
        if (name == u"ul" || name == u"ol") {
            // An outermost list is set off by an empty line, a nested one by a line break. The end
            // below asks after pop_back(), so both ends see the same depth.
            breakLines(m_lists.empty() ? 2 : 1);
            m_lists.push_back({name == u"ol", 0});
            this->node(node);
            m_lists.pop_back();
            breakLines(m_lists.empty() ? 2 : 1);
            return;
        }
        if (name == u"li") {
            breakLines(1);
            // Two spaces for each outer list: depth 1 gives none, depth 2 gives two. An item
            // outside a list gets "- " without indent.
            QString marker = QString((m_lists.empty() ? 0 : int(m_lists.size()) - 1) * 2, u' ');
            if (!m_lists.empty() && m_lists.back().ordered)
                marker += QString::number(++m_lists.back().number) + QStringLiteral(". ");
            else
                marker += QStringLiteral("- ");
            write(marker);
            this->node(node);
            breakLines(1);
            return;
        }
        if (name == u"td" || name == u"th") {
            m_space = true;
            this->node(node);
            m_space = true;
            return;
        }
        if (name == u"a") {
            const qsizetype start = m_out.size();
            this->node(node);
            const QString linkText = m_out.mid(start).trimmed();
            const QString href = attribute(node, "href").trimmed();
            if (href.isEmpty() || href.startsWith(u'#'))
                return;
            QString shown = href;
            if (href.startsWith(QStringLiteral("mailto:"), Qt::CaseInsensitive))
                shown = href.mid(7);
            // The target is shown only when the text does not already say it: "Shop" to
            // "shop.html" gives "Shop (shop.html)". It is appended without write() so that it
            // joins the text and an owed space stays for the words after it.
            if (linkText.isEmpty())
                write(shown);
            else if (linkText != shown && linkText != href)
                m_out += QStringLiteral(" (") + shown + u')';
            return;
        }
        const bool paragraph = paragraphs.contains(name) && !withoutMargins(node);
        const bool block = paragraphs.contains(name) || blocks.contains(name);
        if (block)
            breakLines(paragraph ? 2 : 1);
        if (name == u"pre")
            ++m_pre;
        this->node(node);
        if (name == u"pre")
            --m_pre;
        if (block)
            breakLines(paragraph ? 2 : 1);
    }

    QString m_out;
    int m_breaks = 0;
    bool m_space = false;
    int m_pre = 0;
    std::vector<List> m_lists;
};

} // namespace

Result<PreparedHtml> prepareHtml(const QString& html, const QString& baseDirectory)
{
    PreparedHtml prepared;
    const Document document = parseHtml(html);
    if (!document)
        return prepared;
    PictureFiles files(baseDirectory);
    // The visitor can only say keep or remove, so the first error is kept here and the rest of the
    // walk changes nothing.
    std::optional<Error> error;
    // xmlDoc begins with the same fields as xmlNode, children among them, so the document can
    // serve as the root.
    walkElements(reinterpret_cast<xmlNode*>(document.get()), [&](xmlNode* node) {
        if (error)
            return true;
        const QString name = nameOf(node);
        if (name == u"script") {
            ++prepared.removedScripts;
            return false;
        }
        if (isCharsetDeclaration(node))
            return false;
        for (xmlAttr* attr = node->properties; attr;) {
            // Fetched first: xmlRemoveProp() frees the attribute.
            xmlAttr* next = attr->next;
            const QString attrName = qs(attr->name).toLower();
            // The URL check applies to all attributes, not just href: a title beginning with
            // "javascript:" goes too.
            if (attrName.startsWith(u"on") || isScriptUrl(attributeValue(attr))) {
                ++prepared.removedScripts;
                xmlRemoveProp(attr);
            }
            attr = next;
        }
        if (name == u"img" && xmlHasProp(node, xs("src"))) {
            const QString src = attribute(node, "src").trimmed();
            const QUrl url(src);
            const QString scheme = url.scheme().toLower();
            // "//host/path" takes the scheme of the page: remote as well.
            const bool remote = scheme == u"http" || scheme == u"https" ||
                                (scheme.isEmpty() && src.startsWith(QStringLiteral("//")));
            // Must be asked before localPath(), which would take "//host/path" for the local file
            // "/path". The src stays in the HTML and is only reported.
            if (remote) {
                if (!prepared.remotePictures.contains(src))
                    prepared.remotePictures << src;
            } else if (const QString path = files.localPath(src); !path.isEmpty()) {
                Result<QString> id = files.contentId(path, prepared.pictures);
                if (!id) {
                    error = id.error();
                    return true;
                }
                // The temporary bytes live until the end of the statement, and xmlSetProp() copies
                // them.
                xmlSetProp(node, xs("src"), xs(QStringLiteral("cid:%1").arg(*id).toUtf8()));
            }
        }
        return true;
    });
    if (error)
        return std::unexpected(*error);
    prepared.html = serialize(document.get());
    if (prepared.removedScripts > 0) {
        prepared.warnings << QStringLiteral("已删除 %1 处脚本：邮件程序不运行脚本，"
                                            "含有脚本的邮件常被当作垃圾邮件。")
                                 .arg(prepared.removedScripts);
    }
    for (const QString& url : prepared.remotePictures) {
        prepared.warnings << QStringLiteral("远程图片“%1”没有随邮件发送：许多邮件程序默认不显示"
                                            "远程图片。")
                                 .arg(url);
    }
    return prepared;
}

QString htmlToText(const QString& html)
{
    const Document document = parseHtml(html);
    if (!document)
        return {};
    TextWriter writer;
    writer.node(reinterpret_cast<xmlNode*>(document.get()));
    return writer.text();
}

QString withoutCharsetDeclaration(const QString& html)
{
    if (!html.contains(QStringLiteral("charset"), Qt::CaseInsensitive))
        return html;
    const Document document = parseHtml(html);
    if (!document)
        return html;
    bool found = false;
    walkElements(reinterpret_cast<xmlNode*>(document.get()), [&](xmlNode* node) {
        if (!isCharsetDeclaration(node))
            return true;
        found = true;
        return false;
    });
    // Without a removal the caller's text goes back untouched, since serializing could rewrite its
    // markup.
    return found ? serialize(document.get()) : html;
}

namespace html {

QString declaredCharset(QByteArrayView head)
{
    static const QRegularExpression meta(
        QStringLiteral(R"(<meta\b[^>]*?charset\s*=\s*["']?\s*([A-Za-z0-9._:\-]+))"),
        QRegularExpression::CaseInsensitiveOption);
    // Latin-1 maps each byte to one character, so bytes of unknown encoding can be searched for
    // the ASCII tag. Both charset="gbk" and content="text/html; charset=gbk" give gbk.
    const QRegularExpressionMatch match = meta.match(QString::fromLatin1(head));
    return match.hasMatch() ? match.captured(1) : QString();
}

QString decodeHtml(QByteArrayView bytes)
{
    using namespace transfer;
    // A byte-order mark outranks a declared charset and is left out of the text. Input shorter
    // than four bytes is passed as it is, as first() must not exceed the size.
    if (const std::optional<ByteOrderMark> mark =
            byteOrderMark(bytes.first(std::min<qsizetype>(bytes.size(), 4)))) {
        QStringDecoder decoder = makeDecoder(mark->encoding);
        return decoder.decode(bytes.sliced(mark->length));
    }
    const QString declared = declaredCharset(bytes.first(std::min<qsizetype>(bytes.size(), 4096)));
    if (!declared.isEmpty()) {
        const std::optional<TextEncoding> known = encodingFromName(declared);
        QStringDecoder decoder =
            known ? makeDecoder(*known) : QStringDecoder(declared.toLatin1().constData());
        if (decoder.isValid()) {
            // A declared charset counts only if the whole text decodes without error; a file that
            // claims UTF-8 but holds invalid bytes goes on to the detection below.
            QString text = decoder.decode(bytes);
            if (!decoder.hasError())
                return text;
        }
    }
    QByteArray copy = bytes.toByteArray();
    QBuffer buffer(&copy);
    buffer.open(QIODevice::ReadOnly);
    const DetectedEncoding detected = detectEncoding(buffer);
    QStringDecoder decoder = makeDecoder(detected.encoding);
    return decoder.decode(bytes.sliced(detected.bomLength));
}

} // namespace html

Result<QString> readHtmlFile(const QString& path)
{
    const Result<QByteArray> bytes = mime::readFile(path);
    if (!bytes)
        return failure(QStringLiteral("无法读取 HTML 文件“%1”：%2").arg(path, bytes.error().text));
    return html::decodeHtml(*bytes);
}

Result<PreparedHtml> openHtmlFile(const QString& path)
{
    const Result<QString> html = readHtmlFile(path);
    if (!html)
        return std::unexpected(html.error());
    // Relative picture names count from the HTML file's own folder.
    return prepareHtml(*html, QFileInfo(path).absolutePath());
}

} // namespace tarvolin

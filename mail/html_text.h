#pragma once

#include "app/result.h"
#include "mail/mime_message.h"

#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>

namespace tarvolin {

// The HTML body of a rich mail as it is sent, read by libxml2's HTML parser.
struct PreparedHtml {
    QString html;               // without scripts; local pictures as "cid:" references
    QList<MimeFile> pictures;   // the local pictures, as inline parts
    QStringList remotePictures; // the http and https pictures, left as they are
    int removedScripts = 0;     // <script> elements, on... attributes, javascript: URLs
    QStringList warnings;       // what the user is told before sending
};

// Makes HTML fit to go as a mail: removes <script> elements, event
// attributes (onclick, onload, ...) and javascript:/vbscript: URLs, and the
// charset declarations of <meta> (the message names the charset it uses);
// turns every local picture (a file path, relative to baseDirectory, or a
// file: URL) into an inline part referenced by "cid:"; leaves http and https
// pictures as they are, with a warning. A local picture that cannot be read
// is an error that names the file.
Result<PreparedHtml> prepareHtml(const QString& html, const QString& baseDirectory);

// The plain-text part for HTML: paragraphs apart by an empty line, line
// breaks, list items as "- " (numbered lists "1. "), links as "text (url)",
// pictures by their alt text; scripts, styles and the head left out.
QString htmlToText(const QString& html);

// The HTML without <meta> charset declarations: the part's Content-Type
// names the charset, and a declaration that says another would be believed
// by some readers. HTML without any is returned as it is.
QString withoutCharsetDeclaration(const QString& html);

// Reads an HTML file as the address import reads text: by its byte-order
// mark (UTF-8, UTF-16); else by the charset its <meta> declares; else UTF-8
// when the bytes are valid UTF-8; else GB18030 (which reads GBK).
Result<QString> readHtmlFile(const QString& path);

// An HTML file opened from elsewhere: read as readHtmlFile does and made
// fit to go as prepareHtml does, its pictures found beside it.
Result<PreparedHtml> openHtmlFile(const QString& path);

namespace html {

// The charset that a <meta> in the head of the file declares, or empty.
QString declaredCharset(QByteArrayView head);

// Decodes the bytes of an HTML file (see readHtmlFile).
QString decodeHtml(QByteArrayView bytes);

} // namespace html

} // namespace tarvolin

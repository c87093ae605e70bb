/*
 * Turns HTML received from outside into one small link that a label can show. reduceAdvLink walks
 * the opening tags until one has an acceptable address, decodes address and text to plain
 * characters, then escapes both again while building a new tag. styleAdvLink adds the look to that
 * tag, and advLinkForLabel chains the two, so an empty reduction stays empty.
 */
#include "app/AdvLink.h"

#include <QRegularExpression>
#include <QUrl>

namespace {

const QString kAdvColor = QStringLiteral("#FF8B00");

// The character references a link's text or address may hold.
QString decodeEntities(const QString& text)
{
    // The digit limits keep the number within 32 bits: at most 9999999 in decimal or FFFFFF in
    // hex.
    static const QRegularExpression entity(QStringLiteral("&(#[0-9]{1,7}|#[xX][0-9A-Fa-f]{1,6}|[A-Za-z]{2,6});"));
    QString out;
    qsizetype last = 0;
    auto it = entity.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        out += QStringView(text).mid(last, m.capturedStart() - last);
        const QString name = m.captured(1);
        // A reference that no branch below knows stays as written, so "&copy;" comes out
        // unchanged.
        QString replacement = m.captured(0);
        if (name.startsWith(QLatin1Char('#'))) {
            bool ok = false;
            const uint code = (name.size() > 1 && (name.at(1) == QLatin1Char('x') || name.at(1) == QLatin1Char('X')))
                ? name.mid(2).toUInt(&ok, 16)
                : name.mid(1).toUInt(&ok, 10);
            // Zero, surrogates and values above the last code point are not characters: "&#65;"
            // becomes "A", but "&#xD800;" is kept as text.
            if (ok && code > 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF)) {
                const char32_t c = char32_t(code);
                replacement = QString::fromUcs4(&c, 1);
            }
        } else if (name == QLatin1String("amp")) {
            replacement = QStringLiteral("&");
        } else if (name == QLatin1String("lt")) {
            replacement = QStringLiteral("<");
        } else if (name == QLatin1String("gt")) {
            replacement = QStringLiteral(">");
        } else if (name == QLatin1String("quot")) {
            replacement = QStringLiteral("\"");
        } else if (name == QLatin1String("apos")) {
            replacement = QStringLiteral("'");
        } else if (name == QLatin1String("nbsp")) {
            replacement = QString(QChar(0xA0));
        }
        // Replacements are not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
        out += replacement;
        last = m.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

bool isWebAddress(const QString& address)
{
    const QUrl url(address, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

} // namespace

QString reduceAdvLink(const QString& html)
{
    static const QRegularExpression openTag(
        QStringLiteral("<a(\\s[^>]*)?>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression closeTag(QStringLiteral("</a\\s*>"), QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression hrefAttr(
        QStringLiteral("(?:^|\\s)href\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s\"'>]+))"),
        QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression anyTag(QStringLiteral("<[^>]*>?"));
    static const QRegularExpression controls(QStringLiteral("[\\x00-\\x1F\\x7F]"));

    auto it = openTag.globalMatch(html);
    while (it.hasNext()) {
        const QRegularExpressionMatch tag = it.next();
        const QRegularExpressionMatch href = hrefAttr.match(tag.captured(1));
        if (!href.hasMatch())
            continue;
        // Only the group of the quoting style in use holds text, so joining the three yields the
        // value. Decoding comes before the checks, so that a control character written as "&#10;"
        // inside the address is found too.
        const QString address = decodeEntities(href.captured(1) + href.captured(2) + href.captured(3)).trimmed();
        if (address.contains(controls) || !isWebAddress(address))
            continue;
        const qsizetype textStart = tag.capturedEnd();
        const QRegularExpressionMatch close = closeTag.match(html, textStart);
        // Without a closing tag the length is -1, which takes the rest of the input.
        QString text = html.mid(textStart, close.hasMatch() ? close.capturedStart() - textStart : -1);
        // Tags go before decoding: a real tag is dropped, while "&lt;b&gt;" survives as the
        // visible text "<b>".
        text.remove(anyTag);
        text = decodeEntities(text);
        text.remove(controls);
        return QStringLiteral("<a href=\"%1\">%2</a>").arg(address.toHtmlEscaped(), text.toHtmlEscaped());
    }
    return QString();
}

QString styleAdvLink(const QString& link)
{
    static const QRegularExpression start(QStringLiteral("^<a"), QRegularExpression::CaseInsensitiveOption);
    QString out = link;
    out.replace(start, QStringLiteral("<a style=\"color:%1;text-decoration:none;\"").arg(kAdvColor));
    return out;
}

// Reducing drops a style attribute added earlier, so a link that is already styled does not get a
// second one.
QString advLinkForLabel(const QString& html) { return styleAdvLink(reduceAdvLink(html)); }

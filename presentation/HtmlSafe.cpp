#include "presentation/HtmlSafe.h"

#include "foundation/FileUtils.h"

namespace {

bool isAsciiAlpha(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'));
}

bool isSchemeChar(QChar c)
{
    return isAsciiAlpha(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('+')
        || c == QLatin1Char('-') || c == QLatin1Char('.');
}

bool isSlash(QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); }

} // namespace

QString htmlAttrEscape(const QString& value) { return htmlEscape(value, HtmlQuote); }

bool htmlLinkAllowed(const QString& link)
{
    // Read the address the way a browser does: controls and blanks at both ends
    // do not count, and tabs and line breaks anywhere are dropped
    // ("java\nscript:" is "javascript:").
    QString s;
    s.reserve(link.size());
    for (QChar c : link) {
        if (c != QLatin1Char('\t') && c != QLatin1Char('\n') && c != QLatin1Char('\r'))
            s += c;
    }
    qsizetype b = 0, e = s.size();
    while (b < e && s.at(b).unicode() <= 0x20)
        ++b;
    while (e > b && s.at(e - 1).unicode() <= 0x20)
        --e;
    s = s.mid(b, e - b);

    if (s.isEmpty() || s.startsWith(QLatin1Char('#')))
        return true;
    qsizetype i = 0;
    if (isAsciiAlpha(s.at(0))) {
        while (i < s.size() && isSchemeChar(s.at(i)))
            ++i;
        if (i < s.size() && s.at(i) == QLatin1Char(':')) {
            const QString scheme = s.left(i).toLower();
            return scheme == QLatin1String("http") || scheme == QLatin1String("https")
                || scheme == QLatin1String("file") || scheme == QLatin1String("atta");
        }
    }
    // No scheme: a path, unless it names another host.
    return !(s.size() >= 2 && isSlash(s.at(0)) && isSlash(s.at(1)));
}

QString htmlHrefValue(const QString& link)
{
    return htmlLinkAllowed(link) ? htmlAttrEscape(link) : QStringLiteral("#");
}

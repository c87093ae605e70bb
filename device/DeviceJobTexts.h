#pragma once

#include <QString>

// An HTML anchor to a help page of ours whose address is a setting; an unset address leaves the content as plain
// text, so that no link points nowhere.
inline QString g_helpLink(const QString& url, const QString& content)
{
    if (url.isEmpty())
        return content;
    return QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), content);
}

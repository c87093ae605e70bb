#pragma once

#include <QString>

// The one place where text that may come from a message becomes an attribute
// value of the pages we write (the bubble page and the HTML export).

// Escapes &, ", < and > for a double-quoted attribute value.
QString htmlAttrEscape(const QString& value);

// True for an address a page may link to: http, https, file and our atta
// scheme (letter case ignored), a path without a scheme, an empty link and a
// fragment. A scheme-relative "//host/..." is not a path and is refused.
bool htmlLinkAllowed(const QString& link);

// The value of an href: the link escaped, or "#" when it is not allowed.
QString htmlHrefValue(const QString& link);

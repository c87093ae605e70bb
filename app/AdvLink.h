#pragma once

#include <QString>

// The advert link comes from the maker's web service and is shown as rich
// text; only what the feature needs of it is kept.

// One link: the first <a> element whose href is an http or https address,
// rewritten as <a href="ADDRESS">TEXT</a> with the address and the link's
// plain text escaped; other attributes, markup and text are dropped. An empty
// text when there is no such link.
QString reduceAdvLink(const QString& html);

// The colour and the missing underline of the status-bar link, put into the
// tag right after its opening "<a" (letter case ignored); other text is
// returned unchanged.
QString styleAdvLink(const QString& link);

// What the status bar shows for a stored or received advert: the reduced link,
// styled. A link written by this program comes out unchanged.
QString advLinkForLabel(const QString& html);

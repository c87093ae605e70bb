/*
 * Checks how arbitrary HTML is cut down to at most one http or https link, and how that link is
 * styled for a label. The table feeds one comparison per row, with an empty result meaning that no
 * usable link was found. The other tests call the styling step alone and then the whole chain on
 * its own output.
 */
#include "app/AdvLink.h"

#include <QtTest>

class tst_AdvLink : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test pairs this with reduce() by the _data suffix, so the two must be renamed together.
    void reduce_data();
    void reduce();
    void styleIgnoresCase();
    void ownLinkRoundTrips();
};

void tst_AdvLink::reduce_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("reduced");
    QTest::newRow("plain link") << "<a href=\"http://x.example/p\">Buy</a>"
                                << "<a href=\"http://x.example/p\">Buy</a>";
    // The address is written back in double quotes with its bare & escaped, and the tag name in
    // lower case.
    QTest::newRow("https, single quotes, capital A") << "<A HREF='https://x.example/p?a=1&b=2'>Buy</A>"
                                                     << "<a href=\"https://x.example/p?a=1&amp;b=2\">Buy</a>";
    QTest::newRow("unquoted address") << "<a href=http://x.example/>Go</a>"
                                      << "<a href=\"http://x.example/\">Go</a>";
    QTest::newRow("script address") << "<a href=\"javascript:alert(1)\">x</a>"
                                    << "";
    // &#106; is the letter j, so the scheme shows only once entities are decoded.
    QTest::newRow("entity-hidden script address") << "<a href=\"&#106;avascript:alert(1)\">x</a>"
                                                  << "";
    QTest::newRow("file address") << "<a href=\"file:///etc/passwd\">x</a>"
                                  << "";
    QTest::newRow("no address") << "<a name=\"top\">x</a>"
                                << "";
    QTest::newRow("no link at all") << "Hello <b>there</b>"
                                    << "";
    QTest::newRow("empty") << ""
                           << "";
    // A refused link is skipped without ending the search; links after the first usable one are
    // dropped.
    QTest::newRow("first usable link wins")
        << "<a href=\"javascript:x\">bad</a><a href=\"http://ok.example/\">good</a><a "
           "href=\"http://2.example/\">two</a>"
        << "<a href=\"http://ok.example/\">good</a>";
    QTest::newRow("handlers, style, inner markup dropped")
        << "<a style=\"color:red\" onmouseover=\"x()\" href=\"http://x.example/\"><img src=\"http://t/p.gif\">Get "
           "<i>it</i></a><script>x</script>"
        << "<a href=\"http://x.example/\">Get it</a>";
    QTest::newRow("text escaped") << "<a href=\"http://x.example/\">a &lt;b&gt; &amp; \"c\"</a>"
                                  << "<a href=\"http://x.example/\">a &lt;b&gt; &amp; &quot;c&quot;</a>";
    // The double quote would end the rewritten href early, so the whole link is refused.
    QTest::newRow("quote in address cannot leave the attribute") << "<a href='http://x.example/\"onclick=\"x()'>t</a>"
                                                                 << "";
    QTest::newRow("no closing tag") << "<a href=\"http://x.example/\">open"
                                    << "<a href=\"http://x.example/\">open</a>";
}

void tst_AdvLink::reduce()
{
    QFETCH(QString, html);
    QFETCH(QString, reduced);
    QCOMPARE(reduceAdvLink(html), reduced);
}

void tst_AdvLink::styleIgnoresCase()
{
    QCOMPARE(styleAdvLink(QStringLiteral("<A href=\"http://x/\">t</A>")),
        QStringLiteral("<a style=\"color:#FF8B00;text-decoration:none;\" href=\"http://x/\">t</A>"));
    // An unfinished tag gets no style and comes back unchanged.
    QCOMPARE(styleAdvLink(QStringLiteral("x<a")), QStringLiteral("x<a"));
    QCOMPARE(styleAdvLink(QString()), QString());
}

void tst_AdvLink::ownLinkRoundTrips()
{
    const QString once
        = advLinkForLabel(QStringLiteral("<a href=\"http://x.example/?q=1&amp;r=2\">Tom &amp; Jerry's</a>"));
    QCOMPARE(once,
        QStringLiteral("<a style=\"color:#FF8B00;text-decoration:none;\" href=\"http://x.example/?q=1&amp;r=2\">Tom "
                       "&amp; Jerry's</a>"));
    // A second pass must neither add another style attribute nor turn &amp; into &amp;amp;.
    QCOMPARE(advLinkForLabel(once), once);
}

// Runs under QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(tst_AdvLink)
#include "tst_AdvLink.moc"

/*
 * Checks how a message body and a byte string of emoji records become display text, with and
 * without HTML escaping. Each data row builds its records with a helper that writes the wire
 * layout, and one test function feeds them to the renderer through either the plain handler or a
 * tagging handler that makes null arguments visible. The expected texts pin down the offset
 * arithmetic as well as what remains when a record is malformed. The plain handlers are also
 * called directly.
 */
#include "chat/KikEmojiRender.h"

#include <QtTest>

namespace {

// One instruction record; the first byte of every 2-byte field is junk that
// must be ignored. altLen < 0 means "as many as alt holds".
QByteArray rec(int start, int end, const QByteArray& name, const QByteArray& alt = QByteArray(), int altLen = -1000,
    int nameLen = -1000)
{
    QByteArray r;
    auto field = [&r](int v) {
        r.append(char(0x5A));
        r.append(char(v));
    };
    field(0x77);
    field(start);
    field(end);
    // Only the default -1000 means "take the real size"; it lies outside a byte's range, so it
    // cannot clash with a length under test. Other values go out as given, cut to one byte: -3 is
    // written as 0xFD while the name's bytes still follow.
    field(nameLen == -1000 ? int(name.size()) : nameLen);
    r.append(name);
    field(altLen == -1000 ? int(alt.size()) : altLen);
    r.append(alt);
    return r;
}

QString tagHandler(const char* name, const char* alt)
{
    const QLatin1String none("null");
    // Null is spelled out so that a row can tell a missing alternative from an empty one. Both
    // values go into a single arg() call, so a "%2" inside a name would not be replaced in turn.
    return QStringLiteral("<i>%1|%2</i>").arg(name ? QLatin1String(name) : none, alt ? QLatin1String(alt) : none);
}

} // namespace

class tst_KikEmojiRender : public QObject
{
    Q_OBJECT

private slots:
    void render_data();
    void render();
    void plainHandler();
};

void tst_KikEmojiRender::render_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<QByteArray>("ins");
    QTest::addColumn<bool>("html");
    QTest::addColumn<bool>("tags");
    QTest::addColumn<QString>("expected");

    const QString abXcdYef = QStringLiteral("abXcdYef");
    // Offsets count the body as if each one-character placeholder were spelled out as its name, so
    // each record shifts later ones by name length - 1. Here "smile" ends at 7, which is body
    // index 7 - 4 = 3; "heart" starts at 9 - 4 = 5, giving "cd" between them, and ends at 14 - 8 =
    // 6, leaving "ef".
    const QByteArray example = rec(2, 7, "smile") + rec(9, 14, "heart");
    QTest::newRow("two emoji") << abXcdYef << example << false << false << QStringLiteral("ab[smile]cd[heart]ef");
    QTest::newRow("empty instructions") << QStringLiteral("a<b\nc") << QByteArray() << false << false
                                        << QStringLiteral("a<b\nc");
    QTest::newRow("empty instructions, html")
        << QStringLiteral("a<b\nc") << QByteArray() << true << false << QStringLiteral("a&lt;b<br/>c");
    QTest::newRow("all empty") << QString() << QByteArray() << true << false << QString();
    // The stopping record also ends the reading: the valid third record is not rendered, and the
    // body from index 3 on is appended as the tail.
    QTest::newRow("start equal to end stops") << abXcdYef << rec(2, 7, "smile") + rec(9, 9, "heart") + rec(12, 20, "x")
                                              << false << false << QStringLiteral("ab[smile]cdYef");
    QTest::newRow("start after end stops at once") << abXcdYef << rec(5, 2, "smile") << false << false << abXcdYef;
    // After "smile" the position is 3, while the second start maps to 3 - 4 = -1, so there is no
    // text to copy. The end maps to 8 - 4 = 4, which skips the "c".
    QTest::newRow("overlapping record adds no body") << QStringLiteral("abXcd") << rec(2, 7, "smile") + rec(3, 8, "x")
                                                     << false << false << QStringLiteral("ab[smile][x]d");
    QTest::newRow("alternative") << QStringLiteral("Xz") << rec(0, 3, "abc", "42") << false << false
                                 << QStringLiteral("[EMOJI:42]z");
    QTest::newRow("alternative length 0")
        << QStringLiteral("Xz") << rec(0, 3, "abc", "", 0) << false << false << QStringLiteral("[abc]z");
    // A negative alternative length reads no bytes: the next record follows.
    QTest::newRow("alternative length negative")
        << QStringLiteral("XzY") << rec(0, 3, "abc", "", -16) + rec(4, 7, "def") << false << true
        << QStringLiteral("<i>abc|null</i>z<i>def|null</i>");
    // An empty name shifts by -1: the character after the emoji is dropped too.
    QTest::newRow("name length 0") << QStringLiteral("Xzw") << rec(0, 1, "") << false << true
                                   << QStringLiteral("<i>|null</i>w");
    // A full record here is 8 bytes of fields, 5 of name and 2 of alternative length; 11 bytes
    // leave only "smi".
    QTest::newRow("record cut inside its name")
        << abXcdYef << rec(2, 7, "smile").left(11) << false << false << abXcdYef;
    QTest::newRow("second record cut inside its name") << abXcdYef << rec(2, 7, "smile") + rec(9, 14, "heart").left(10)
                                                       << false << false << QStringLiteral("ab[smile]cdYef");
    // 18 bytes hold the whole name but 3 of the alternative's 5 bytes. The record is dropped
    // entirely, not rendered by its name.
    QTest::newRow("alternative cut short")
        << abXcdYef << rec(2, 7, "smile", "12345").left(18) << false << false << abXcdYef;
    QTest::newRow("odd trailing byte") << abXcdYef << rec(2, 7, "smile") + QByteArray(1, '\x01') << false << false
                                       << QStringLiteral("ab[smile]cdYef");
    QTest::newRow("negative name length stops")
        << abXcdYef << rec(2, 7, "smile", "", 0, -3) << false << false << abXcdYef;
    // 0x90 is -112: the body before it is never written.
    QTest::newRow("0x90 reads as -112") << QStringLiteral("0123456789") << rec(0x90, 5, "ab") << false << false
                                        << QStringLiteral("[ab]456789");
    // The position can go negative: the tail is then the whole body.
    QTest::newRow("negative position") << QStringLiteral("xyz") << rec(-5, -1, "abcdefghij") << false << false
                                       << QStringLiteral("[abcdefghij]xyz");
    QTest::newRow("position past the end")
        << QStringLiteral("ab") << rec(0, 100, "e") << false << false << QStringLiteral("[e]");
    // The handler's result goes in unescaped, so a handler may return markup.
    QTest::newRow("html escapes the body only") << QStringLiteral("1&2X<3\n") << rec(3, 4, "e") << true << true
                                                << QStringLiteral("1&amp;2<i>e|null</i>&lt;3<br/>");
    QTest::newRow("plain escapes nothing")
        << QStringLiteral("1&2X<3\n") << rec(3, 4, "e") << false << true << QStringLiteral("1&2<i>e|null</i><3\n");
    QTest::newRow("html around two emoji") << QStringLiteral("a&X<>Yb") << rec(2, 3, "s") + rec(5, 6, "h") << true
                                           << false << QStringLiteral("a&amp;[s]&lt;&gt;[h]b");
    // The handler sees the name up to the NUL, but the shift uses the stored length 4: the end is
    // 4 - 3 = 1, which leaves "z".
    QTest::newRow("name cut at NUL, Latin-1 bytes") << QStringLiteral("Xz") << rec(0, 4, QByteArray("\xE9\0cd", 4))
                                                    << false << false << QString::fromUtf8("[\xC3\xA9]z");
}

void tst_KikEmojiRender::render()
{
    QFETCH(QString, body);
    QFETCH(QByteArray, ins);
    QFETCH(bool, html);
    QFETCH(bool, tags);
    // An exact copy, so that the sanitizer sees a read past its end.
    const QByteArray exact(ins.constData(), ins.size());
    // QTEST compares with the current row's "expected" column, so the string must match the column
    // name in render_data().
    QTEST(kikEmojiRender(body, exact, tags ? tagHandler : kikEmojiPlainHandler, html), "expected");
}

void tst_KikEmojiRender::plainHandler()
{
    // The alternative wins over the name, and the name over the bare mark.
    QCOMPARE(kikEmojiPlainHandler("smile", "7"), QStringLiteral("[EMOJI:7]"));
    QCOMPARE(kikEmojiPlainHandler("smile", nullptr), QStringLiteral("[smile]"));
    QCOMPARE(kikEmojiPlainHandler(nullptr, nullptr), QStringLiteral("[EMOJI]"));
    QCOMPARE(kikEmojiPlainHandler(nullptr, "\xE9"), QString::fromUtf8("[EMOJI:\xC3\xA9]"));
    // With a null first argument, the code passed as the second does not show up in the result.
    QCOMPARE(kik_common_emoji_plain_replace_handler(nullptr, QStringLiteral("1F600")), QStringLiteral("[EMOJI]"));
    QCOMPARE(Kik_emoji_plain_replace_handler(nullptr, QStringLiteral("E001")), QStringLiteral("[EMOJI]"));
}

// The class with Q_OBJECT is defined in a .cpp file, so the generated .moc must be included after
// it.
QTEST_GUILESS_MAIN(tst_KikEmojiRender)
#include "tst_KikEmojiRender.moc"

/*
 * Checks the replacement of emoji in UTF-16 text and the general regular expression replacement
 * next to it. emoji_replace works in two passes, single units first and pairs that start with D83C
 * or D83D second, and asks a handler for each replacement with the code as upper-case hex.
 * emojiReplaceFixed has to give the same result in one pass for a constant replacement, and
 * mayHoldEmoji tells whether a text can be left alone. rx_replace is also driven with patterns
 * that match nothing, match emptily or are invalid. Handlers get their state through an untyped
 * context pointer.
 */
#include "foundation/EmojiReplace.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

struct Calls
{
    QStringList codes;
};

// context may be null, as in everyListedSymbol; otherwise it must point to a Calls, which keeps
// the codes in the order of the calls.
QString bracketHandler(void* context, QString code)
{
    if (context)
        static_cast<Calls*>(context)->codes.append(code);
    return QLatin1Char('[') + code + QLatin1Char(']');
}

// Returns text that holds a pair for the second pass to find.
QString pairHandler(void*, QString code)
{
    if (code == QLatin1String("E001"))
        return QString(QChar(0xD83D)) + QChar(0xDE00);
    return QLatin1Char('<') + code + QLatin1Char('>');
}

QString u(std::initializer_list<char16_t> units)
{
    QString s;
    for (char16_t c : units)
        s.append(QChar(c));
    return s;
}

QString starCallback(void* context, const QRegularExpressionMatch& m)
{
    // Needs an int behind context and a pattern with a group; the star marks where each match
    // began.
    ++*static_cast<int*>(context);
    return QLatin1Char('*') + m.captured(1);
}

} // namespace

class tst_EmojiReplace : public QObject
{
    Q_OBJECT

private slots:
    void replacesEmoji_data();
    void replacesEmoji();
    void everyListedSymbol();
    void firstPassOutputIsSearchedAgain();
    void fixedReplacementAsHandler_data();
    void fixedReplacementAsHandler();
    void mayHoldEmojiSeesEveryPlace();
    void rxReplace_data();
    void rxReplace();
};

void tst_EmojiReplace::replacesEmoji_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<QStringList>("codes");

    QTest::newRow("no emoji") << QStringLiteral("plain text") << QStringLiteral("plain text") << QStringList();
    QTest::newRow("empty") << QString() << QString() << QStringList();
    QTest::newRow("private use") << QStringLiteral("a\uE001b") << QStringLiteral("a[E001]b")
                                 << QStringList { QStringLiteral("E001") };
    QTest::newRow("private use ends") << u({ 0xE000, 0xE537, 0xE538, 0xDFFF })
                                      << QStringLiteral("[E000][E537]") + u({ 0xE538, 0xDFFF })
                                      << QStringList { QStringLiteral("E000"), QStringLiteral("E537") };
    QTest::newRow("symbol 2714") << QStringLiteral("\u2714") << QStringLiteral("[2714]")
                                 << QStringList { QStringLiteral("2714") };
    QTest::newRow("2713 not listed") << QStringLiteral("\u2713") << QStringLiteral("\u2713") << QStringList();
    QTest::newRow("selector stays") << QStringLiteral("\u203C\uFE0F") << QStringLiteral("[203C]\uFE0F")
                                    << QStringList { QStringLiteral("203C") };
    QTest::newRow("grinning face") << u({ 'x', 0xD83D, 0xDE00, 'y' }) << QStringLiteral("x[1F600]y")
                                   << QStringList { QStringLiteral("1F600") };
    QTest::newRow("party popper") << u({ 0xD83C, 0xDF89 }) << QStringLiteral("[1F389]")
                                  << QStringList { QStringLiteral("1F389") };
    // The unit after D83D is taken as its partner whatever it is. The expected codes agree with
    // subtracting DC00 in 16 bits and joining with OR: D83D gives F400, the letter a is 61, 61 -
    // DC00 wraps to 2461, and F400 | 2461 is F461, so the code is 1F461.
    QTest::newRow("D83D then a letter") << u({ 0xD83D, 'a' }) << QStringLiteral("[1F461]")
                                        << QStringList { QStringLiteral("1F461") };
    // Here D83C gives F000, the newline (A) wraps to 240A, and the OR is F40A.
    QTest::newRow("D83C then a newline") << u({ 0xD83C, '\n' }) << QStringLiteral("[1F40A]")
                                         << QStringList { QStringLiteral("1F40A") };
    // The first D83D takes the second as its partner, FC3D after the wrap, so DE00 is left over
    // alone.
    QTest::newRow("D83D twice") << u({ 0xD83D, 0xD83D, 0xDE00 }) << QStringLiteral("[1FC3D]") + QChar(0xDE00)
                                << QStringList { QStringLiteral("1FC3D") };
    QTest::newRow("lone D83D at the end") << u({ 'a', 0xD83D }) << u({ 'a', 0xD83D }) << QStringList();
    QTest::newRow("other plane-1 pair") << u({ 0xD83E, 0xDD14 }) << u({ 0xD83E, 0xDD14 }) << QStringList();
    QTest::newRow("mixed") << u({ 0xE04A, ' ', 0x2122, 0x3030, 0xD83D, 0xDC4D })
                           << QStringLiteral("[E04A] \u2122[3030][1F44D]")
                           << QStringList { QStringLiteral("E04A"), QStringLiteral("3030"), QStringLiteral("1F44D") };
}

void tst_EmojiReplace::replacesEmoji()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QFETCH(QStringList, codes);
    Calls calls;
    QCOMPARE(emoji_replace(text, bracketHandler, &calls), expected);
    QCOMPARE(calls.codes, codes);
}

void tst_EmojiReplace::everyListedSymbol()
{
    const QList<char16_t> listed = { 0x203C, 0x2049, 0x2139, 0x2194, 0x2195, 0x21A9, 0x21AA, 0x231A, 0x231B, 0x23EB,
        0x23EC, 0x23F0, 0x23F3, 0x24C2, 0x25AA, 0x25AB, 0x25FB, 0x25FC, 0x25FD, 0x25FE, 0x2611, 0x267B, 0x2693, 0x26AA,
        0x26AB, 0x26C5, 0x26D4, 0x2705, 0x2709, 0x270F, 0x2712, 0x2714, 0x2744, 0x2747, 0x274E, 0x2795, 0x2796, 0x2797,
        0x27B0, 0x2934, 0x2935, 0x2B1B, 0x2B1C, 0x3030 };
    QCOMPARE(listed.size(), 44);
    for (char16_t c : listed) {
        const QString code = QString::number(c, 16).toUpper();
        QCOMPARE(emoji_replace(QString(QChar(c)), bracketHandler, nullptr), QLatin1Char('[') + code + QLatin1Char(']'));
    }
    // Neighbours of the listed characters stay.
    int replaced = 0;
    for (char16_t c = 0x2000; c < 0x3100; ++c) {
        if (!listed.contains(c) && emoji_replace(QString(QChar(c)), bracketHandler, nullptr) != QString(QChar(c)))
            ++replaced;
    }
    QCOMPARE(replaced, 0);
}

void tst_EmojiReplace::firstPassOutputIsSearchedAgain()
{
    // Pass 1 turns E001 into a pair; pass 2 replaces that pair. Pass 2's own
    // output ("<1F600>") is not searched again, even when it holds an emoji.
    QCOMPARE(emoji_replace(QStringLiteral("a\uE001b"), pairHandler, nullptr), QStringLiteral("a<1F600>b"));
    // The handler returns the very emoji it was asked for. A second pass that searched its own
    // output would find it again without end.
    auto emojiBack = [](void*, QString) { return QString(QChar(0xD83D)) + QChar(0xDE00); };
    QCOMPARE(emoji_replace(u({ 0xD83D, 0xDE00 }), emojiBack, nullptr), u({ 0xD83D, 0xDE00 }));
}

void tst_EmojiReplace::fixedReplacementAsHandler_data()
{
    QTest::addColumn<QString>("replacement");
    QTest::newRow("[EMOJI]") << QStringLiteral("[EMOJI]");
    QTest::newRow("one unit") << QStringLiteral("x");
    QTest::newRow("empty") << QString();
}

// The one-pass replacement gives what the two passes give, on texts made of
// emoji, pair starts, their neighbours and plain letters, in every mix.
void tst_EmojiReplace::fixedReplacementAsHandler()
{
    QFETCH(QString, replacement);
    // The units lie on both sides of the limits: 203B and 203C, E537 and E538, and D83E beside the
    // two pair starts.
    const char16_t pool[] = { 'a', 'Z', '[', ' ', 0x2013, 0x203B, 0x203C, 0x2714, 0x2713, 0x3030, 0xE000, 0xE537,
        0xE538, 0xD83C, 0xD83D, 0xD83E, 0xDE00, 0xDF89, 0xFE0F };
    const qsizetype kinds = qsizetype(std::size(pool));
    auto handler = [](void* context, QString) { return *static_cast<const QString*>(context); };
    QRandomGenerator random(7);
    for (int round = 0; round < 20000; ++round) {
        QString text;
        // The first 400 rounds walk through the pool with lengths 0 to 3, the empty text included.
        // Round 7 has length 3 and starts at 7 / 4 = 1, so it takes entries 1, 4 and 7. Later
        // rounds are random, with 1 to 23 units.
        const int length = round < 400 ? round % 4 : int(random.bounded(1, 24));
        for (int i = 0; i < length; ++i)
            text.append(QChar(pool[round < 400 ? (round / 4 + i * 3) % kinds : random.bounded(int(kinds))]));
        QString expected = emoji_replace(text, handler, &replacement);
        // A replacement uses up at least one unit, so the result has at most text size times
        // replacement size units: 3 units and [EMOJI] need 21 at most. An empty replacement counts
        // as 1 because other units are copied. The outer maximum keeps the vector from being
        // empty, whose data() may be null, and null means counting only.
        std::vector<char16_t> out(std::max<qsizetype>(1, text.size() * std::max<qsizetype>(1, replacement.size())));
        const qsizetype counted = emojiReplaceFixed(text, replacement, nullptr);
        const qsizetype n = emojiReplaceFixed(text, replacement, out.data());
        QCOMPARE(counted, n);
        const QString got = QStringView(out.data(), n).toString();
        if (got != expected) {
            QString units;
            for (const QChar c : text)
                units += QString::number(c.unicode(), 16) + QLatin1Char(' ');
            QFAIL(qPrintable(QStringLiteral("text %1").arg(units)));
        }
        // Left as it is for any handler exactly when it may hold none.
        if (!mayHoldEmoji(text))
            QCOMPARE(expected, text);
    }
}

// The unit at or above U+203C is seen at every place of texts of every
// length (the test runs eight units at a time, and then one by one).
void tst_EmojiReplace::mayHoldEmojiSeesEveryPlace()
{
    // Lengths up to 39 give zero to four full blocks of eight, each with every possible rest of 0
    // to 7.
    for (int length = 0; length < 40; ++length) {
        const QString plain(length, QChar(0x203B));
        QVERIFY(!mayHoldEmoji(plain));
        for (int at = 0; at < length; ++at) {
            // 8000 and FFFF are negative when read as signed 16-bit numbers, so a signed
            // comparison would miss them.
            for (const char16_t high : { char16_t(0x203C), char16_t(0x8000), char16_t(0xFFFF) }) {
                QString text = plain;
                text[at] = QChar(high);
                QVERIFY2(mayHoldEmoji(text), qPrintable(QStringLiteral("%1 of %2").arg(at).arg(length)));
                // A view that starts inside a string.
                QVERIFY(mayHoldEmoji(QStringView(text).mid(at)));
                // The view ends right before the high unit; reading past its end would give true.
                QVERIFY(!mayHoldEmoji(QStringView(text).left(at)));
            }
        }
    }
}

void tst_EmojiReplace::rxReplace_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<int>("calls");

    QTest::newRow("digits") << QStringLiteral("a1b22c") << QStringLiteral("(\\d+)") << QStringLiteral("a*1b*22c") << 2;
    QTest::newRow("no match") << QStringLiteral("abc") << QStringLiteral("(\\d)") << QStringLiteral("abc") << 0;
    QTest::newRow("empty text") << QString() << QStringLiteral("(x)") << QString() << 0;
    // An empty match is found before a, before b and at the end, and the letters between are
    // copied: three calls.
    QTest::newRow("empty matches") << QStringLiteral("ab") << QStringLiteral("()") << QStringLiteral("*a*b*") << 3;
    QTest::newRow("empty text, empty match") << QString() << QStringLiteral("(x*)") << QStringLiteral("*") << 1;
    QTest::newRow("optional") << QStringLiteral("xax") << QStringLiteral("(a?)") << QStringLiteral("*x*a*x*") << 4;
    // The search goes on in the whole text and not in the remainder, or ^ would match again at
    // each a.
    QTest::newRow("caret only at zero") << QStringLiteral("aaa") << QStringLiteral("^(a)") << QStringLiteral("*aaa")
                                        << 1;
    // After the empty match at 0 the search moves on by the whole pair to 2, not between its two
    // units.
    QTest::newRow("pair kept whole") << QStringLiteral("\U0001F600") << QStringLiteral("()")
                                     << QStringLiteral("*\U0001F600*") << 2;
    QTest::newRow("invalid pattern") << QStringLiteral("abc") << QStringLiteral("(") << QStringLiteral("abc") << 0;
}

void tst_EmojiReplace::rxReplace()
{
    QFETCH(QString, text);
    QFETCH(QString, pattern);
    QFETCH(QString, expected);
    QFETCH(int, calls);
    int n = 0;
    QCOMPARE(rx_replace(text, QRegularExpression(pattern), starCallback, &n), expected);
    QCOMPARE(n, calls);
}

QTEST_GUILESS_MAIN(tst_EmojiReplace)
#include "tst_EmojiReplace.moc"

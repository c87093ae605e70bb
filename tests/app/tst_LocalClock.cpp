// Times shown in a zone with summer time. The data sets hold UTC; every
// display must show the local wall time, on both sides of each change of the
// zone's offset. (Every other test runs in UTC, where a display that forgot
// to convert would pass unseen.)

#include "app/ItemModelSms.h"
#include "chat/KikData.h"
#include "chat/LocalClock.h"
#include "presentation/ExportMessagesCsv.h"
#include "presentation/ExportMessagesHtml.h"
#include "presentation/ExportMessagesPdf.h"
#include "presentation/ExportMessagesTxt.h"
#include "presentation/KikBubbleViewMgr.h"
#include "tests/presentation/PrintTestSupport.h"
#include "tests/support/KikDataBuilder.h"

#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimeZone>
#include <QtTest>

#include <ctime>
#include <limits>

namespace {

// Set before anything reads the zone. Newfoundland: offsets of half hours,
// summer time from 2:00 local time since 2011, from 0:01 before, and two
// hours of it in 1988.
const char kZone[] = "America/St_Johns";
const bool kZoneSet = [] {
    qputenv("TZ", kZone);
    tzset();
    return true;
}();

// An instant and its wall time in that zone (from the zone's tables, as
// `TZ=America/St_Johns date -d @secs` gives it). Some follow one of the same
// quarter hour, whose offset the exports then take from what they know.
struct Shown
{
    qint64 utcSecs;
    QDate date;
    QTime time;
};

const QList<Shown> kTimes = {
    { 1678598940, QDate(2023, 3, 12), QTime(1, 59, 0) }, // the last minute of standard time
    { 1678599017, QDate(2023, 3, 12), QTime(3, 0, 17) }, // the first of summer time
    { 1678599077, QDate(2023, 3, 12), QTime(3, 1, 17) }, { 1688212800, QDate(2023, 7, 1), QTime(9, 30, 0) },
    { 1688212860, QDate(2023, 7, 1), QTime(9, 31, 0) },
    { 1699158540, QDate(2023, 11, 5), QTime(1, 59, 0) }, // the last minute of summer time
    { 1699158605, QDate(2023, 11, 5), QTime(1, 0, 5) }, // the hour again, in standard time
    { 1699158665, QDate(2023, 11, 5), QTime(1, 1, 5) },
    { 1704074400, QDate(2023, 12, 31), QTime(22, 30, 0) }, // a day earlier than in UTC
    { 1704074460, QDate(2023, 12, 31), QTime(22, 31, 0) },
    { 576041400, QDate(1988, 4, 3), QTime(0, 0, 0) }, // a minute before a change off the quarter hours
    { 576041460, QDate(1988, 4, 3), QTime(2, 1, 0) }, // the two-hour summer time
};

enum class View { List, Txt, Csv, Html, BubblePage, Printer };

QString readText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

QStringList divDateLines(const QString& html)
{
    static const QRegularExpression re(QStringLiteral("<div class=\"dt\">([^<]*)</div>"));
    QStringList out;
    for (auto it = re.globalMatch(html); it.hasNext();)
        out.append(it.next().captured(1));
    return out;
}

template<typename Export>
void writeAll(Export& e, const KikMessageList& list)
{
    e.init();
    for (_KikMessage* m : list)
        e.write(*m);
    e.uninit();
}

// The times a display shows for the messages, in their order.
QStringList shownBy(View display, const KikMessageList& list, const QTemporaryDir& dir)
{
    QStringList out;
    switch (display) {
    case View::List: {
        ItemModelSms model;
        model.loadSMS(list);
        for (int row = 0; row < model.rowCount(); ++row)
            out.append(model.data(model.index(row, 0), Qt::DisplayRole).toString());
        break;
    }
    case View::Txt: {
        const QString path = dir.filePath(QStringLiteral("out.txt"));
        ExportMessagesTxt txt(path);
        writeAll(txt, list);
        for (const QString& line : readText(path).split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("Date: ")))
                out.append(line.mid(6));
        }
        break;
    }
    case View::Csv: {
        const QString path = dir.filePath(QStringLiteral("out.csv"));
        ExportMessagesCsv csv(path);
        writeAll(csv, list);
        const QStringList lines = readText(path).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (qsizetype i = 1; i < lines.size(); ++i)
            out.append(lines.at(i).section(QLatin1Char(','), 0, 0));
        break;
    }
    case View::Html: {
        ExportMessagesHtml html(QDir(dir.path()), QStringLiteral("chat.html"));
        writeAll(html, list);
        out = divDateLines(readText(dir.filePath(QStringLiteral("chat.html"))));
        break;
    }
    case View::BubblePage:
        out = divDateLines(KikBubbleViewMgr::pageHtml(list, 1));
        break;
    case View::Printer: {
        const QString path = dir.filePath(QStringLiteral("chat.pdf"));
        {
            ExportMessagesPdf pdf(path);
            writeAll(pdf, list);
        }
        out = PrintTest::dateLines(PrintTest::pdfText(path));
        break;
    }
    }
    return out;
}

// A wall time as a display writes it: the fields as they stand, no zone.
QString formatted(View display, const Shown& s)
{
    const QDateTime wall(s.date, s.time, Qt::UTC);
    switch (display) {
    case View::List:
    case View::Txt:
        return QLocale::system().toString(wall, QLocale::ShortFormat);
    case View::Csv:
        return wall.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"));
    case View::Html:
    case View::BubblePage:
    case View::Printer:
        return wall.toString(QStringLiteral("dd MMM yyyy @ hh:mm AP"));
    }
    return QString();
}

void compareWall(const QDateTime& shown, const QDateTime& exact, const QByteArray& what)
{
    QVERIFY2(shown.isValid() == exact.isValid(), what.constData());
    QVERIFY2(shown.date() == exact.date() && shown.time() == exact.time(),
        (what + ": " + shown.toString(Qt::ISODateWithMs).toLatin1() + " shown, "
            + exact.toString(Qt::ISODateWithMs).toLatin1() + " local")
            .constData());
}

} // namespace

class tst_LocalClock : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void displays_data();
    void displays();
    void aroundEveryChange();
    void outsideTheZoneTables();
};

void tst_LocalClock::initTestCase()
{
    QVERIFY(kZoneSet);
    // Without the zone's data the process runs in UTC and proves nothing.
    if (QDateTime::fromSecsSinceEpoch(1688212800, Qt::UTC).toLocalTime().time() != QTime(9, 30))
        QSKIP("no time zone data for America/St_Johns");
}

void tst_LocalClock::displays_data()
{
    QTest::addColumn<View>("display");
    QTest::newRow("message list") << View::List;
    QTest::newRow("text export") << View::Txt;
    QTest::newRow("CSV export") << View::Csv;
    QTest::newRow("HTML export") << View::Html;
    QTest::newRow("bubble page") << View::BubblePage;
    QTest::newRow("printed page (PDF)") << View::Printer;
}

void tst_LocalClock::displays()
{
    QFETCH(View, display);
    if (display == View::Printer && !PrintTest::havePoppler())
        QSKIP("pdftotext (poppler-utils) is not installed");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    KikDataBuilder b;
    _KikChat* chat = b.chat(b.user(QStringLiteral("Ann")), KikDataBuilder::at(0));
    KikMessageList list;
    QStringList expected;
    for (const Shown& s : kTimes) {
        list.append(b.message(chat, QDateTime::fromSecsSinceEpoch(s.utcSecs, Qt::UTC), QStringLiteral("hi")));
        expected.append(formatted(display, s));
    }
    QCOMPARE(shownBy(display, list, dir), expected);
}

// The clock's offset per quarter hour against the exact conversion, at and
// around every change of the zone's offset in its tables, with one clock
// throughout (its spans pushed out of its table and met again).
void tst_LocalClock::aroundEveryChange()
{
    const QTimeZone zone(kZone);
    QVERIFY(zone.isValid());
    const QTimeZone::OffsetDataList changes = zone.transitions(
        QDateTime(QDate(1880, 1, 1), QTime(0, 0), Qt::UTC), QDateTime(QDate(2040, 1, 1), QTime(0, 0), Qt::UTC));
    QVERIFY(changes.size() > 100);
    const qint64 quarter = 15 * 60 * 1000;
    const qint64 steps[] = { -quarter - 1, -quarter, -quarter + 1, -60000, -1000, -1, 0, 1, 999, 60000, quarter - 1,
        quarter, quarter + 1, 3600000 };
    LocalClock clock;
    for (const QTimeZone::OffsetData& change : changes) {
        const qint64 at = change.atUtc.toMSecsSinceEpoch();
        for (const qint64 step : steps) {
            const QDateTime t = QDateTime::fromMSecsSinceEpoch(at + step, Qt::UTC);
            compareWall(clock.shown(t), t.toLocalTime(), t.toString(Qt::ISODateWithMs).toLatin1());
            if (QTest::currentTestFailed())
                return;
        }
    }
    // Two years of times 7 min 13.5 s apart, back and forth: most spans are
    // met several times, the changes of 2023 among them.
    const qint64 from = QDateTime(QDate(2022, 6, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    const qint64 to = QDateTime(QDate(2024, 6, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
    for (qint64 ms = from; ms < to; ms += 433500) {
        for (const qint64 each : { ms, to - (ms - from) }) {
            const QDateTime t = QDateTime::fromMSecsSinceEpoch(each, Qt::UTC);
            compareWall(clock.shown(t), t.toLocalTime(), t.toString(Qt::ISODateWithMs).toLatin1());
            if (QTest::currentTestFailed())
                return;
        }
    }
}

// Times no message should hold, from a damaged store: the same as the exact
// conversion gives, invalid for an invalid time, and no overflow.
void tst_LocalClock::outsideTheZoneTables()
{
    LocalClock clock;
    QVERIFY(!clock.shown(QDateTime()).isValid());
    const qint64 far[]
        = { std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::min() / 2, -62135596800000LL, -1, 0,
              253402300799999LL, std::numeric_limits<qint64>::max() / 2, std::numeric_limits<qint64>::max() };
    for (const qint64 ms : far) {
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
        compareWall(clock.shown(t), t.toLocalTime(), QByteArray::number(ms));
    }
}

QTEST_MAIN(tst_LocalClock)
#include "tst_LocalClock.moc"

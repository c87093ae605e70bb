#include "presentation/BubblePainter.h"

#include "tests/presentation/PrintTestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QSemaphore>
#include <QThread>
#include <QtTest>

#include <array>
#include <atomic>

using namespace PrintTest;

namespace {

// Nine distinct colours, one per cell, and a background none of them uses.
const QList<QColor> kCells = { QColor(255, 0, 0), QColor(0, 255, 0), QColor(0, 0, 255), QColor(255, 255, 0),
    QColor(0, 255, 255), QColor(255, 0, 255), QColor(128, 0, 0), QColor(0, 128, 0), QColor(0, 0, 128) };
const QColor kBackground(250, 250, 250);

std::array<QImage, 9> solidSet(QSize size, bool withCentre = true)
{
    std::array<QImage, 9> set;
    for (int k = 0; k < 9; ++k) {
        if (k == 4 && !withCentre)
            continue;
        set[size_t(k)] = QImage(size, QImage::Format_ARGB32);
        set[size_t(k)].fill(kCells.at(k));
    }
    return set;
}

// Index 0, 1 or 2 of the band that holds v, given the last value of the first
// two bands.
int band(int v, int end0, int end1) { return v <= end0 ? 0 : (v <= end1 ? 1 : 2); }

} // namespace

class tst_BubblePainter : public QObject
{
    Q_OBJECT

private slots:
    void tables();
    void nineSliceCells_data();
    void nineSliceCells();
    void lowerThanItsBorders();
    void setReadOnce();
};

void tst_BubblePainter::tables()
{
    const int bb1b[4] = { 11, 12, 12, 14 }, bb1p[4] = { 7, 10, 8, 16 };
    const int bb2b[4] = { 12, 19, 17, 16 }, bb2p[4] = { 7, 16, 8, 10 };
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(BB1_BORDER_WIDTH[i], bb1b[i]);
        QCOMPARE(BB1_PADDINGS[i], bb1p[i]);
        QCOMPARE(BB2_BORDER_WIDTH[i], bb2b[i]);
        QCOMPARE(BB2_PADDINGS[i], bb2p[i]);
    }
}

void tst_BubblePainter::nineSliceCells_data()
{
    QTest::addColumn<bool>("sent");
    QTest::addColumn<QRect>("rect");
    QTest::addColumn<QSize>("pictureSize");
    QTest::addColumn<bool>("withCentre");
    // Last column and row of the first two bands, relative to the rectangle.
    QTest::addColumn<QList<int>>("columnEnds");
    QTest::addColumn<QList<int>>("rowEnds");

    const QList<int> bb1Cols = { 13, 137 }, bb1Rows = { 10, 17 };
    const QList<int> bb2Cols = { 15, 130 }, bb2Rows = { 11, 12 };
    QTest::newRow("bb1 150x30") << false << QRect(0, 0, 150, 30) << QSize(4, 4) << true << bb1Cols << bb1Rows;
    QTest::newRow("bb2 150x30") << true << QRect(0, 0, 150, 30) << QSize(4, 4) << true << bb2Cols << bb2Rows;
    // Corner pictures larger than their cells are squeezed into them.
    QTest::newRow("bb1 large pictures") << false << QRect(0, 0, 150, 30) << QSize(40, 40) << true << bb1Cols << bb1Rows;
    QTest::newRow("bb2 away from the origin")
        << true << QRect(7, 5, 150, 30) << QSize(3, 5) << true << bb2Cols << bb2Rows;
    QTest::newRow("bb1 without centre") << false << QRect(0, 0, 150, 30) << QSize(4, 4) << false << bb1Cols << bb1Rows;
}

void tst_BubblePainter::nineSliceCells()
{
    QFETCH(bool, sent);
    QFETCH(QRect, rect);
    QFETCH(QSize, pictureSize);
    QFETCH(bool, withCentre);
    QFETCH(QList<int>, columnEnds);
    QFETCH(QList<int>, rowEnds);

    const std::array<QImage, 9> pics = solidSet(pictureSize, withCentre);
    QImage canvas(rect.right() + 6, rect.bottom() + 6, QImage::Format_ARGB32);
    canvas.fill(kBackground);
    QPainter p(&canvas);
    const QPen pen(Qt::darkCyan);
    p.setPen(pen);
    print_bubble(p, rect, pics.data(), sent ? BB2_BORDER_WIDTH : BB1_BORDER_WIDTH);
    QCOMPARE(p.pen(), pen);
    QVERIFY(!p.hasClipping());
    p.end();

    for (int y = 0; y < canvas.height(); ++y) {
        for (int x = 0; x < canvas.width(); ++x) {
            QColor expected = kBackground;
            if (rect.contains(x, y)) {
                const int cell
                    = band(y - rect.y(), rowEnds[0], rowEnds[1]) * 3 + band(x - rect.x(), columnEnds[0], columnEnds[1]);
                if (cell != 4 || withCentre)
                    expected = kCells.at(cell);
            }
            if (canvas.pixelColor(x, y) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(canvas.pixelColor(x, y).name(), expected.name())));
        }
    }
}

void tst_BubblePainter::lowerThanItsBorders()
{
    // An image bubble 16 high with the sent borders (12 + 17): the middle row
    // is -13 high and the bottom row starts one pixel above the rectangle. The
    // cells are handed over as computed, so the bottom row, drawn last, covers
    // the whole height.
    const std::array<QImage, 9> pics = solidSet(QSize(4, 4));
    QImage canvas(150, 16, QImage::Format_ARGB32);
    canvas.fill(kBackground);
    QPainter p(&canvas);
    print_bubble(p, canvas.rect(), pics.data(), BB2_BORDER_WIDTH);
    p.end();
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 150; ++x) {
            const QColor expected = kCells.at(6 + band(x, 15, 130));
            if (canvas.pixelColor(x, y) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel (%1, %2) is %3, expected %4")
                                     .arg(x)
                                     .arg(y)
                                     .arg(canvas.pixelColor(x, y).name(), expected.name())));
        }
    }
}

void tst_BubblePainter::setReadOnce()
{
    // This executable has a folder of its own in the build, so its kikbb
    // disturbs no other test.
    QCOMPARE(g_bubbleSrcDir().absolutePath(), QDir(QCoreApplication::applicationDirPath()).absolutePath());
    const QString kikbb = freshKikbbDir();
    QList<QColor> first = kCells;
    QVERIFY(writeBubbleSet(kikbb, QStringLiteral("bb1"), first));
    first[4] = QColor(); // bb2 without its centre picture
    QVERIFY(writeBubbleSet(kikbb, QStringLiteral("bb2"), first));

    // Two threads ask for the sent set at the same moment.
    QSemaphore ready, go;
    std::atomic<const QImage*> seen[2] = { { nullptr }, { nullptr } };
    QList<QThread*> threads;
    for (int i = 0; i < 2; ++i) {
        threads.append(QThread::create([&, i]() {
            ready.release();
            go.acquire();
            seen[i] = BB2_PICS();
        }));
        threads.last()->start();
    }
    ready.acquire(2);
    go.release(2);
    for (QThread* t : threads) {
        QVERIFY(t->wait(10000));
        delete t;
    }
    const QImage* bb1 = BB1_PICS();
    const QImage* bb2 = BB2_PICS();
    QVERIFY(seen[0] == bb2);
    QVERIFY(seen[1] == bb2);
    QVERIFY(bb1 != bb2);
    for (int k = 0; k < 9; ++k) {
        QCOMPARE(bb1[k].pixelColor(0, 0), kCells.at(k));
        if (k == 4)
            QVERIFY(bb2[k].isNull());
        else
            QCOMPARE(bb2[k].pixelColor(0, 0), kCells.at(k));
    }

    // Changed and added files are not read again during the run.
    QList<QColor> second;
    for (int k = 0; k < 9; ++k)
        second.append(QColor(10 * k, 20, 30));
    QVERIFY(writeBubbleSet(kikbb, QStringLiteral("bb1"), second));
    QVERIFY(writeBubbleSet(kikbb, QStringLiteral("bb2"), second));
    QVERIFY(BB1_PICS() == bb1);
    QVERIFY(BB2_PICS() == bb2);
    for (int k = 0; k < 9; ++k) {
        QCOMPARE(BB1_PICS()[k].pixelColor(0, 0), kCells.at(k));
        QCOMPARE(BB2_PICS()[k].isNull(), k == 4);
    }
}

QTEST_GUILESS_MAIN(tst_BubblePainter)
#include "tst_BubblePainter.moc"

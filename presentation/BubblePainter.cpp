#include "presentation/BubblePainter.h"

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QRectF>

#include <array>

const int BB1_BORDER_WIDTH[4] = { 11, 12, 12, 14 };
const int BB1_PADDINGS[4] = { 7, 10, 8, 16 };
const int BB2_BORDER_WIDTH[4] = { 12, 19, 17, 16 };
const int BB2_PADDINGS[4] = { 7, 16, 8, 10 };

namespace {

using PictureSet = std::array<QImage, 9>;

PictureSet loadSet(const char* prefix)
{
    PictureSet set;
    for (int k = 0; k < 9; ++k) {
        const QString name
            = QStringLiteral("kikbb/%1_%2.png").arg(QLatin1String(prefix)).arg(k + 1, 2, 10, QLatin1Char('0'));
        // No format named: the reader detects it from the file.
        set[size_t(k)].load(g_bubbleSrcDir().absoluteFilePath(name));
    }
    return set;
}

} // namespace

void print_bubble(QPainter& painter, const QRect& rect, const QImage* pics, const int* borders)
{
    const int T = borders[0], R = borders[1], B = borders[2], L = borders[3];
    const int x0 = rect.x(), y0 = rect.y(), W = rect.width(), H = rect.height();

    // Left, middle and right columns; top, middle and bottom rows. A rectangle
    // smaller than its borders gives a negative middle and is painted as it is.
    const int xs[3] = { x0, x0 + L, x0 + W - R };
    const int ws[3] = { L, W - L - R, R };
    const int ys[3] = { y0, y0 + T, y0 + H - B };
    const int hs[3] = { T, H - T - B, B };

    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            const QImage& pic = pics[row * 3 + col];
            if (pic.isNull())
                continue;
            painter.drawImage(QRectF(xs[col], ys[row], ws[col], hs[row]), pic, QRectF(0, 0, pic.width(), pic.height()));
        }
    }
}

const QImage* BB1_PICS()
{
    // A function-local static is initialised once, also when two threads
    // arrive together; the pictures are only read afterwards.
    static const PictureSet set = loadSet("bb1");
    return set.data();
}

const QImage* BB2_PICS()
{
    static const PictureSet set = loadSet("bb2");
    return set.data();
}

const QDir& g_bubbleSrcDir()
{
    static const QDir dir(QCoreApplication::applicationDirPath());
    return dir;
}

/*
 * Drives a real top-level widget with synthesized mouse events to check that a WinMovable attached
 * to it moves it under a left-button drag, and checks how getStyleSheet() loads and caches the
 * embedded sheet. The window tests share one path: makeWindow() shows a frameless window, a
 * WinMovable is attached, send() delivers press, move and release, and the window's top-left
 * corner is compared with where it started. QTest runs the slots in declaration order, and the
 * first one depends on that, because it must meet the style sheet cache while it is still empty.
 */
#include "foundation/WinMovable.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QWidget>
#include <QtTest>

#include <memory>

// Declared by the resource compiler for resources/; lets the test take the
// style sheet away to see that it is read only once.
int qInitResources_vmresources_files();
int qCleanupResources_vmresources_files();

class tst_WinMovable : public QObject
{
    Q_OBJECT

private slots:
    void styleSheetReadOnce();
    void styleSheetRulesAndPictures();
    void drag_data();
    void drag();
    void moveAfterReleaseDoesNothing();
    void pressOnTopLeftPixelDoesNotDrag();
    void childPasses_data();
    void childPasses();
    void destroyedFilterStopsDragging();

private:
    static void send(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons);
    std::unique_ptr<QWidget> makeWindow();
};

void tst_WinMovable::send(QWidget* w, QEvent::Type type, QPoint pos, Qt::MouseButton button, Qt::MouseButtons buttons)
{
    // The global position is worked out from where the window is at this moment, so the same local
    // point stands for another screen point once a drag has moved the window. sendEvent delivers
    // synchronously, so callers can check the geometry on the next line.
    QMouseEvent ev(type, QPointF(pos), QPointF(w->mapToGlobal(pos)), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &ev);
}

// Returns null when the window is not exposed in time, so callers verify the pointer before they
// attach a WinMovable. With no frame, geometry().topLeft() is also the window's outer corner.
std::unique_ptr<QWidget> tst_WinMovable::makeWindow()
{
    auto w = std::make_unique<QWidget>(nullptr, Qt::Dialog | Qt::FramelessWindowHint);
    w->resize(300, 200);
    w->move(100, 100);
    w->show();
    if (!QTest::qWaitForWindowExposed(w.get()))
        return nullptr;
    return w;
}

void tst_WinMovable::styleSheetReadOnce()
{
    // Must run first: the cache is process-wide.
    QVERIFY(QFile::exists(QStringLiteral(":style.css")));
    // Unregisters the embedded files, so the first call to getStyleSheet() meets a missing file.
    qCleanupResources_vmresources_files();
    QVERIFY(!QFile::exists(QStringLiteral(":style.css")));
    QVERIFY(getStyleSheet().isEmpty()); // missing resource: empty, and not remembered

    qInitResources_vmresources_files();
    const QString first = getStyleSheet();
    QVERIFY(!first.isEmpty());

    // With the resource gone again the text still comes from the cache.
    qCleanupResources_vmresources_files();
    QVERIFY(!QFile::exists(QStringLiteral(":style.css")));
    QCOMPARE(getStyleSheet(), first);
    // Registered again for the file comparison below and for the later tests, which read pictures
    // from the same resources.
    qInitResources_vmresources_files();

    QFile f(QStringLiteral(":style.css"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    // The file is opened without the Text flag and Latin-1 maps each byte to one character, so
    // this is a byte-for-byte comparison, line ends included.
    QCOMPARE(first, QString::fromLatin1(f.readAll()));
}

void tst_WinMovable::styleSheetRulesAndPictures()
{
    const QString css = getStyleSheet();
    // The dialogs are selected by object name; the box by its class.
    for (const char* sel : { "#ProgressForm", "#PasscodeDlg", "#LoadItunesBackupDlg", "QMessageBox", "#MainWindow",
             "QPushButton:hover", "#lbTitle", "QMenu::item:disabled" })
        QVERIFY2(css.contains(QLatin1String(sel)), sel);
    QVERIFY(css.contains(QLatin1String("\r\n")));
    QVERIFY(css.contains(QLatin1String(":sub_bg.jpg")));
    QVERIFY(css.contains(QLatin1String(":main_bg.jpg")));

    // Qt must accept every rule: a widget styled with it parses it without warnings.
    QWidget w;
    // From here to the end of the function any warning fails the test, so this has to precede
    // setStyleSheet(). The widget is never shown; ensurePolished() is what makes the style take
    // effect.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    w.setStyleSheet(css);
    w.ensurePolished();

    QCOMPARE(QImage(QStringLiteral(":sub_bg.jpg")).size(), QSize(480, 102));
    QCOMPARE(QImage(QStringLiteral(":main_bg.jpg")).size(), QSize(1920, 356));
    QVERIFY(!QImage(QStringLiteral(":/tipsutil_res/icon_info.png")).isNull());
}

void tst_WinMovable::drag_data()
{
    QTest::addColumn<int>("button");
    QTest::addColumn<QPoint>("press");
    QTest::addColumn<QPoint>("moveTo");
    QTest::addColumn<QPoint>("expectedShift");

    // The shift is the move position minus the press position: (30,25) - (10,10) = (20,15).
    QTest::newRow("left drags by the distance")
        << int(Qt::LeftButton) << QPoint(10, 10) << QPoint(30, 25) << QPoint(20, 15);
    QTest::newRow("left drags back") << int(Qt::LeftButton) << QPoint(50, 40) << QPoint(20, 35) << QPoint(-30, -5);
    QTest::newRow("right does not drag") << int(Qt::RightButton) << QPoint(10, 10) << QPoint(30, 25) << QPoint(0, 0);
    QTest::newRow("middle does not drag") << int(Qt::MiddleButton) << QPoint(10, 10) << QPoint(30, 25) << QPoint(0, 0);
}

void tst_WinMovable::drag()
{
    QFETCH(int, button);
    QFETCH(QPoint, press);
    QFETCH(QPoint, moveTo);
    QFETCH(QPoint, expectedShift);

    auto w = makeWindow();
    QVERIFY(w);
    WinMovable movable(w.get());
    // Read back after showing, since a window manager need not honour the requested (100,100);
    // only the difference is compared.
    const QPoint start = w->geometry().topLeft();
    const auto b = Qt::MouseButton(button);

    send(w.get(), QEvent::MouseButtonPress, press, b, b);
    send(w.get(), QEvent::MouseMove, moveTo, Qt::NoButton, b);
    QCOMPARE(w->geometry().topLeft() - start, expectedShift);
    send(w.get(), QEvent::MouseButtonRelease, moveTo, b, Qt::NoButton);
}

void tst_WinMovable::moveAfterReleaseDoesNothing()
{
    auto w = makeWindow();
    QVERIFY(w);
    WinMovable movable(w.get());
    const QPoint start = w->geometry().topLeft();

    send(w.get(), QEvent::MouseMove, QPoint(40, 40), Qt::NoButton, Qt::NoButton); // before any press
    QCOMPARE(w->geometry().topLeft(), start);

    send(w.get(), QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    send(w.get(), QEvent::MouseMove, QPoint(15, 10), Qt::NoButton, Qt::LeftButton);
    // The window has moved 5 to the right, so the pointer that was at local (15,10) is now at
    // local (10,10).
    send(w.get(), QEvent::MouseButtonRelease, QPoint(10, 10), Qt::LeftButton, Qt::NoButton);
    const QPoint afterDrag = w->geometry().topLeft();
    QCOMPARE(afterDrag - start, QPoint(5, 0));

    send(w.get(), QEvent::MouseMove, QPoint(60, 70), Qt::NoButton, Qt::NoButton);
    QCOMPARE(w->geometry().topLeft(), afterDrag);
}

void tst_WinMovable::pressOnTopLeftPixelDoesNotDrag()
{
    auto w = makeWindow();
    QVERIFY(w);
    WinMovable movable(w.get());
    const QPoint start = w->geometry().topLeft();
    // A press exactly at (0,0) starts no drag; from another pixel the same move would shift the
    // window by (20,20).
    send(w.get(), QEvent::MouseButtonPress, QPoint(0, 0), Qt::LeftButton, Qt::LeftButton);
    send(w.get(), QEvent::MouseMove, QPoint(20, 20), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(w->geometry().topLeft(), start);
}

void tst_WinMovable::childPasses_data()
{
    QTest::addColumn<bool>("editField");
    QTest::addColumn<QPoint>("expectedShift");
    // A label ignores the press, so it reaches the window (in window coordinates);
    // an edit field takes it, so no drag starts.
    QTest::newRow("label passes the press up") << false << QPoint(12, 7);
    QTest::newRow("edit field keeps the press") << true << QPoint(0, 0);
}

void tst_WinMovable::childPasses()
{
    QFETCH(bool, editField);
    QFETCH(QPoint, expectedShift);

    auto w = makeWindow();
    QVERIFY(w);
    QWidget* child
        = editField ? static_cast<QWidget*>(new QLineEdit(w.get())) : new QLabel(QStringLiteral("x"), w.get());
    child->setGeometry(50, 50, 100, 30);
    child->show();
    WinMovable movable(w.get());
    const QPoint start = w->geometry().topLeft();

    // Local (5,5) in a child placed at (50,50) is (55,55) in the window, so the later move to
    // (67,62) gives the label row its (12,7).
    send(child, QEvent::MouseButtonPress, QPoint(5, 5), Qt::LeftButton, Qt::LeftButton);
    // The move goes to the window itself, as a grabbed mouse would deliver it.
    send(w.get(), QEvent::MouseMove, QPoint(67, 62), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(w->geometry().topLeft() - start, expectedShift);
}

void tst_WinMovable::destroyedFilterStopsDragging()
{
    auto w = makeWindow();
    QVERIFY(w);
    const QPoint start = w->geometry().topLeft();
    {
        // The inner scope destroys the WinMovable in the middle of a drag while the window lives
        // on; if it still acted, the move below would shift the window by (20,20).
        WinMovable movable(w.get());
        send(w.get(), QEvent::MouseButtonPress, QPoint(10, 10), Qt::LeftButton, Qt::LeftButton);
    }
    send(w.get(), QEvent::MouseMove, QPoint(30, 30), Qt::NoButton, Qt::LeftButton);
    QCOMPARE(w->geometry().topLeft(), start);
}

// Widgets need a QApplication, which this macro creates.
QTEST_MAIN(tst_WinMovable)
#include "tst_WinMovable.moc"

// The built program started as a user starts it: its own process on an X
// server, a fresh HOME holding a data folder, the usbmuxd of the
// fake device. The window must be mapped within a bounded time and show
// something; File > Exit, clicked with the mouse, must end the process with 0
// and leave no error line in the day logs.
#include "foundation/FileUtils.h"
#include "tests/app/WalkData.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/TestTools.h"

#include <unistd.h>

#include <QDeadlineTimer>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QThread>
#include <QtTest>

#include <exception>

namespace {

const QString kTitle = QStringLiteral("Vellomarine Pardolex for Linux");

struct Geometry
{
    int x = 0, y = 0, width = 0, height = 0;
    bool valid() const { return width > 0 && height > 0; }
};

QString xdotool(const QStringList& args, int timeoutMs = 10000)
{
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("xdotool"), args, QByteArray(), timeoutMs);
    return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
}

// The visible windows of the process, as xdotool lists them.
QStringList visibleWindows(qint64 pid)
{
    return xdotool(
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid) })
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

Geometry geometry(const QString& window)
{
    Geometry g;
    const QString shell = xdotool({ QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), window });
    for (const QString& line : shell.split(QLatin1Char('\n'))) {
        const int eq = line.indexOf(QLatin1Char('='));
        const QString key = line.left(eq);
        const int value = line.mid(eq + 1).toInt();
        if (key == QLatin1String("X"))
            g.x = value;
        else if (key == QLatin1String("Y"))
            g.y = value;
        else if (key == QLatin1String("WIDTH"))
            g.width = value;
        else if (key == QLatin1String("HEIGHT"))
            g.height = value;
    }
    return g;
}

// The visible windows of the process with the main window's title; xdotool
// waits for one until the deadline. Its complaints go to errors.
QStringList mainWindows(qint64 pid, const QDeadlineTimer& deadline, QByteArray& errors)
{
    const qint64 left = qMax<qint64>(1, deadline.remainingTime() / 1000);
    const TestTools::ProcessResult found = TestTools::run(QStringLiteral("timeout"),
        { QString::number(left), QStringLiteral("xdotool"), QStringLiteral("search"), QStringLiteral("--sync"),
            QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
            QStringLiteral("^%1$").arg(kTitle) },
        QByteArray(), int(left * 1000) + 10000);
    errors += found.err;
    return QString::fromUtf8(found.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool isViewable(const QString& window)
{
    const TestTools::ProcessResult r
        = TestTools::run(QStringLiteral("xwininfo"), { QStringLiteral("-id"), window }, QByteArray(), 10000);
    return r.exitCode == 0 && r.out.contains("Map State: IsViewable");
}

// A screenshot of the whole screen, as ImageMagick takes it.
QImage grabScreen(const QString& path)
{
    const TestTools::ProcessResult r = TestTools::run(
        QStringLiteral("import"), { QStringLiteral("-window"), QStringLiteral("root"), path }, QByteArray(), 30000);
    return r.exitCode == 0 ? QImage(path) : QImage();
}

// How many colours the part of the picture inside the rectangle holds: a
// blank or unpainted window has one or two.
int coloursInside(const QImage& image, const Geometry& g)
{
    QSet<QRgb> colours;
    for (int y = qMax(0, g.y); y < qMin(image.height(), g.y + g.height); y += 2) {
        for (int x = qMax(0, g.x); x < qMin(image.width(), g.x + g.width); x += 2)
            colours.insert(image.pixel(x, y));
    }
    return int(colours.size());
}

void click(int x, int y)
{
    xdotool({ QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(x), QString::number(y),
        QStringLiteral("click"), QStringLiteral("1") });
}

} // namespace

class tst_Launch : public QObject
{
    Q_OBJECT

private slots:
    void startsShowsAndExitsWithZero();
};

void tst_Launch::startsShowsAndExitsWithZero()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        QSKIP("Needs a real X server: run through vm_add_test's XVFB option.");
    for (const char* tool : { "xdotool", "xwininfo", "import" })
        QVERIFY2(TestTools::haveProgram(QString::fromLatin1(tool)), tool); // scripts/install-deps.sh has them
    const QString program = qEnvironmentVariable("VM_BINARY_DIR") + QStringLiteral("/app/vellomarine");
    QVERIFY2(QFileInfo(program).isExecutable(), qPrintable(program));

    // run-test.sh gave this process a fresh HOME and XDG folders; the program
    // inherits them and so reads the data folder written here.
    try {
        WalkData::writeDataFolderThrow();
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    fakedevice::FakeDevice fake;
    QVERIFY2(fake.start(), qPrintable(fake.error()));
    fake.exportAddress();

    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Started as a user starts it: the test's own setting for the web
    // engine's sandbox is not passed on (as root the program sees to it).
    env.remove(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"));
    QProcess app;
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::ForwardedChannels);
    app.start(program, {});
    QVERIFY2(app.waitForStarted(10000), qPrintable(app.errorString()));
    auto stop = qScopeGuard([&app] {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    });

    // The main window, mapped: xdotool waits for it by its title, bounded.
    // A search ends with an X error when a window it is reading goes away
    // meanwhile (the program's start makes and drops windows of its own):
    // then it is asked again. For the same reason a window the search names
    // can be unmapped by the time it is looked at: only one still viewable
    // then counts.
    QString window;
    QByteArray searchErrors;
    QDeadlineTimer mapped(120000);
    while (window.isEmpty() && !mapped.hasExpired()) {
        const QStringList found = mainWindows(app.processId(), mapped, searchErrors);
        for (const QString& id : found) {
            if (window.isEmpty() && isViewable(id))
                window = id;
        }
        QVERIFY2(app.state() == QProcess::Running, "the program ended before its window was mapped");
    }
    QVERIFY2(!window.isEmpty(),
        qPrintable(
            QStringLiteral("the main window was not mapped within two minutes: ") + QString::fromUtf8(searchErrors)));
    const Geometry g = geometry(window);
    QVERIFY(g.valid());

    // Painted: the window's part of the screen shows more than a flat colour.
    const QString dir = qEnvironmentVariable("VM_SCREENSHOT_DIR");
    QVERIFY(!dir.isEmpty() && QDir().mkpath(dir));
    const QString shot = QDir(dir).absoluteFilePath(QStringLiteral("Launch.png"));
    int colours = 0;
    QDeadlineTimer painted(60000);
    do {
        QThread::msleep(500);
        colours = coloursInside(grabScreen(shot), g);
    } while (colours < 16 && !painted.hasExpired());
    QVERIFY2(colours >= 16, qPrintable(QStringLiteral("the window shows %1 colours").arg(colours)));

    // File > Exit with the mouse: the menu bar's first title, then the menu's
    // last entry.
    const QStringList before = visibleWindows(app.processId());
    click(g.x + 15, g.y + 10);
    QString menu;
    QDeadlineTimer opened(20000);
    while (menu.isEmpty() && !opened.hasExpired()) {
        for (const QString& w : visibleWindows(app.processId()))
            menu = !before.contains(w) ? w : menu;
        if (menu.isEmpty())
            QThread::msleep(100);
    }
    QVERIFY2(!menu.isEmpty(), "the File menu did not open");
    const Geometry m = geometry(menu);
    QVERIFY(m.valid());
    click(m.x + m.width / 2, m.y + m.height - 12);

    QVERIFY2(app.waitForFinished(60000), "the program did not end after File > Exit");
    QCOMPARE(app.exitStatus(), QProcess::NormalExit);
    QCOMPARE(app.exitCode(), 0);

    // The day logs: no critical or fatal line; as root, the line that says
    // the sandbox was switched off.
    const QDir logs(g_dataSaveDir().absoluteFilePath(QStringLiteral("qlogs")));
    QStringList errors;
    bool sandboxLine = false;
    for (const QString& name : logs.entryList(QDir::Files)) {
        const QString text = QString::fromUtf8(TestTools::readFile(logs.absoluteFilePath(name)));
        for (const QString& line : text.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("(C ")) || line.startsWith(QLatin1String("(F ")))
                errors << line;
            sandboxLine = sandboxLine || line.contains(QLatin1String("sandbox is switched off"));
        }
    }
    QVERIFY2(errors.isEmpty(), qPrintable(errors.join(QLatin1Char('\n'))));
    QCOMPARE(sandboxLine, ::geteuid() == 0);
    FAKEDEVICE_VERIFY_CLEAN(fake);
}

QTEST_GUILESS_MAIN(tst_Launch)
#include "tst_Launch.moc"

/*
 * Checks that g_pinLocalTimeZone() points TZ at the system's zone file when it is unset and keeps
 * a value already set. The program plays two parts: run plainly it is the test, and a case starts
 * the same executable again with --child and a chosen environment. The child prints one line of
 * three fields, which the case splits and compares.
 */
#include "foundation/ProcessSetup.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QProcess>
#include <QtTest>

// Each case runs in a child process, since the time zone is process state.
class tst_ProcessSetup : public QObject
{
    Q_OBJECT

private slots:
    void pinsWhenUnset();
    void leavesUserSettingAlone();

private:
    static QByteArray runChild(const QProcessEnvironment& env);
};

QByteArray tst_ProcessSetup::runChild(const QProcessEnvironment& env)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child") });
    // With nothing on stderr, this text still splits into three parts, so the callers' check of
    // out[0] is what fails then.
    if (!p.waitForFinished(30000) || p.exitCode() != 0)
        return QByteArray("child failed: ") + p.readAllStandardError();
    return p.readAllStandardOutput().trimmed();
}

void tst_ProcessSetup::pinsWhenUnset()
{
    if (!QFileInfo::exists(QStringLiteral("/etc/localtime")))
        QSKIP("this machine has no /etc/localtime");
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("TZ"));
    const QList<QByteArray> out = runChild(env).split(' ');
    QCOMPARE(out.size(), 3);
    QCOMPARE(out[0], QByteArray(":/etc/localtime"));
    // The zone itself is the same before and after: only the lookup changed.
    QCOMPARE(out[1], out[2]);
}

void tst_ProcessSetup::leavesUserSettingAlone()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TZ"), QStringLiteral("JST-9"));
    const QList<QByteArray> out = runChild(env).split(' ');
    QCOMPARE(out.size(), 3);
    QCOMPARE(out[0], QByteArray("JST-9"));
    // POSIX TZ offsets count westward, so JST-9 is nine hours east of UTC: 9 * 3600 = 32400
    // seconds.
    QCOMPARE(out[1], QByteArray("32400"));
    QCOMPARE(out[2], QByteArray("32400"));
}

static int childMain()
{
    // Prints TZ after pinning, and the local offset of a fixed moment before and after.
    const QDateTime moment = QDateTime::fromSecsSinceEpoch(1700000000);
    const int before = moment.toLocalTime().offsetFromUtc();
    g_pinLocalTimeZone();
    const int after = QDateTime::fromSecsSinceEpoch(1700000000).toLocalTime().offsetFromUtc();
    printf("%s %d %d\n", qgetenv("TZ").constData(), before, after);
    return 0;
}

int main(int argc, char** argv)
{
    // Must come before qExec(), which would reject --child as an unknown option.
    if (argc > 1 && qstrcmp(argv[1], "--child") == 0)
        return childMain();
    QCoreApplication app(argc, argv);
    tst_ProcessSetup t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_ProcessSetup.moc"

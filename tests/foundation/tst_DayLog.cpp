/*
 * Checks the dated log files by logging into temporary folders and comparing the bytes that
 * arrive. Tests fix the clock through TestSwitches where the time matters, install the log handler
 * for a folder, send messages through Qt or straight to log_output, and give messages back to the
 * test's own handler before they compare. What needs a real standard output or a real abort runs
 * in a second process: main calls childMain instead of the tests when the first argument is
 * --child. That process has no fixed clock, so its lines are matched by pattern.
 */
#include "foundation/DayLog.h"
#include "foundation/TestSwitches.h"
#include "tests/support/TestTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstring>

namespace {

// The time the log sees in this process. In threadsDoNotMixLines worker threads read it without a
// lock, so it must be set before they start and left alone until they are done.
QDateTime fixedNow;
QDateTime fixedClock() { return fixedNow; }

// Child mode: logs one message of the given kind and ends (or aborts).
int childMain(const char* dir, const char* kind)
{
    logsaver_install_msghandler(QString::fromUtf8(dir), 10);
    if (std::strcmp(kind, "debug") == 0)
        qDebug("to stdout %s", "and file");
    else if (std::strcmp(kind, "warning") == 0)
        qWarning("only in the file");
    else if (std::strcmp(kind, "fatal") == 0)
        qFatal("the end");
    return 0;
}

} // namespace

class tst_DayLog : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void lineFormats_data();
    void lineFormats();
    void dayChangeAndLostFolder();
    void trimsToTheHighestNames();
    void threadsDoNotMixLines();
    void debugGoesToStdoutToo_data();
    void debugGoesToStdoutToo();
    void fatalLineReachesFileBeforeAbort();

private:
    QtMessageHandler m_testHandler = nullptr;
};

void tst_DayLog::initTestCase()
{
    // Qt has no call that only reads the current handler. Installing nullptr returns it, and the
    // next line puts it straight back.
    m_testHandler = qInstallMessageHandler(nullptr);
    qInstallMessageHandler(m_testHandler);
}

// Runs after each test function and each data row, also when a failed check has returned early.
// Without it a failure in the middle of a test would leave the log handler installed, pointing at
// a temporary folder that is already deleted.
void tst_DayLog::cleanup()
{
    qInstallMessageHandler(m_testHandler);
    TestSwitches::reset();
}

void tst_DayLog::lineFormats_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("line");

    QTest::newRow("debug") << int(QtDebugMsg) << QByteArray("Sqlite3DB::open x")
                           << QByteArray("(D 07:05:09) Sqlite3DB::open x\n");
    QTest::newRow("warning") << int(QtWarningMsg) << QByteArray("w") << QByteArray("(W 07:05:09) w\n");
    QTest::newRow("critical") << int(QtCriticalMsg) << QByteArray("c") << QByteArray("(C 07:05:09) c\n");
    QTest::newRow("info is another kind") << int(QtInfoMsg) << QByteArray("i") << QByteArray("(07:05:09) i\n");
    // The percent signs would be eaten if the text were used as a format again, and the inner
    // newline starts no new time stamp. The last two bytes of the text are one UTF-8 character and
    // must arrive as they are.
    QTest::newRow("text unchanged") << int(QtWarningMsg) << QByteArray("100% %1 <b>\nsecond line \xc3\xbc")
                                    << QByteArray("(W 07:05:09) 100% %1 <b>\nsecond line \xc3\xbc\n");
}

void tst_DayLog::lineFormats()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, line);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath(QStringLiteral("qlogs"));
    fixedNow = QDateTime(QDate(2026, 3, 4), QTime(7, 5, 9));
    TestSwitches::get().logClock = fixedClock;
    logsaver_install_msghandler(dir, 10);
    QVERIFY(!QFileInfo::exists(dir)); // created by the first message, not at start

    // Through Qt's own message functions, as the program logs.
    const QtMsgType type = QtMsgType(kind);
    if (type == QtDebugMsg)
        qDebug("%s", text.constData());
    else if (type == QtWarningMsg)
        qWarning("%s", text.constData());
    else if (type == QtCriticalMsg)
        qCritical("%s", text.constData());
    else
        qInfo("%s", text.constData());
    // The same message once more, past Qt's handler. The file then holds the line twice, which
    // shows that both ways in give the same bytes.
    log_output(type, text.constData());
    qInstallMessageHandler(m_testHandler);

    QCOMPARE(QDir(dir).entryList(QDir::Files), QStringList { QStringLiteral("log-20260304.txt") });
    QCOMPARE(TestTools::readFile(dir + QStringLiteral("/log-20260304.txt")), line + line);
}

void tst_DayLog::dayChangeAndLostFolder()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dir = tmp.filePath(QStringLiteral("deep/qlogs"));
    TestSwitches::get().logClock = fixedClock;
    logsaver_install_msghandler(dir, 10);
    // log_output goes on using the folder given at install, even with another handler in place;
    // the calls below rely on that.
    qInstallMessageHandler(m_testHandler);

    fixedNow = QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59));
    log_output(QtWarningMsg, "before midnight");
    fixedNow = QDateTime(QDate(2027, 1, 1), QTime(0, 0, 1));
    log_output(QtWarningMsg, "after midnight");
    QCOMPARE(
        TestTools::readFile(dir + QStringLiteral("/log-20261231.txt")), QByteArray("(W 23:59:59) before midnight\n"));
    QCOMPARE(
        TestTools::readFile(dir + QStringLiteral("/log-20270101.txt")), QByteArray("(W 00:00:01) after midnight\n"));

    // The folder deleted while running comes back with the next message.
    QVERIFY(QDir(tmp.filePath(QStringLiteral("deep"))).removeRecursively());
    fixedNow = QDateTime(QDate(2027, 1, 1), QTime(13, 14, 15));
    log_output(QtCriticalMsg, "again");
    // The exact match shows a fresh file: the line written after midnight went with the folder.
    QCOMPARE(TestTools::readFile(dir + QStringLiteral("/log-20270101.txt")), QByteArray("(C 13:14:15) again\n"));
}

void tst_DayLog::trimsToTheHighestNames()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QDir dir(tmp.path());
    // Twelve plain files of any name (upper case sorts before lower case),
    // plus a hidden file and a folder that neither count nor go.
    const QStringList names { QStringLiteral("log-20260101.txt"), QStringLiteral("log-20260102.txt"),
        QStringLiteral("log-20260103.txt"), QStringLiteral("log-20260104.txt"), QStringLiteral("log-20260105.txt"),
        QStringLiteral("log-20260106.txt"), QStringLiteral("log-20260107.txt"), QStringLiteral("log-20260108.txt"),
        QStringLiteral("log-20260109.txt"), QStringLiteral("log-20260110.txt"), QStringLiteral("Zebra"),
        QStringLiteral("alpha") };
    // The files are made in list order, so Zebra and alpha are the newest and still the ones that
    // go: the name decides and not the age.
    for (const QString& n : names) {
        QFile f(dir.filePath(n));
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    QFile hidden(dir.filePath(QStringLiteral(".aaa")));
    QVERIFY(hidden.open(QIODevice::WriteOnly));
    QVERIFY(dir.mkdir(QStringLiteral("Aaa-folder")));

    // Trimming takes place inside this call, before any message. Twelve plain files against a keep
    // count of 10 leave two to delete.
    logsaver_install_msghandler(tmp.path(), 10);
    qInstallMessageHandler(m_testHandler);

    QStringList left = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    QStringList expected = names; // "Zebra" and "alpha" are the lowest names, day files or not
    expected.removeOne(QStringLiteral("Zebra"));
    expected.removeOne(QStringLiteral("alpha"));
    expected << QStringLiteral(".aaa") << QStringLiteral("Aaa-folder");
    std::sort(left.begin(), left.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(left, expected);

    // Fewer files than the keep count: nothing goes.
    logsaver_install_msghandler(tmp.path(), 10);
    qInstallMessageHandler(m_testHandler);
    QCOMPARE(dir.entryList(QDir::Files).size(), 10);
    // A missing folder is not created at start.
    logsaver_install_msghandler(tmp.filePath(QStringLiteral("none")), 10);
    qInstallMessageHandler(m_testHandler);
    QVERIFY(!QFileInfo::exists(tmp.filePath(QStringLiteral("none"))));
}

void tst_DayLog::threadsDoNotMixLines()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    fixedNow = QDateTime(QDate(2026, 5, 6), QTime(1, 2, 3));
    TestSwitches::get().logClock = fixedClock;
    logsaver_install_msghandler(tmp.path(), 10);

    const int threads = 6;
    const int perThread = 300;
    QList<QThread*> workers;
    for (int t = 0; t < threads; ++t) {
        workers.append(QThread::create([t] {
            // Each thread repeats a letter of its own, 200 times, so a piece of another thread's
            // line shows up in the text.
            const QByteArray pad(200, char('a' + t));
            for (int i = 0; i < perThread; ++i)
                qWarning("%d-%d-%s", t, i, pad.constData());
        }));
        workers.last()->start();
    }
    for (QThread* w : workers) {
        // All threads must be finished before the handler is changed below, or their last messages
        // would miss the file.
        QVERIFY(w->wait(60000));
        delete w;
    }
    qInstallMessageHandler(m_testHandler);

    const QList<QByteArray> lines = TestTools::readFile(tmp.filePath(QStringLiteral("log-20260506.txt"))).split('\n');
    // 6 * 300 lines each end in a newline, so the split gives 1800 pieces and an empty one after
    // the last newline: 1801.
    QCOMPARE(lines.size(), threads * perThread + 1);
    QVERIFY(lines.last().isEmpty());
    // The third group takes the first pad letter and \3{199} asks for the same one 199 times more,
    // which makes 200. A line cut short or mixed fails the match.
    const QRegularExpression re(QStringLiteral("^\\(W 01:02:03\\) (\\d)-(\\d+)-([a-z])\\3{199}$"));
    QSet<QString> seen;
    for (int i = 0; i < lines.size() - 1; ++i) {
        const QString l = QString::fromUtf8(lines.at(i));
        const auto m = re.match(l);
        QVERIFY2(m.hasMatch(), qPrintable(l.left(80)));
        // The letter must belong to the thread number in the same line: thread 2 writes c, and c -
        // a is 2.
        QCOMPARE(m.captured(3).at(0).unicode() - u'a', m.captured(1).toInt());
        seen.insert(m.captured(1) + QLatin1Char('-') + m.captured(2));
    }
    // The line count alone would not notice one line lost and another written twice; the number of
    // distinct keys does.
    QCOMPARE(seen.size(), threads * perThread);
}

void tst_DayLog::debugGoesToStdoutToo_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("stdoutText");
    QTest::addColumn<QString>("linePattern");
    QTest::newRow("debug") << "debug" << QByteArray("to stdout and file\n")
                           << "^\\(D \\d\\d:\\d\\d:\\d\\d\\) to stdout and file\n$";
    QTest::newRow("warning") << "warning" << QByteArray() << "^\\(W \\d\\d:\\d\\d:\\d\\d\\) only in the file\n$";
}

void tst_DayLog::debugGoesToStdoutToo()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, stdoutText);
    QFETCH(QString, linePattern);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QProcess p;
    p.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), tmp.path(), kind });
    QVERIFY(p.waitForFinished(30000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput(), stdoutText);

    const QStringList files = QDir(tmp.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    QVERIFY2(QRegularExpression(QStringLiteral("^log-\\d{8}\\.txt$")).match(files.first()).hasMatch(),
        qPrintable(files.first()));
    // Takes the digits after the dash, 20260304 from log-20260304.txt. Eight digits such as
    // 20261399 pass the pattern above but are no date.
    QVERIFY(QDate::fromString(files.first().mid(4, 8), QStringLiteral("yyyyMMdd")).isValid());
    const QString content = QString::fromUtf8(TestTools::readFile(tmp.filePath(files.first())));
    QVERIFY2(QRegularExpression(linePattern).match(content).hasMatch(), qPrintable(content));
}

void tst_DayLog::fatalLineReachesFileBeforeAbort()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    QProcess p;
    p.start(
        QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), tmp.path(), QStringLiteral("fatal") });
    QVERIFY(p.waitForFinished(30000));
    // qFatal ends in an abort, which QProcess reports as a crash. What the file holds now was
    // therefore written before the process died.
    QCOMPARE(p.exitStatus(), QProcess::CrashExit);
    QVERIFY(p.readAllStandardOutput().isEmpty());
    const QStringList files = QDir(tmp.path()).entryList(QDir::Files);
    QCOMPARE(files.size(), 1);
    const QString content = QString::fromUtf8(TestTools::readFile(tmp.filePath(files.first())));
    QVERIFY2(QRegularExpression(QStringLiteral("^\\(F \\d\\d:\\d\\d:\\d\\d\\) the end\n$")).match(content).hasMatch(),
        qPrintable(content));
}

int main(int argc, char** argv)
{
    // Decided before the application object and QtTest are set up, so the child has no test
    // handler and no test output. The count check covers argv[2] and argv[3].
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0)
        return childMain(argv[2], argv[3]);
    QCoreApplication app(argc, argv);
    tst_DayLog t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_DayLog.moc"

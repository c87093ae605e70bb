// Start-up and exit of the program, each start in a process of its own: the
// data folder is decided once per run.
#include "app/AppStart.h"
#include "app/MainWindow.h"
#include "foundation/FileUtils.h"
#include "foundation/TestSwitches.h"
#include "foundation/Tips.h"
#include "presentation/KikBubbleViewMgr.h"
#include "tests/fakedevice/FakeDevice.h"
#include "tests/support/ModalWatcher.h"
#include "tests/support/PrivateDirHolder.h"
#include "tests/support/TestTools.h"

#include <QApplication>
#include <QDirIterator>
#include <QLabel>
#include <QProcess>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using TestTools::sl;

int g_fakeVersion = 7;
int fakeWrapperVersion() { return g_fakeVersion; }

const QString kProductId = QStringLiteral("5E0C1A9B3F7D24E68C0B4A2F9D1E6C83");

// Child mode. Prints one "key=value" line per fact, the boxes it saw among them.
int childMain(int argc, char* argv[])
{
    const QByteArray mode = argv[2];
    g_fakeVersion = std::atoi(argv[3]);
    KikBubbleViewMgr::registerUrlScheme();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QTextStream out(stdout);

    fakedevice::FakeDevice fake;
    if (!fake.start())
        return 90;
    fake.exportAddress();

    QList<QUrl> opened;
    QList<mode_t> openedUnder; // the process's umask as each was opened
    TestSwitches::get().desktopOpener = [&opened, &openedUnder](const QUrl& url) {
        opened.append(url);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        openedUnder.append(mask);
        return true;
    };

    QString redirected;
    if (mode == "badlink") {
        // A redirect file that names no folder: the data stays where it was,
        // and the day log says why.
        QDir().mkpath(g_defaultSaveDirPath());
        QFile link(QDir(g_defaultSaveDirPath()).absoluteFilePath(kProductId + QStringLiteral(".redirect")));
        if (!link.open(QIODevice::WriteOnly) || link.write("/no/such/folder\n") != 16)
            return 91;
        link.close();
    }
    if (mode == "storage") {
        // A redirected data folder, fixed for the run, then the default base
        // folder removed: the program works in the redirected one and warns.
        redirected = QDir(QDir::homePath()).absoluteFilePath(QStringLiteral("elsewhere"));
        QDir().mkpath(redirected);
        QDir().mkpath(g_defaultSaveDirPath());
        g_setDataSaveDirLink(redirected);
        out << "data=" << g_dataSaveDir().absolutePath() << '\n';
        QDir(g_defaultSaveDirPath()).removeRecursively();
        out << "basegone=" << (QFileInfo::exists(g_defaultSaveDirPath()) ? 0 : 1) << '\n';
        out << "base=" << g_defaultSaveDirPath() << '\n';
    }

    // The storage warning's link is clicked inside the real box; the other
    // boxes are answered through the switch. On a busy machine the 10-second
    // tip may come before the window closes: a second answer.
    ModalWatcher watcher; // also closes a box the switch was not told about
    if (mode == "storage") {
        watcher.pressButton(QMessageBox::Ok, [](QWidget* box) {
            if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
                if (!label->openExternalLinks())
                    emit label->linkActivated(QStringLiteral("http://127.0.0.1:1/tutorial/x.html"));
            }
        });
        watcher.pressButton(QMessageBox::Ok);
    } else {
        Tips::setNextAnswer(QMessageBox::Ok);
        Tips::setNextAnswer(QMessageBox::Ok);
    }

    // Once the window shows, note it and close it the way the user does.
    int windowsShown = 0;
    QTimer closer;
    closer.setInterval(50);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* mw = qobject_cast<MainWindow*>(w);
            const bool boxesDone
                = mode == "storage" ? !watcher.shown().isEmpty() && watcher.pendingAnswers() < 2 : true;
            if (mw && mw->isVisible() && boxesDone && windowsShown == 0) {
                ++windowsShown;
                out << "title=" << mw->windowTitle() << '\n';
                if (mode == "opener") {
                    g_openLink(QStringLiteral("http://127.0.0.1:1/page.html"));
                    const mode_t mask = ::umask(0);
                    ::umask(mask);
                    out << "umask=" << QString::number(mask, 8) << '\n';
                }
                if (mode != "hold") {
                    mw->close();
                } else {
                    // Running until the test closes the input.
                    out << "shown=window" << Qt::endl;
                    auto* input = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, mw);
                    QObject::connect(input, &QSocketNotifier::activated, mw, [mw, input] {
                        char c = 0;
                        if (::read(STDIN_FILENO, &c, 1) <= 0) {
                            input->setEnabled(false);
                            mw->close();
                        }
                    });
                }
            }
        }
    });
    closer.start();

    const int result = runVellomarine(app, &fakeWrapperVersion);
    closer.stop();
    out << "result=" << result << '\n';
    out << "windows=" << windowsShown << '\n';
    // The boxes the switch answered, then the windows shown.
    QList<QPair<int, QString>> boxes;
    for (int i = 0; i < Tips::answeredTexts().size(); ++i)
        boxes.append({ Tips::answeredIcons().at(i), Tips::answeredTexts().at(i) });
    for (const ModalWatcher::Shown& s : watcher.shown())
        boxes.append({ s.icon, s.text });
    for (const auto& [icon, text] : boxes) {
        if (!text.contains(QStringLiteral("Failed to Detect Your Phone.")))
            out << "box=" << icon << '|' << text << '\n';
    }
    for (const QUrl& u : opened)
        out << "opened=" << u.toString() << '\n';
    for (const mode_t mask : openedUnder)
        out << "openedunder=" << QString::number(mask, 8) << '\n';
    const QString base = redirected.isEmpty() ? g_defaultSaveDirPath() : redirected;
    const QDir data(QDir(base).absoluteFilePath(kProductId));
    out << "qlogs=" << (QFileInfo(data.absoluteFilePath(QStringLiteral("qlogs"))).isDir() ? 1 : 0) << '\n';
    const QDir logs(data.absoluteFilePath(QStringLiteral("qlogs")));
    for (const QString& name : logs.entryList(QDir::Files)) {
        QFile f(logs.absoluteFilePath(name));
        if (!f.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray& line : f.readAll().split('\n')) {
            if (line.contains("link file"))
                out << "logged=" << QString::fromUtf8(line) << '\n';
        }
    }
    out << "problems=" << watcher.problems().join(QLatin1Char(';')) << '\n';
    out << "shown=" << watcher.shown().size() << '\n';
    out.flush();
    TestSwitches::reset();
    return 0;
}

} // namespace

class tst_AppStart : public QObject
{
    Q_OBJECT

private slots:
    void wrongWrapperVersion_data();
    void wrongWrapperVersion();
    void normalStartAndClose();
    void storageWarning_data();
    void storageWarning();
    void ignoredRedirectLogged();
    void startRemovesWhatKilledRunsLeft();
    void secondStartOnTheSameDataFolder_data();
    void secondStartOnTheSameDataFolder();
    void killedRunsLockTakenOver_data();
    void killedRunsLockTakenOver();
    void dataFolderIsTheUsersAlone();
    void openedProgramsGetTheUsersUmask();

private:
    // The environment of a child whose HOME and XDG folders lie in root; tmp:
    // the temporary folder of the run (default: one in root).
    static QProcessEnvironment childEnvironment(
        const QString& root, const QString& webHost = QString(), const QString& tmp = QString());
    static void startChild(QProcess& p, const QProcessEnvironment& env, const QString& mode, int version = 7);
    // Waits for the child's end; its facts, "exit" its exit code.
    static QMap<QByteArray, QStringList> factsOf(QProcess& p);
    // A child run to its end, in a fresh root unless one is given.
    QMap<QByteArray, QStringList> runChild(const QString& mode, int version, const QString& webHost = QString(),
        const QString& tmp = QString(), const QString& root = QString());
};

QProcessEnvironment tst_AppStart::childEnvironment(const QString& root, const QString& webHost, const QString& tmp)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : { "home", "data", "config", "cache", "tmp" })
        QDir().mkpath(QDir(root).filePath(QString::fromLatin1(sub)));
    env.insert(QStringLiteral("HOME"), QDir(root).filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QDir(root).filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(root).filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), QDir(root).filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("TMPDIR"), tmp.isEmpty() ? QDir(root).filePath(QStringLiteral("tmp")) : tmp);
    if (webHost.isEmpty())
        env.remove(QStringLiteral("VELLOMARINE_WEB_HOST"));
    else
        env.insert(QStringLiteral("VELLOMARINE_WEB_HOST"), webHost);
    return env;
}

void tst_AppStart::startChild(QProcess& p, const QProcessEnvironment& env, const QString& mode, int version)
{
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), mode, QString::number(version) });
}

QMap<QByteArray, QStringList> tst_AppStart::factsOf(QProcess& p)
{
    QMap<QByteArray, QStringList> facts;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
    }
    const QString text = QString::fromUtf8(p.readAllStandardOutput());
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            facts[line.left(eq).toUtf8()].append(line.mid(eq + 1));
    }
    facts["exit"].append(QString::number(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1));
    if (facts.value("exit").value(0) != QLatin1String("0"))
        qWarning().noquote() << p.readAllStandardError();
    return facts;
}

QMap<QByteArray, QStringList> tst_AppStart::runChild(
    const QString& mode, int version, const QString& webHost, const QString& tmp, const QString& root)
{
    QTemporaryDir home;
    if (!home.isValid())
        return {};
    QProcess p;
    startChild(p, childEnvironment(root.isEmpty() ? home.path() : root, webHost, tmp), mode, version);
    return factsOf(p);
}

void tst_AppStart::wrongWrapperVersion_data()
{
    QTest::addColumn<int>("version");
    QTest::newRow("6") << 6;
    QTest::newRow("8") << 8;
}

void tst_AppStart::wrongWrapperVersion()
{
    QFETCH(int, version);
    const auto facts = runChild(QStringLiteral("plain"), version);
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("result"), sl({ "1" }));
    QCOMPARE(facts.value("windows"), sl({ "0" }));
    QCOMPARE(facts.value("qlogs"), sl({ "0" }));
    const QStringList boxes = facts.value("box");
    QCOMPARE(boxes.size(), 1);
    QVERIFY2(boxes.at(0).startsWith(QString::number(int(QMessageBox::Critical)) + QLatin1Char('|')),
        qPrintable(boxes.at(0)));
    QVERIFY2(boxes.at(0).contains(QStringLiteral("invalid libsqlite_qt.")), qPrintable(boxes.at(0)));
    QCOMPARE(facts.value("problems"), sl({ "" }));
    QCOMPARE(facts.value("shown"), sl({ "0" })); // answered through the switch
}

void tst_AppStart::normalStartAndClose()
{
    const auto facts = runChild(QStringLiteral("plain"), 7);
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("windows"), sl({ "1" }));
    QCOMPARE(facts.value("title"), sl({ "Vellomarine Pardolex for Linux" }));
    QCOMPARE(facts.value("result"), sl({ "0" })); // the loop's code after the window closed
    QCOMPARE(facts.value("box"), QStringList());
    QCOMPARE(facts.value("shown"), sl({ "0" }));
    QCOMPARE(facts.value("qlogs"), sl({ "1" }));
}

void tst_AppStart::storageWarning_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("howTo");
    // The Mac's tutorial page does not help on Linux, with a host or without.
    QTest::newRow("no host") << QString() << QStringLiteral("Please allow Vellomarine to write to the folder %1.");
    QTest::newRow("host set") << QStringLiteral("127.0.0.1:1")
                              << QStringLiteral("Please allow Vellomarine to write to the folder %1.");
}

void tst_AppStart::storageWarning()
{
    QFETCH(QString, host);
    QFETCH(QString, howTo);
    const auto facts = runChild(QStringLiteral("storage"), 7, host);
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("basegone"), sl({ "1" }));
    QVERIFY(facts.value("data").value(0).contains(QStringLiteral("/elsewhere/")));
    const QStringList boxes = facts.value("box");
    QCOMPARE(boxes.size(), 1);
    QCOMPARE(boxes.at(0),
        QString::number(int(QMessageBox::Warning)) + QLatin1Char('|') + howTo.arg(facts.value("base").value(0)));
    // The box's links go through the one desktop opener.
    QCOMPARE(facts.value("opened"), sl({ "http://127.0.0.1:1/tutorial/x.html" }));
    // Then a normal start in the redirected folder.
    QCOMPARE(facts.value("windows"), sl({ "1" }));
    QCOMPARE(facts.value("result"), sl({ "0" }));
    QCOMPARE(facts.value("qlogs"), sl({ "1" }));
}

void tst_AppStart::ignoredRedirectLogged()
{
    const auto facts = runChild(QStringLiteral("badlink"), 7);
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("windows"), sl({ "1" }));
    QCOMPARE(facts.value("qlogs"), sl({ "1" })); // in the default data folder
    const QStringList logged = facts.value("logged");
    QCOMPARE(logged.size(), 1);
    QVERIFY2(logged.at(0).startsWith(QLatin1String("(W ")), qPrintable(logged.at(0)));
    QVERIFY2(
        logged.at(0).contains(QStringLiteral(".redirect names \"/no/such/folder\", which is not an existing folder")),
        qPrintable(logged.at(0)));
}

// A run killed (as a crash does) during a flow leaves its private folder with
// the plain copies in it; the next start removes it, and leaves the folder of
// a run that is still going.
void tst_AppStart::startRemovesWhatKilledRunsLeft()
{
    QTemporaryDir tmp;
    PrivateDirHolder killed(tmp.path());
    PrivateDirHolder live(tmp.path());
    const QString killedDir = killed.dir;
    const QString liveDir = live.dir;
    QVERIFY(!killedDir.isEmpty() && !liveDir.isEmpty() && killedDir != liveDir);
    QVERIFY(killed.kill());
    QVERIFY(QFileInfo::exists(killedDir + QStringLiteral("/Manifest-decrypted.db")));

    const auto facts = runChild(QStringLiteral("plain"), 7, QString(), tmp.path());
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("windows"), sl({ "1" }));
    QVERIFY(!QFileInfo::exists(killedDir));
    QVERIFY(QFileInfo::exists(liveDir + QStringLiteral("/Manifest-decrypted.db")));
    QVERIFY(live.end());
}

namespace {

// Every entry under path (links not followed) with its mode, size and time
// of change, one line each, sorted; what lies under skip is left out.
QStringList treeListing(const QString& path, const QString& skip = QString())
{
    QStringList lines;
    QDirIterator it(
        path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString entry = it.next();
        if (!skip.isEmpty() && entry.startsWith(skip))
            continue;
        struct stat st
        {
        };
        if (::lstat(QFile::encodeName(entry).constData(), &st) != 0)
            continue;
        lines << QStringLiteral("%1 %2 %3 %4.%5")
                     .arg(entry)
                     .arg(st.st_mode, 0, 8)
                     .arg(qint64(st.st_size))
                     .arg(qint64(st.st_mtim.tv_sec))
                     .arg(qint64(st.st_mtim.tv_nsec));
    }
    lines.sort();
    return lines;
}

QString dataFolderIn(const QString& root)
{
    return QDir(root).filePath(QStringLiteral("data/VelloMarine/") + kProductId);
}

// Makes the default base folder of the child in root point at base.
bool redirect(const QString& root, const QString& base)
{
    return TestTools::writeFile(
        QDir(root).filePath(QStringLiteral("data/VelloMarine/") + kProductId + QStringLiteral(".redirect")),
        QFile::encodeName(base));
}

// Waits until the child says its window is up.
bool waitForWindow(QProcess& p)
{
    QByteArray out;
    while (!out.contains("shown=window\n")) {
        if (!p.waitForReadyRead(120000))
            return false;
        out += p.readAllStandardOutput();
    }
    return true;
}

} // namespace

void tst_AppStart::secondStartOnTheSameDataFolder_data()
{
    QTest::addColumn<bool>("redirected");
    QTest::newRow("same home") << false;
    // Another home whose redirect file names the same folder.
    QTest::newRow("redirected data folder") << true;
}

// While a run holds the data folder, a second start on it says that the
// program is already running and ends: no window, no day log line, no sweep
// of the private folders, nothing of the data folder changed.
void tst_AppStart::secondStartOnTheSameDataFolder()
{
    QFETCH(bool, redirected);
    QTemporaryDir firstRoot;
    QTemporaryDir secondRoot;
    QTemporaryDir shared; // the redirect's folder
    QTemporaryDir tmp;
    if (redirected) {
        QVERIFY(redirect(firstRoot.path(), shared.path()));
        QVERIFY(redirect(secondRoot.path(), shared.path()));
    }
    QProcess first;
    startChild(first, childEnvironment(firstRoot.path(), QString(), tmp.path()), QStringLiteral("hold"));
    auto stop = qScopeGuard([&first] {
        first.kill();
        first.waitForFinished();
    });
    QVERIFY2(waitForWindow(first), first.readAllStandardError().constData());
    const QString data = redirected ? QDir(shared.path()).filePath(kProductId) : dataFolderIn(firstRoot.path());
    QVERIFY(QFileInfo(data + QStringLiteral("/qlogs")).isDir());
    // What a killed run left: a start that runs removes it.
    PrivateDirHolder killed(tmp.path());
    QVERIFY(!killed.dir.isEmpty());
    QVERIFY(killed.kill());
    const QStringList before = treeListing(data, data + QStringLiteral("/qlogs/"));
    const QStringList logsBefore = QDir(data + QStringLiteral("/qlogs")).entryList(QDir::Files);
    QByteArray logBytes;
    for (const QString& name : logsBefore)
        logBytes += TestTools::readFile(data + QStringLiteral("/qlogs/") + name);

    const auto facts = runChild(
        QStringLiteral("plain"), 7, QString(), tmp.path(), redirected ? secondRoot.path() : firstRoot.path());
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("result"), sl({ "1" }));
    QCOMPARE(facts.value("windows"), sl({ "0" }));
    QCOMPARE(facts.value("box"),
        QStringList { QString::number(int(QMessageBox::NoIcon)) // Tips::info: a picture of its own
            + QStringLiteral("|Vellomarine Pardolex is already running.") });
    QCOMPARE(treeListing(data, data + QStringLiteral("/qlogs/")), before);
    QCOMPARE(QDir(data + QStringLiteral("/qlogs")).entryList(QDir::Files), logsBefore);
    QByteArray logBytesAfter;
    for (const QString& name : logsBefore)
        logBytesAfter += TestTools::readFile(data + QStringLiteral("/qlogs/") + name);
    // The first run may have written meanwhile; the second wrote nothing.
    QVERIFY(logBytesAfter.startsWith(logBytes));
    QVERIFY(!logBytesAfter.contains("PrivateTempDir"));
    QVERIFY(QFileInfo::exists(killed.dir + QStringLiteral("/Manifest-decrypted.db")));
    if (redirected)
        QVERIFY(!QFileInfo::exists(dataFolderIn(secondRoot.path())));

    // The first run goes on and ends as usual.
    QCOMPARE(first.state(), QProcess::Running);
    first.closeWriteChannel();
    const auto firstFacts = factsOf(first);
    QCOMPARE(firstFacts.value("exit"), sl({ "0" }));
    QCOMPARE(firstFacts.value("result"), sl({ "0" }));
    QCOMPARE(firstFacts.value("box"), QStringList());
}

void tst_AppStart::killedRunsLockTakenOver_data()
{
    QTest::addColumn<bool>("empty");
    QTest::newRow("killed holder") << false;
    // A run ended before it wrote its process id, long ago.
    QTest::newRow("lock naming no holder") << true;
}

// A run killed while it held the data folder leaves its lock behind; the
// next start takes it over and runs.
void tst_AppStart::killedRunsLockTakenOver()
{
    QFETCH(bool, empty);
    QTemporaryDir root;
    const QString lock = dataFolderIn(root.path()) + QStringLiteral("/vellomarine.lock");
    if (empty) {
        QVERIFY(TestTools::writeFile(lock, QByteArray()));
        const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
        QFile f(lock);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(old, QFileDevice::FileModificationTime));
    } else {
        QProcess first;
        startChild(first, childEnvironment(root.path()), QStringLiteral("hold"));
        QVERIFY2(waitForWindow(first), first.readAllStandardError().constData());
        first.kill();
        QVERIFY(first.waitForFinished(30000));
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);
    }
    QVERIFY(QFileInfo::exists(lock));

    const auto facts = runChild(QStringLiteral("plain"), 7, QString(), QString(), root.path());
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("windows"), sl({ "1" }));
    QCOMPARE(facts.value("result"), sl({ "0" }));
    QCOMPARE(facts.value("box"), QStringList());
}

// Started under the common umask 022, the program makes everything of its
// data folder the user's alone: what it makes, and what earlier runs made in
// a data folder and in the phones' temporary backups; a link in the data
// folder is not followed.
void tst_AppStart::dataFolderIsTheUsersAlone()
{
    QTemporaryDir root;
    QTemporaryDir outside;
    const QString data = dataFolderIn(root.path());
    const QString backups = QDir(root.path()).filePath(QStringLiteral("data/VelloMarine/__vellomarine_iosbk_temp"));
    const mode_t old = ::umask(022);
    auto restore = qScopeGuard([old] { ::umask(old); });
    // As a run with that umask left them.
    QVERIFY(TestTools::writeFile(data + QStringLiteral("/local_databases/Walk Plain.db/vellomarine-kik.db"), "db"));
    QVERIFY(TestTools::writeFile(data + QStringLiteral("/last-adv"), "adv"));
    QVERIFY(TestTools::writeFile(backups + QStringLiteral("/kik/00008030-000A11112222333B/Manifest.db"), "plain"));
    QVERIFY(TestTools::writeFile(outside.filePath(QStringLiteral("theirs/file")), "outside"));
    QVERIFY(::chmod(QFile::encodeName(outside.filePath(QStringLiteral("theirs"))).constData(), 0755) == 0);
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("theirs")), data + QStringLiteral("/linked")));
    QVERIFY(QFile::link(outside.filePath(QStringLiteral("theirs/file")), data + QStringLiteral("/linked-file")));
    QCOMPARE(QFileInfo(data).permissions() & QFileDevice::ReadOther, QFileDevice::ReadOther);

    const auto facts = runChild(QStringLiteral("plain"), 7, QString(), QString(), root.path());
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("windows"), sl({ "1" }));

    QStringList wrong;
    int files = 0;
    for (const QString& top : { data, backups }) {
        for (const QString& line : treeListing(top)) {
            const QStringList parts = line.split(QLatin1Char(' '));
            const uint mode = parts.at(parts.size() - 3).toUInt(nullptr, 8);
            if (S_ISLNK(mode))
                continue;
            files += S_ISREG(mode) ? 1 : 0;
            if ((mode & 0777) != (S_ISDIR(mode) ? 0700u : 0600u))
                wrong << line;
        }
        struct stat st
        {
        };
        QVERIFY(::lstat(QFile::encodeName(top).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 0777, 0700u);
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
    // The day log is among them.
    QVERIFY(!QDir(data + QStringLiteral("/qlogs")).entryList(QDir::Files).isEmpty());
    QVERIFY(files >= 4);
    // What the links name is left as it was.
    QCOMPARE(QFileInfo(outside.filePath(QStringLiteral("theirs"))).permissions() & QFileDevice::ReadOther,
        QFileDevice::ReadOther);
    QCOMPARE(QFileInfo(outside.filePath(QStringLiteral("theirs/file"))).permissions() & QFileDevice::ReadOther,
        QFileDevice::ReadOther);
}

// What the desktop's opener starts makes the user's own files: it starts
// with the umask the program was started with; the program's own stays.
void tst_AppStart::openedProgramsGetTheUsersUmask()
{
    const mode_t old = ::umask(027);
    QTemporaryDir root;
    QProcess p;
    startChild(p, childEnvironment(root.path()), QStringLiteral("opener"));
    ::umask(old);
    const auto facts = factsOf(p);
    QCOMPARE(facts.value("exit"), sl({ "0" }));
    QCOMPARE(facts.value("windows"), sl({ "1" }));
    QCOMPARE(facts.value("opened"), sl({ "http://127.0.0.1:1/page.html" }));
    QCOMPARE(facts.value("openedunder"), sl({ "27" }));
    QCOMPARE(facts.value("umask"), sl({ "77" }));
}

int main(int argc, char* argv[])
{
    if (argc >= 4 && std::strcmp(argv[1], "--child") == 0)
        return childMain(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], PrivateDirHolder::argument) == 0) {
        QCoreApplication app(argc, argv);
        return PrivateDirHolder::main();
    }
    QApplication app(argc, argv);
    tst_AppStart t;
    return QTest::qExec(&t, argc, argv);
}

#include "tst_AppStart.moc"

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
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <cstdio>
#include <cstring>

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
    TestSwitches::get().desktopOpener = [&opened](const QUrl& url) {
        opened.append(url);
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
                mw->close();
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

private:
    // tmp: the temporary folder of the run (default: a fresh one).
    QMap<QByteArray, QStringList> runChild(
        const QString& mode, int version, const QString& webHost = QString(), const QString& tmp = QString());
};

QMap<QByteArray, QStringList> tst_AppStart::runChild(
    const QString& mode, int version, const QString& webHost, const QString& tmp)
{
    QMap<QByteArray, QStringList> facts;
    QTemporaryDir home;
    if (!home.isValid())
        return facts;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* sub : { "home", "data", "config", "cache", "tmp" })
        QDir().mkpath(home.filePath(QString::fromLatin1(sub)));
    env.insert(QStringLiteral("HOME"), home.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("TMPDIR"), tmp.isEmpty() ? home.filePath(QStringLiteral("tmp")) : tmp);
    if (webHost.isEmpty())
        env.remove(QStringLiteral("VELLOMARINE_WEB_HOST"));
    else
        env.insert(QStringLiteral("VELLOMARINE_WEB_HOST"), webHost);
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), mode, QString::number(version) });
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

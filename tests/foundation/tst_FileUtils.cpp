/*
 * Checks the file helpers against real files, folders, links and FIFOs in temporary folders:
 * joining and naming paths, hashing, escaping, opening, copying, deleting, and finding the data
 * folder. Where a test has a twin ending in _data, the twin fills a table and the test runs once
 * for each row. The data folder is settled once per process, so the binary has a second mode:
 * main() hands "--child" to childMain(), which prints facts as key=value lines. runChild() starts
 * that mode with its own XDG_DATA_HOME and returns the lines, which the tests compare by position.
 * A second child with the same data home stands for the next start of the program.
 */
#include "foundation/FileUtils.h"
#include "foundation/TestSwitches.h"
#include "foundation/UserNotice.h"
#include "tests/support/PipeWatchdog.h"
#include "tests/support/TestTools.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Names both the data folder, <base>/<kId>, and the link file beside it, <base>/<kId>.redirect.
// The expected paths are built from it, so it has to equal the name the tested functions use.
const QString kId = QStringLiteral("5E0C1A9B3F7D24E68C0B4A2F9D1E6C83");

// Child mode: the data folder is decided once per process, so each
// resolution is looked at in a process of its own. Prints one line per fact.
int childMain(const char* mode)
{
    // The parent compares the lines in order, so a new fact or a changed order here needs the same
    // change in the tests that call runChild().
    QTextStream out(stdout);
    // This first call settles the folder for the rest of the process and also creates it, which is
    // why the next fact is expected to be 1 even under an empty data home.
    const QDir first = g_dataSaveDir();
    out << "data=" << first.absolutePath() << '\n';
    out << "exists=" << (first.exists() ? 1 : 0) << '\n';
    // Printed only when a link was passed over, so the parent can tell from a count of two or
    // three lines whether there was a reason.
    if (!g_dataSaveDirLinkIgnored().isEmpty())
        out << "ignored=" << g_dataSaveDirLinkIgnored() << '\n';
    // A mode that matches neither name, such as "plain", ends after the facts above.
    if (std::strcmp(mode, "relink") == 0) {
        // A link written during the run changes nothing until the next start.
        const QString other = g_osAppDir().absoluteFilePath(QStringLiteral("other-base"));
        // The folder has to exist first: a link that names no existing folder reads back as empty,
        // and the "link=" fact would then show nothing.
        QDir().mkpath(other);
        g_setDataSaveDirLink(other);
        out << "link=" << g_dataSaveDirLink() << '\n';
        out << "again=" << g_dataSaveDir().absolutePath() << '\n';
    } else if (std::strcmp(mode, "recreate") == 0) {
        // Removes the folder without telling the tested code, as a user might during a run. The
        // "gone" fact proves that it went, so that a later "exists=1" means a new folder.
        QDir(first.absolutePath()).removeRecursively();
        out << "gone=" << (QFileInfo::exists(first.absolutePath()) ? 0 : 1) << '\n';
        out << "again=" << g_dataSaveDir().absolutePath() << '\n';
        // Looks at the disk by path, without calling g_dataSaveDir() again. It has to come after
        // the "again" line, since that call is what brings the folder back.
        out << "exists=" << (QFileInfo(first.absolutePath()).isDir() ? 1 : 0) << '\n';
        out << "localdb=" << g_localDbDir().absolutePath() << '\n';
        out << "exists=" << (g_localDbDir().exists() ? 1 : 0) << '\n';
    }
    return 0;
}

} // namespace

class tst_FileUtils : public QObject
{
    Q_OBJECT

private slots:
    void joinPathInside_data();
    void joinPathInside();
    void formatFileName_data();
    void formatFileName();
    void getValidFilePath_data();
    void getValidFilePath();
    void fitFileName_data();
    void fitFileName();
    void md5_data();
    void md5();
    void htmlEncode_data();
    void htmlEncode();
    void delDirCascade();
    void openOutsideFile_data();
    void openOutsideFile();
    void openOutsideFileWithinSize_data();
    void openOutsideFileWithinSize();
    void specialEntry();
    void copyOutsideFile_data();
    void copyOutsideFile();
    void copyOutsideFileKeepsHoles();
    void delDirCascadeOnLinkOrNothing();
    void delDirCascadeOfDeepTree();
    void delDirCascadeInside_data();
    void delDirCascadeInside();
    void openGoesThroughOneReplaceableFunction();
    void failedOpenIsTold_data();
    void failedOpenIsTold();
    void dataFolder_data();
    void dataFolder();
    void dataFolderResolvedOncePerRun();
    void dataFolderRecreatedWhenDeleted();
    void linkFileWrittenOnlyIntoExistingBase();

private:
    // Gives the child's output lines, or a single line beginning "child failed:" with its error
    // output, so that a comparison in the caller fails with the reason in view.
    QStringList runChild(const QString& mode, const QString& dataHome);
};

void tst_FileUtils::joinPathInside_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected"); // "<null>" for refused

    // A marker is needed because a null QString compares equal to an empty one; the table could
    // not otherwise say that a refusal is meant.
    const QString refused = QStringLiteral("<null>");
    QTest::newRow("plain") << "/b/root"
                           << "a/b.txt"
                           << "/b/root/a/b.txt";
    QTest::newRow("empty name is the base") << "/b/root"
                                            << ""
                                            << "/b/root";
    QTest::newRow("base cleaned") << "/b//root/"
                                  << "x"
                                  << "/b/root/x";
    QTest::newRow("doubled and closing slashes") << "/b/root"
                                                 << "a//b/"
                                                 << "/b/root/a/b";
    // Only a part that is exactly "." or ".." is refused. Dots at the start or end of a longer
    // name are ordinary characters.
    QTest::newRow("dot names are fine") << "/b/root"
                                        << ".hidden/..x/x.."
                                        << "/b/root/.hidden/..x/x..";
    // On Linux a backslash may stand in a file name, so this is one part named "a\..\b" and holds
    // no parent step.
    QTest::newRow("backslash is a plain character") << "/b/root"
                                                    << "a\\..\\b"
                                                    << "/b/root/a\\..\\b";
    QTest::newRow("absolute") << "/b/root"
                              << "/etc/passwd" << refused;
    QTest::newRow("parent") << "/b/root"
                            << "../x" << refused;
    // Two steps down and three up end one above the base, at "/b/x".
    QTest::newRow("parent deep inside") << "/b/root"
                                        << "a/b/../../../x" << refused;
    // This would clean to "/b/root/b", which is inside, yet it is refused: a parent step is turned
    // down as such, without working out where the path ends.
    QTest::newRow("parent that stays inside") << "/b/root"
                                              << "a/../b" << refused;
    QTest::newRow("dot") << "/b/root"
                         << "./x" << refused;
    QTest::newRow("lone dot") << "/b/root"
                              << "." << refused;
    QTest::newRow("lone parent") << "/b/root"
                                 << ".." << refused;
    // System calls take C strings that end at the first NUL, so "a", NUL, "b" would reach the disk
    // as "a", another path than the one joined.
    QTest::newRow("NUL") << "/b/root" << QString(QStringLiteral("a") + QChar(0) + QStringLiteral("b")) << refused;
    // Resolves to "/b/rootless", which starts with the text "/b/root". A bare prefix comparison
    // would take it for something inside.
    QTest::newRow("sibling with base as prefix") << "/b/root"
                                                 << "../rootless" << refused;
    QTest::newRow("empty base") << ""
                                << "x" << refused;
    // This base already ends in a slash, so adding another one unasked would give "//etc".
    QTest::newRow("root base") << "/"
                               << "etc"
                               << "/etc";
    QTest::newRow("non-ASCII") << "/b/root" << QString::fromUtf8("Grüße/😀.jpg")
                               << QString::fromUtf8("/b/root/Grüße/😀.jpg");
}

void tst_FileUtils::joinPathInside()
{
    QFETCH(QString, base);
    QFETCH(QString, name);
    QFETCH(QString, expected);

    const QString got = g_joinPathInside(base, name);
    if (expected == QLatin1String("<null>")) {
        // Must be null and not merely empty, since callers can tell a refusal by that alone.
        QVERIFY2(got.isNull(), qPrintable(got));
    } else {
        QCOMPARE(got, expected);
    }
}

void tst_FileUtils::formatFileName_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    // The marks go and then the blanks around: " a:b/c? " becomes " abc " and then "abc".
    QTest::newRow("marks inside and blanks around") << " a:b/c? "
                                                    << "abc";
    QTest::newRow("only the twelve") << "\\/:*?\"<>|\n\r\t"
                                     << "";
    // A tab or a CR is removed, not turned into a blank, so "chat" and "with" run together, while
    // the two spaces after "my" stay two.
    QTest::newRow("inner blanks stay") << "my  chat\twith\rBob"
                                       << "my  chatwithBob";
    // U+3000 and U+2003 are blanks outside ASCII; trimming by Unicode's white space takes them off
    // too.
    QTest::newRow("unicode white space trimmed") << QString(QChar(0x3000) + QStringLiteral("x") + QChar(0x2003)) << "x";
    QTest::newRow("others kept") << QString::fromUtf8("Ünï ✓ #1 (2) [3] 'q'.txt")
                                 << QString::fromUtf8("Ünï ✓ #1 (2) [3] 'q'.txt");
}

void tst_FileUtils::formatFileName()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    QCOMPARE(g_formatFileName(in), out);
}

void tst_FileUtils::getValidFilePath_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << QStringList() << "report.pdf"
                          << "report.pdf";
    // The number follows the part before the first dot, and only the last suffix is kept: "report"
    // + "(1)" + ".pdf". The "2020.final" in the middle is dropped.
    QTest::newRow("many dots") << QStringList { QStringLiteral("report.2020.final.pdf") } << "report.2020.final.pdf"
                               << "report(1).pdf";
    QTest::newRow("next number") << QStringList { QStringLiteral("report.2020.final.pdf"),
        QStringLiteral("report(1).pdf") }
                                 << "report.2020.final.pdf"
                                 << "report(2).pdf";
    QTest::newRow("no suffix") << QStringList { QStringLiteral("notes") } << "notes"
                               << "notes(1)";
    // Nothing stands before the first dot, so the stem is empty and the number comes first.
    QTest::newRow("hidden") << QStringList { QStringLiteral(".profile") } << ".profile"
                            << "(1).profile";
    QTest::newRow("folder counts") << QStringList { QStringLiteral("dir/") } << "dir"
                                   << "dir(1)";
    // A name at the file systems' limit: its number still fits, the stem gives way.
    const QString longest = QString(250, QLatin1Char('n')) + QStringLiteral(".html");
    // 250 + 5 bytes make 255. The tail "(1).html" takes 8, which leaves 247 for the stem.
    QTest::newRow("number past the limit")
        << QStringList { longest } << longest << QString(247, QLatin1Char('n')) + QStringLiteral("(1).html");
}

void tst_FileUtils::fitFileName_data()
{
    QTest::addColumn<QString>("stem");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<QString>("expected");
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // 4 bytes
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9"); // 11 bytes, one character
    QTest::newRow("short") << QStringLiteral("Ann_a@talk.kik.com") << QStringLiteral(".html")
                           << QStringLiteral("Ann_a@talk.kik.com.html");
    // The limit is 255 bytes for stem and tail together: 250 + 5 fits exactly and must come back
    // uncut.
    QTest::newRow("exactly the limit") << QString(250, QLatin1Char('a')) << QStringLiteral(".html")
                                       << QString(250, QLatin1Char('a')) + QStringLiteral(".html");
    QTest::newRow("one byte over") << QString(251, QLatin1Char('a')) << QStringLiteral(".html")
                                   << QString(250, QLatin1Char('a')) + QStringLiteral(".html");
    // The tail leaves 250 bytes. 62 emoji of 4 bytes take 248 and a 63rd would need 252, so the
    // cut falls there and the rest of the stem goes with it.
    QTest::newRow("70 emoji") << smile.repeated(70) + QStringLiteral("_a@talk.kik.com") << QStringLiteral(".html")
                              << smile.repeated(62) + QStringLiteral(".html");
    // The tail with its number takes 8 bytes and leaves 247: 61 emoji are 244 bytes, 62 would be
    // 248. The number stays whole, or two numbered names could become the same.
    QTest::newRow("number kept") << smile.repeated(70) << QStringLiteral("(12).pdf")
                                 << smile.repeated(61) + QStringLiteral("(12).pdf");
    // The byte left over is no whole character of three.
    QTest::newRow("CJK") << QString(100, QChar(0x4E2D)) << QStringLiteral(".html")
                         << QString(83, QChar(0x4E2D)) + QStringLiteral(".html");
    // 240 + 11 is one byte too many for the 250 left. The first emoji of the pair would fit alone,
    // but half of a joined character would show as another one, so the whole of it goes.
    QTest::newRow("joined emoji kept whole") << QString(240, QLatin1Char('a')) + family << QStringLiteral(".html")
                                             << QString(240, QLatin1Char('a')) + QStringLiteral(".html");
    // The letter "e" would just fit as byte 250, its accent of 2 bytes would not. Keeping the bare
    // letter would change the text, so both go.
    QTest::newRow("combining mark kept with its letter")
        << QString(249, QLatin1Char('a')) + QString::fromUtf8("e\xCC\x81") << QStringLiteral(".html")
        << QString(249, QLatin1Char('a')) + QStringLiteral(".html");
}

void tst_FileUtils::fitFileName()
{
    QFETCH(QString, stem);
    QFETCH(QString, tail);
    QFETCH(QString, expected);
    const QString got = g_fitFileName(stem, tail);
    QCOMPARE(got, expected);
    // Counted in UTF-8 bytes, as the file system does. A count of QChars would let 100 CJK
    // characters through, which are 300 bytes.
    QVERIFY(got.toUtf8().size() <= 255);
    QVERIFY(got.endsWith(tail));
}

void tst_FileUtils::getValidFilePath()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, asked);
    QFETCH(QString, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    for (const QString& e : existing) {
        // A closing slash in the table asks for a folder; other names become files of one byte.
        if (e.endsWith(QLatin1Char('/')))
            QVERIFY(QDir(dir.path()).mkpath(e));
        else
            QVERIFY(TestTools::writeFile(dir.filePath(e), "x"));
    }
    const QString got = g_getValidFilePath(dir.filePath(asked));
    // A path that is free comes back as it was asked for. For a taken one the result is compared
    // as an absolute path in the same folder.
    QCOMPARE(got, existing.isEmpty() ? dir.filePath(asked) : QDir(dir.path()).absoluteFilePath(expected));
    // The function picks a name and creates nothing, so the result has to be free still after the
    // call.
    QVERIFY(!QFileInfo::exists(got));
}

void tst_FileUtils::md5_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("plain");
    QTest::addColumn<QString>("dashed");
    // RFC 1321 test suite.
    QTest::newRow("empty") << QByteArray() << "d41d8cd98f00b204e9800998ecf8427e"
                           << "d41d8cd9-8f00-b204-e980-0998ecf8427e";
    QTest::newRow("abc") << QByteArray("abc") << "900150983cd24fb0d6963f7d28e17f72"
                         << "90015098-3cd2-4fb0-d696-3f7d28e17f72";
    QTest::newRow("non-ASCII as UTF-8") << QString::fromUtf8("ü").toUtf8() << "c03410a5204b21cd8229ff754688d743"
                                        << "c03410a5-204b-21cd-8229-ff754688d743";
}

void tst_FileUtils::md5()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, plain);
    QFETCH(QString, dashed);
    QCOMPARE(g_md5(bytes), plain);
    QCOMPARE(g_md5(bytes, true), dashed);
    // The string overload must hash the UTF-8 bytes. Hashing QString's own UTF-16 would already
    // give another sum for "abc".
    QCOMPARE(g_md5(QString::fromUtf8(bytes)), plain);
    // A second opinion where the tool is installed. It prints the 32 hex digits first and a file
    // name after them, hence left(32).
    if (TestTools::haveProgram(QStringLiteral("md5sum"))) {
        const auto r = TestTools::run(QStringLiteral("md5sum"), {}, bytes);
        QCOMPARE(QString::fromLatin1(r.out.left(32)), plain);
    }
}

void tst_FileUtils::htmlEncode_data()
{
    QTest::addColumn<QString>("in");
    QTest::addColumn<QString>("out");
    QTest::newRow("tags") << "<b>x</b>"
                          << "&lt;b&gt;x&lt;/b&gt;";
    // Text that already looks escaped gets no special treatment: "&lt;" becomes "&amp;lt;", so the
    // reader sees what was typed. It also means that encoding twice shows the entities.
    QTest::newRow("entity escaped once more") << "&lt; & &amp;"
                                              << "&amp;lt; &amp; &amp;amp;";
    // Only the LF turns into a break; the CR before it is passed through.
    QTest::newRow("CR LF keeps the CR") << "a\r\nb\nc"
                                        << "a\r<br/>b<br/>c";
    QTest::newRow("quotes stay") << "\"it's\""
                                 << "\"it's\"";
    // Marks at both ends and two in a row, among characters outside Latin-1 and an emoji of two
    // UTF-16 units: nothing beside a replaced mark may be lost or split.
    QTest::newRow("wide text around, one at each end") << QString::fromUtf8(
        "<\u65e5\u672c&&\u8a9e\U0001F600>") << QString::fromUtf8("&lt;\u65e5\u672c&amp;&amp;\u8a9e\U0001F600&gt;");
    QTest::newRow("ends on one") << "text\n"
                                 << "text<br/>";
}

void tst_FileUtils::htmlEncode()
{
    QFETCH(QString, in);
    QFETCH(QString, out);
    // The leading "::" is needed: inside the class the test slot of the same name hides the
    // function.
    QCOMPARE(::htmlEncode(in), out);
}

void tst_FileUtils::openOutsideFile_data()
{
    QTest::addColumn<QString>("kind"); // what lies at the path
    QTest::addColumn<int>("expected"); // OutsideOpen

    QTest::newRow("regular file") << QStringLiteral("file") << int(OutsideOpen::Opened);
    QTest::newRow("empty file") << QStringLiteral("empty") << int(OutsideOpen::Opened);
    QTest::newRow("FIFO") << QStringLiteral("fifo") << int(OutsideOpen::NotRegular);
    QTest::newRow("folder") << QStringLiteral("folder") << int(OutsideOpen::NotRegular);
    QTest::newRow("link to a file") << QStringLiteral("link") << int(OutsideOpen::Link);
    // The answer is Link and not NotRegular: the entry itself is judged, not what it points to.
    QTest::newRow("link to a FIFO") << QStringLiteral("link to fifo") << int(OutsideOpen::Link);
    QTest::newRow("missing") << QStringLiteral("missing") << int(OutsideOpen::Failed);
}

void tst_FileUtils::openOutsideFile()
{
    QFETCH(QString, kind);
    QFETCH(int, expected);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("file"));
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    // The file and the FIFO are made for every row, because the link rows need something to point
    // to.
    QVERIFY(TestTools::writeFile(file, "outside bytes"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Nothing is created here unless a branch below does so; the "missing" row relies on that.
    QString path = dir.filePath(QStringLiteral("at"));
    if (kind == QLatin1String("file"))
        path = file;
    else if (kind == QLatin1String("empty"))
        QVERIFY(TestTools::writeFile(path, QByteArray()));
    else if (kind == QLatin1String("fifo"))
        path = fifo; // nobody writes: a blocking open would never return
    else if (kind == QLatin1String("folder"))
        QVERIFY(QDir().mkpath(path));
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(file, path));
    else if (kind == QLatin1String("link to fifo"))
        QVERIFY(QFile::link(fifo, path));

    QFile f;
    QString why;
    QCOMPARE(int(g_openOutsideFile(f, path, &why)), expected);
    // On a refusal the QFile has to be closed, so that a caller can't read from something it was
    // told not to use.
    QCOMPARE(f.isOpen(), expected == int(OutsideOpen::Opened));
    if (expected == int(OutsideOpen::Opened)) {
        QCOMPARE(f.readAll(), kind == QLatin1String("file") ? QByteArray("outside bytes") : QByteArray());
        QCOMPARE(f.size(), kind == QLatin1String("file") ? 13 : 0);
    }
    // The text is required only for Failed, where the result alone does not say what went wrong.
    if (expected == int(OutsideOpen::Failed))
        QVERIFY(!why.isEmpty());
}

void tst_FileUtils::openOutsideFileWithinSize_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<qint64>("maxBytes");
    QTest::addColumn<int>("expected"); // OutsideOpen

    // The limit itself is still allowed: 10 bytes pass under a limit of 10, 11 do not.
    QTest::newRow("at the limit") << qint64(10) << qint64(10) << int(OutsideOpen::Opened);
    QTest::newRow("one byte over") << qint64(11) << qint64(10) << int(OutsideOpen::TooLarge);
    QTest::newRow("empty, limit 0") << qint64(0) << qint64(0) << int(OutsideOpen::Opened);
    // A negative limit means none, while 0 is a real limit that lets an empty file through.
    QTest::newRow("no limit") << qint64(1) << qint64(-1) << int(OutsideOpen::Opened);
    // A few KB on disk: only its size says what it is.
    QTest::newRow("sparse 3 GB") << qint64(3) * 1024 * 1024 * 1024 << qint64(16) * 1024 * 1024
                                 << int(OutsideOpen::TooLarge);
}

void tst_FileUtils::openOutsideFileWithinSize()
{
    QFETCH(qint64, size);
    QFETCH(qint64, maxBytes);
    QFETCH(int, expected);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("f"));
    QVERIFY(TestTools::writeFile(path, QByteArray()));
    // Stretches the empty file to its size without writing data, so the 3 GB row costs next to no
    // disk space or time.
    QCOMPARE(::truncate(QFile::encodeName(path).constData(), off_t(size)), 0);
    QFile f;
    QCOMPARE(int(g_openOutsideFile(f, path, nullptr, true, maxBytes)), expected);
    QCOMPARE(f.isOpen(), expected == int(OutsideOpen::Opened));
}

void tst_FileUtils::specialEntry()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("file"));
    const QString fifo = dir.filePath(QStringLiteral("fifo"));
    const QString folder = dir.filePath(QStringLiteral("folder"));
    const QString toFile = dir.filePath(QStringLiteral("to-file"));
    const QString toFifo = dir.filePath(QStringLiteral("to-fifo"));
    const QString dangling = dir.filePath(QStringLiteral("dangling"));
    QVERIFY(TestTools::writeFile(file, "x"));
    QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(QFile::link(file, toFile));
    QVERIFY(QFile::link(fifo, toFifo));
    QVERIFY(QFile::link(dir.filePath(QStringLiteral("nothing")), dangling));

    // "follow" decides whether a link is judged as itself or by its target. A link to a file is
    // special only when not followed. One to a FIFO is special both ways, and a dangling one
    // counts as a missing path once followed, thus not special.
    for (const bool follow : { false, true }) {
        QVERIFY(!g_isSpecialEntry(file, follow));
        QVERIFY(!g_isSpecialEntry(dir.filePath(QStringLiteral("missing")), follow));
        QVERIFY(g_isSpecialEntry(fifo, follow));
        // A folder counts as special as well: the question is whether the entry is something other
        // than a plain file.
        QVERIFY(g_isSpecialEntry(folder, follow));
        QVERIFY(g_isSpecialEntry(toFifo, follow));
        QCOMPARE(g_isSpecialEntry(toFile, follow), !follow);
        QCOMPARE(g_isSpecialEntry(dangling, follow), !follow);
    }
}

void tst_FileUtils::copyOutsideFile_data()
{
    QTest::addColumn<QString>("kind"); // what lies at the source
    QTest::addColumn<QString>("error"); // "" when copied; %1 the source, %2 the target

    const QString notRegular
        = QStringLiteral("%1 is not a regular file (it is a folder, a link, a pipe or a device) and cannot be read.");
    QTest::newRow("regular file") << QStringLiteral("file") << QString();
    QTest::newRow("empty file") << QStringLiteral("empty") << QString();
    QTest::newRow("FIFO") << QStringLiteral("fifo") << notRegular;
    QTest::newRow("link to a file") << QStringLiteral("link") << notRegular;
    QTest::newRow("missing") << QStringLiteral("missing") << QStringLiteral("%1: No such file or directory");
    QTest::newRow("target taken") << QStringLiteral("taken") << QStringLiteral("%2: File exists");
}

// The copy never waits on a FIFO, never follows a last link, never replaces
// a file and leaves no target behind when it fails.
void tst_FileUtils::copyOutsideFile()
{
    QFETCH(QString, kind);
    QFETCH(QString, error);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("file"));
    QVERIFY(TestTools::writeFile(file, "outside bytes"));
    // Mode 0640 differs from the 0644 that a new file gets under the common umask of 022, so the
    // comparison at the end can show that the copy took the source's permissions over.
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    QString source = dir.filePath(QStringLiteral("source"));
    const QString target = dir.filePath(QStringLiteral("target"));
    // The "taken" row gets a good source, so that the target alone can be the cause of its error.
    if (kind == QLatin1String("file") || kind == QLatin1String("taken"))
        source = file;
    else if (kind == QLatin1String("empty"))
        QVERIFY(TestTools::writeFile(source, QByteArray()));
    else if (kind == QLatin1String("fifo"))
        QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
    else if (kind == QLatin1String("link"))
        QVERIFY(QFile::link(file, source));
    if (kind == QLatin1String("taken"))
        QVERIFY(TestTools::writeFile(target, "taken"));

    QString thrown;
    {
        // A blocking open of a FIFO without a writer would hang the whole run. The watchdog is
        // given the source and 15 seconds, and fired() says afterwards whether the copy had to be
        // helped out.
        PipeWatchdog watchdog({ source }, 15000);
        try {
            g_copyOutsideFileThrow(source, target);
        } catch (const std::runtime_error& e) {
            thrown = QString::fromUtf8(e.what());
        }
        watchdog.disarm();
        QVERIFY2(!watchdog.fired(), "the copy waited on a FIFO");
    }
    // replace() changes the string it is called on, so it works on a copy of the row's text. An
    // empty text stands for a copy that threw nothing.
    QCOMPARE(thrown, QString(error).replace(QLatin1String("%1"), source).replace(QLatin1String("%2"), target));
    if (kind == QLatin1String("taken")) {
        // Not replaced and not cleared away either: the clean-up after a failure must spare a
        // target that the copy did not create.
        QCOMPARE(TestTools::readFile(target), QByteArray("taken"));
    } else if (error.isEmpty()) {
        QCOMPARE(
            TestTools::readFile(target), kind == QLatin1String("file") ? QByteArray("outside bytes") : QByteArray());
        if (kind == QLatin1String("file"))
            QCOMPARE(QFile::permissions(target), QFile::permissions(file));
    } else {
        QVERIFY(!QFileInfo::exists(target));
    }
}

// A sparse file of 3 GB costs its disk nothing; its copy costs no more.
void tst_FileUtils::copyOutsideFileKeepsHoles()
{
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("source"));
    const QString target = dir.filePath(QStringLiteral("target"));
    // The value goes to 64 bits before the shift; 3 << 30 is 3221225472, more than a 32-bit int
    // can hold.
    const qint64 size = qint64(3) << 30;
    {
        // The block closes the file before the copy starts, so that no bytes are still waiting in
        // its buffer.
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write("head") == 4);
        // Seeking past the end and writing there leaves a hole between. The file ends up with
        // three short pieces of data: at the start, at 1.5 GB and in the last 4 bytes.
        QVERIFY(f.seek(size / 2));
        QVERIFY(f.write("middle") == 6);
        QVERIFY(f.resize(size));
        QVERIFY(f.seek(size - 4));
        QVERIFY(f.write("tail") == 4);
    }
    g_copyOutsideFileThrow(source, target);
    QCOMPARE(QFileInfo(target).size(), size);
    // Size alone would not tell a sparse copy from one with 3 GB of written zeros; the space taken
    // on disk does.
    QVERIFY2(TestTools::diskBytesBelow(target) < 1024 * 1024,
        qPrintable(QString::number(TestTools::diskBytesBelow(target))));
    QFile copy(target);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    // Each piece is read one byte into the hole beside it, which must read as zero. The length is
    // given because the array would otherwise end at its first NUL.
    QCOMPARE(copy.read(5), QByteArray("head\0", 5));
    QVERIFY(copy.seek(size / 2 - 1));
    QCOMPARE(copy.read(8), QByteArray("\0middle\0", 8));
    QVERIFY(copy.seek(size - 5));
    // Asks for 10 bytes and must get 5, which shows that nothing follows "tail".
    QCOMPARE(copy.read(10), QByteArray("\0tail", 5));
}

void tst_FileUtils::delDirCascade()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir t(tmp.path());
    const QString victim = t.filePath(QStringLiteral("victim"));
    // A listing without hidden entries would miss these, and a folder that still holds something
    // can't be removed, so the victim would stay.
    QVERIFY(t.mkpath(QStringLiteral("victim/.hiddendir/sub")));
    QVERIFY(TestTools::writeFile(victim + QStringLiteral("/.hidden"), "h"));
    QVERIFY(TestTools::writeFile(victim + QStringLiteral("/.hiddendir/sub/f"), "f"));
    QVERIFY(TestTools::writeFile(victim + QStringLiteral("/plain.txt"), "p"));
    // Links to a folder and to a file outside, and a dangling one: the links
    // go, what they point to stays.
    QVERIFY(t.mkpath(QStringLiteral("keep/inner")));
    QVERIFY(TestTools::writeFile(t.filePath(QStringLiteral("keep/inner/precious")), "keep me"));
    QVERIFY(TestTools::writeFile(t.filePath(QStringLiteral("keepfile")), "keep me too"));
    // Going through this link as if it were a folder would empty "keep", which lies outside the
    // victim.
    QVERIFY(QFile::link(t.filePath(QStringLiteral("keep")), victim + QStringLiteral("/linkdir")));
    QVERIFY(QFile::link(t.filePath(QStringLiteral("keepfile")), victim + QStringLiteral("/.hiddendir/linkfile")));
    QVERIFY(QFile::link(t.filePath(QStringLiteral("nowhere")), victim + QStringLiteral("/dangling")));

    g_delDirCascade(victim);

    QVERIFY(!QFileInfo::exists(victim));
    // exists() follows a link and is also false for a dangling one, so the entry itself is asked
    // about too.
    QVERIFY(!QFileInfo(victim).isSymLink());
    QFile precious(t.filePath(QStringLiteral("keep/inner/precious")));
    QVERIFY(precious.open(QIODevice::ReadOnly));
    QCOMPARE(precious.readAll(), QByteArray("keep me"));
    QFile keepfile(t.filePath(QStringLiteral("keepfile")));
    QVERIFY(keepfile.open(QIODevice::ReadOnly));
    QCOMPARE(keepfile.readAll(), QByteArray("keep me too"));
}

// A tree's depth is not ours to choose (a mirror of a backup, a folder a
// device wrote): its delete holds no frame per level, so that a job's thread
// with a small stack deletes a deep one too.
void tst_FileUtils::delDirCascadeOfDeepTree()
{
    QTemporaryDir tmp;
    const QString top = tmp.filePath(QStringLiteral("deep"));
    QString path = top;
    // 1500 levels add 3000 characters, which together with the temporary folder's path stays below
    // Linux's limit of 4096 for a path.
    for (int i = 0; i < 1500; ++i)
        path += QStringLiteral("/d");
    QVERIFY(TestTools::writeFile(path + QStringLiteral("/f"), "f"));
    // Lies beside a branch that goes on far down, so the delete has to come back up and finish the
    // upper levels after the deep one.
    QVERIFY(TestTools::writeFile(top + QStringLiteral("/d/d/g"), "g"));
    QThread* thread = QThread::create([&top] { g_delDirCascade(top); });
    // Has to be set before start(). 128 KB over 1500 levels is about 87 bytes a level, too little
    // for a function that calls itself once per folder.
    thread->setStackSize(128 * 1024);
    thread->start();
    QVERIFY(thread->wait(60000));
    delete thread;
    QVERIFY(!QFileInfo::exists(top));
    QVERIFY(QFileInfo::exists(tmp.path()));
}

void tst_FileUtils::delDirCascadeInside_data()
{
    // A folder under a scratch area: "root" the root, beside it "rootless"
    // (root's name as a prefix), "above" holding both. Paths are relative to
    // the scratch area, "/" marks an absolute one.
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("deleted");
    QTest::newRow("inside") << "above/root/phone" << true;
    QTest::newRow("deep inside") << "above/root/phone/sub" << true;
    // Unlike g_joinPathInside(), this function accepts a parent step and judges where the path
    // ends up: here at "above/root/phone" again.
    QTest::newRow("inside after a climb back in") << "above/root/phone/../phone" << true;
    // Inside means below the root. The root itself is refused in each of its spellings, or one
    // delete would take everything in it.
    QTest::newRow("the root itself") << "above/root" << false;
    QTest::newRow("the root with a closing slash") << "above/root/" << false;
    QTest::newRow("the root through a dot") << "above/root/." << false;
    QTest::newRow("climbs to the root") << "above/root/phone/.." << false;
    QTest::newRow("climbs above the root") << "above/root/.." << false;
    // Three steps up from "phone" pass the root and "above" and end at the scratch area itself.
    QTest::newRow("climbs out twice") << "above/root/phone/../../.." << false;
    QTest::newRow("climbs into a sibling") << "above/root/../rootless" << false;
    QTest::newRow("sibling with the root as prefix") << "above/rootless" << false;
    QTest::newRow("above the root") << "above" << false;
    QTest::newRow("elsewhere, absolute") << "/elsewhere" << false;
    QTest::newRow("empty") << "" << false;
}

void tst_FileUtils::delDirCascadeInside()
{
    QFETCH(QString, path);
    QFETCH(bool, deleted);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir t(tmp.path());
    const QStringList sentinels
        = { QStringLiteral("above/keep"), QStringLiteral("above/root/keep"), QStringLiteral("above/root/phone/sub/f"),
              QStringLiteral("above/rootless/keep"), QStringLiteral("elsewhere/keep") };
    // No folder is made beforehand: writeFile() is relied on to create the ones on the way to each
    // file.
    for (const QString& f : sentinels)
        QVERIFY(TestTools::writeFile(t.filePath(f), "keep"));
    const QString root = t.filePath(QStringLiteral("above/root"));
    // An absolute path from the table is placed under the temporary folder, so that a delete that
    // should have been refused hits nothing real.
    const QString target = path.startsWith(QLatin1Char('/')) ? tmp.path() + path
        : path.isEmpty()                                     ? QString()
                                                             : t.filePath(path);
    // An empty path stands for the current folder: set inside the root, so
    // that a delete of it would show.
    const QString was = QDir::currentPath();
    QVERIFY(QDir::setCurrent(t.filePath(QStringLiteral("above/root/phone"))));
    // A failing check returns from the middle of the test, so the way back is tied to the scope.
    // Being declared after tmp, the guard runs first, and the process has left the folder before
    // it is removed.
    const auto back = qScopeGuard([&was] { QDir::setCurrent(was); });
    // An expected message that does not come fails the test, so a refusal has to be logged as well
    // as returned.
    if (!deleted)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Refused to delete .* inside ")));

    QCOMPARE(g_delDirCascadeInside(root, target), deleted);

    if (deleted)
        QVERIFY(!QFileInfo::exists(target));
    else
        QVERIFY(QFileInfo::exists(t.filePath(QStringLiteral("above/root/phone/sub/f"))));
    for (const QString& f : sentinels) {
        // The accepted rows may remove this part; the sentinels outside it must outlive every row,
        // refused or not.
        if (f.startsWith(QLatin1String("above/root/phone")))
            continue;
        QVERIFY2(QFileInfo::exists(t.filePath(f)), qPrintable(f));
    }
}

void tst_FileUtils::delDirCascadeOnLinkOrNothing()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QDir t(tmp.path());
    g_delDirCascade(t.filePath(QStringLiteral("missing"))); // nothing to do, nothing created
    QVERIFY(!QFileInfo::exists(t.filePath(QStringLiteral("missing"))));

    // A file is not a folder: it stays.
    QVERIFY(TestTools::writeFile(t.filePath(QStringLiteral("file")), "f"));
    g_delDirCascade(t.filePath(QStringLiteral("file")));
    QVERIFY(QFileInfo::exists(t.filePath(QStringLiteral("file"))));

    // A link standing for the folder: the link goes, the folder it names is
    // not entered.
    QVERIFY(t.mkpath(QStringLiteral("real")));
    QVERIFY(TestTools::writeFile(t.filePath(QStringLiteral("real/data")), "d"));
    QVERIFY(QFile::link(t.filePath(QStringLiteral("real")), t.filePath(QStringLiteral("alias"))));
    g_delDirCascade(t.filePath(QStringLiteral("alias")));
    // Asked of the entry itself: exists() would look through the link at "real" and say nothing
    // about "alias".
    QVERIFY(!QFileInfo(t.filePath(QStringLiteral("alias"))).isSymLink());
    QVERIFY(QFileInfo::exists(t.filePath(QStringLiteral("real/data"))));
}

void tst_FileUtils::openGoesThroughOneReplaceableFunction()
{
    QList<QUrl> seen;
    // Takes the place of the desktop and records what it is handed, so that nothing opens during
    // the test.
    TestSwitches::get().desktopOpener = [&seen](const QUrl& u) {
        seen.append(u);
        return true;
    };
    // A shell would split or run parts of this name, and "#" would begin a fragment if the path
    // were parsed as a URL. The round trip through toLocalFile() shows that neither happens.
    const QString odd = QStringLiteral("/tmp/a dir/it's; rm -rf ~ $(x) #1.txt");
    g_openFileOrFolder(odd);
    g_openLink(QStringLiteral("https://example.test/page?a=1&b=\"2\""));
    // Done before the checks: a failing one returns, and the opener would be left holding a
    // reference to a list that is gone.
    TestSwitches::reset();

    QCOMPARE(seen.size(), 2);
    QVERIFY(seen.at(0).isLocalFile());
    QCOMPARE(seen.at(0).toLocalFile(), odd); // handed over whole
    QCOMPARE(seen.at(1).scheme(), QStringLiteral("https"));
    // Compared decoded, because a QUrl keeps the quotes percent-encoded.
    QCOMPARE(seen.at(1).query(QUrl::FullyDecoded), QStringLiteral("a=1&b=\"2\""));
}

void tst_FileUtils::failedOpenIsTold_data()
{
    QTest::addColumn<bool>("desktopTakesIt");
    QTest::newRow("opened") << true;
    QTest::newRow("nothing to open it with") << false;
}

// Where the desktop cannot open a folder or a link (no xdg-open), a warning
// says what could not be opened; an open that worked says nothing.
void tst_FileUtils::failedOpenIsTold()
{
    QFETCH(bool, desktopTakesIt);
    QList<QUrl> seen;
    QStringList told;
    TestSwitches::get().desktopOpener = [&seen, desktopTakesIt](const QUrl& u) {
        seen.append(u);
        return desktopTakesIt;
    };
    UserNotice::setWarningHandler([&told](const QString& text) { told.append(text); });
    // The opener and the handler refer to the two local lists. The guard is declared after these,
    // so it drops both functions before the lists go, on an early return too.
    const auto restore = qScopeGuard([] {
        UserNotice::setWarningHandler({});
        TestSwitches::reset();
    });
    const QString folder = QStringLiteral("/tmp/a <dir> & more/local_databases");
    const QString link = QStringLiteral("https://example.test/help.html?a=1&b=2");
    if (!desktopTakesIt) {
        // The log line carries the plain name, while the notice checked below has it escaped for
        // rich text. Both expectations must be set before the calls that log.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not open /tmp/a <dir>")));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not open https://example")));
    }
    g_openFileOrFolder(folder);
    g_openLink(link);
    QCOMPARE(seen.size(), 2);
    // Being told nothing is half of the contract: a warning after a successful open would be
    // noise.
    if (desktopTakesIt) {
        QCOMPARE(told, QStringList());
        return;
    }
    QCOMPARE(told.size(), 2);
    // Rich text: the names are escaped, and shown whole.
    QVERIFY2(told.at(0).startsWith(QStringLiteral("Failed to open ") + folder.toHtmlEscaped() + QLatin1Char(':')),
        qPrintable(told.at(0)));
    QVERIFY2(told.at(1).startsWith(QStringLiteral("Failed to open ") + link.toHtmlEscaped() + QLatin1Char(':')),
        qPrintable(told.at(1)));
    for (const QString& text : std::as_const(told))
        QVERIFY2(text.contains(QStringLiteral("xdg-utils")), qPrintable(text));
}

QStringList tst_FileUtils::runChild(const QString& mode, const QString& dataHome)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Set for the child alone. It moves the place where user data is looked for into the test's
    // folder, so the real data of whoever runs the tests is not touched.
    env.insert(QStringLiteral("XDG_DATA_HOME"), dataHome);
    p.setProcessEnvironment(env);
    // Starts this same binary again; main() sees "--child" and does not run the tests a second
    // time.
    p.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--child"), mode });
    // A child that hangs for 30 seconds, crashes or exits with another code than 0 all end in the
    // same "child failed" line.
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return { QStringLiteral("child failed: ") + QString::fromUtf8(p.readAllStandardError()) };
    // The output ends in a line break, which would give an empty last entry; without it the tests
    // can count facts by the size of the list.
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void tst_FileUtils::dataFolder_data()
{
    // Chooses in dataFolder() what the link file holds and what lies at its target; 0 writes no
    // link file.
    QTest::addColumn<int>("linkKind");
    QTest::addColumn<bool>("linked"); // the data folder lies in the linked folder
    QTest::addColumn<bool>("ignored"); // a link file there that is not followed, and says why

    QTest::newRow("no link file") << 0 << false << false;
    QTest::newRow("link to a folder") << 1 << true << false;
    QTest::newRow("link to a missing path") << 2 << false << true;
    QTest::newRow("link ending in a line break, as echo writes it") << 3 << true << false;
    QTest::newRow("empty link file") << 4 << false << true;
    QTest::newRow("link to a non-ASCII folder") << 5 << true << false;
    QTest::newRow("link ending in CR LF") << 6 << true << false;
    QTest::newRow("link to a plain file") << 7 << false << true;
}

void tst_FileUtils::dataFolder()
{
    QFETCH(int, linkKind);
    QFETCH(bool, linked);
    QFETCH(bool, ignored);

    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dataHome = tmp.filePath(QStringLiteral("share"));
    const QString defBase = dataHome + QStringLiteral("/VelloMarine");
    QString target = tmp.filePath(linkKind == 5 ? QString::fromUtf8("elsewhere ü") : QStringLiteral("elsewhere"));
    // The link file lies in the default base, which therefore has to exist first. Without a link
    // not even the data home exists, and the child has to create the whole path.
    if (linkKind != 0) {
        QVERIFY(QDir().mkpath(defBase));
        // The kinds that are followed get a real folder. Kinds 2 and 4 leave nothing at the
        // target, and 7 puts a plain file there, which exists but can't hold the data.
        if (linkKind == 1 || linkKind == 3 || linkKind == 5 || linkKind == 6)
            QVERIFY(QDir().mkpath(target));
        if (linkKind == 7)
            QVERIFY(TestTools::writeFile(target, "a file"));
        // The bare path in UTF-8 is the base form; the kinds below add a line end, which must not
        // count as part of the folder's name, or clear it.
        QByteArray content = target.toUtf8();
        if (linkKind == 3)
            content += '\n';
        if (linkKind == 6)
            content += "\r\n";
        if (linkKind == 4)
            content.clear();
        QVERIFY(TestTools::writeFile(defBase + QLatin1Char('/') + kId + QStringLiteral(".redirect"), content));
    }

    QStringList lines = runChild(QStringLiteral("plain"), dataHome);
    // The link replaces the base only; the folder's own name below it stays the same.
    const QString expected = (linked ? target : defBase) + QLatin1Char('/') + kId;
    QCOMPARE(lines.mid(0, 2), (QStringList { QStringLiteral("data=") + expected, QStringLiteral("exists=1") }));
    if (ignored) {
        // The reason names the link file, what it holds and where the data stays.
        QCOMPARE(lines.size(), 3);
        const QString why = lines.at(2);
        // For the empty link file the quotes in the message enclose nothing.
        QVERIFY2(why.startsWith(QLatin1String("ignored=The link file ") + defBase + QLatin1Char('/') + kId
                     + QLatin1String(".redirect names \"") + (linkKind == 4 ? QString() : target)
                     + QLatin1String("\", which is not an existing folder")),
            qPrintable(why));
        QVERIFY2(why.endsWith(QLatin1String("the data stays in ") + defBase + QLatin1Char('.')), qPrintable(why));
    } else {
        QCOMPARE(lines.size(), 2);
    }
    // A link that is not followed must leave no trace at its target either.
    if (!linked)
        QVERIFY(!QFileInfo::exists(target + QLatin1Char('/') + kId));
}

void tst_FileUtils::dataFolderResolvedOncePerRun()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dataHome = tmp.filePath(QStringLiteral("share"));
    const QString defData = dataHome + QStringLiteral("/VelloMarine/") + kId;
    const QString other = dataHome + QStringLiteral("/other-base");

    QStringList lines = runChild(QStringLiteral("relink"), dataHome);
    // "link" shows that the new link was written and can be read, "again" that the running process
    // stays with its first folder. Moving in the middle of a run would split the data over two
    // places.
    QCOMPARE(lines,
        (QStringList { QStringLiteral("data=") + defData, QStringLiteral("exists=1"), QStringLiteral("link=") + other,
            QStringLiteral("again=") + defData }));
    // The next start follows the link.
    lines = runChild(QStringLiteral("plain"), dataHome);
    // value(0) gives an empty string for an empty list, so a child without output fails the
    // comparison instead of stopping the run.
    QCOMPARE(lines.value(0), QStringLiteral("data=") + other + QLatin1Char('/') + kId);
}

void tst_FileUtils::dataFolderRecreatedWhenDeleted()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QString dataHome = tmp.filePath(QStringLiteral("share"));
    const QString defData = dataHome + QStringLiteral("/VelloMarine/") + kId;
    // The first three facts set the scene; the fourth and fifth show the same path brought back,
    // and the last two that the database folder below it is created as well.
    QCOMPARE(runChild(QStringLiteral("recreate"), dataHome),
        (QStringList { QStringLiteral("data=") + defData, QStringLiteral("exists=1"), QStringLiteral("gone=1"),
            QStringLiteral("again=") + defData, QStringLiteral("exists=1"),
            QStringLiteral("localdb=") + defData + QStringLiteral("/local_databases"), QStringLiteral("exists=1") }));
}

void tst_FileUtils::linkFileWrittenOnlyIntoExistingBase()
{
    QTemporaryDir tmp;
    QVERIFY(tmp.isValid());
    const QByteArray oldHome = qgetenv("XDG_DATA_HOME");
    // Works within this process because the functions used here read the variable at each call.
    // g_dataSaveDir() is left out on purpose: its first answer would hold for the rest of the run.
    qputenv("XDG_DATA_HOME", tmp.path().toUtf8());
    const QString base = tmp.path() + QStringLiteral("/VelloMarine");
    QCOMPARE(g_defaultSaveDirPath(), base);
    const QString target = tmp.filePath(QString::fromUtf8("target ü"));
    QVERIFY(QDir().mkpath(target));

    g_setDataSaveDirLink(target); // the base folder is not created for it
    // Writing the link is skipped without an error when the base is missing, so the caller can
    // find out only by reading the link back.
    QVERIFY(!QFileInfo::exists(base));
    QVERIFY(g_dataSaveDirLink().isEmpty());

    QVERIFY(QDir().mkpath(base));
    // The same call as before, now with the base in place, so the difference comes from the folder
    // alone.
    g_setDataSaveDirLink(target);
    QFile link(base + QLatin1Char('/') + kId + QStringLiteral(".redirect"));
    QVERIFY(link.open(QIODevice::ReadOnly));
    QCOMPARE(link.readAll(), target.toUtf8()); // nothing after the path
    QCOMPARE(g_dataSaveDirLink(), target);
    QVERIFY(QDir(target).removeRecursively());
    QVERIFY(g_dataSaveDirLink().isEmpty()); // names nothing that exists any more
    qputenv("XDG_DATA_HOME", oldHome);
}

int main(int argc, char** argv)
{
    // Looked at before QtTest gets the arguments, since it would reject "--child" as an unknown
    // option. The count makes sure that argv[2] is there.
    if (argc >= 3 && std::strcmp(argv[1], "--child") == 0)
        return childMain(argv[2]);
    // runChild() needs the application object for the path of this binary. No window is opened
    // here, so the core class is enough.
    QCoreApplication app(argc, argv);
    tst_FileUtils t;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&t, argc, argv);
}

#include "tst_FileUtils.moc"

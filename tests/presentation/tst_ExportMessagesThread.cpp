/*
 * Runs the message export job without a window and compares the files it leaves, the steps it
 * reports and the box it would show with expected values. A test builds users, chats and messages
 * in a Fixture, hands a list of them to runJob and checks the Outcome that comes back, then reads
 * the output below one temporary folder that the tests share under different names. The failure
 * tests need limits that would hurt the test process itself, so the program starts itself again
 * with --export-child, and that child exports, prints its boxes and returns the result as its exit
 * code. Golden texts depend on the English catalogue, which must be installed before a job runs.
 */
#include "presentation/ExportMessagesThread.h"

#include "chat/KikData.h"
#include "foundation/DayLog.h"
#include "foundation/FileUtils.h"
#include "presentation/ExportMessagesCsv.h"
#include "resources/Catalogue.h"
#include "tests/support/JobRecorder.h"
#include "tests/support/JobRun.h"
#include "tests/support/TestTools.h"

#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include <QDirIterator>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using TestTools::readFile;
using TestTools::snapshot;
using TestTools::writeFile;

using Format = ExportMessagesThread::FormatType;

// Hidden entries are listed by default, so that a temporary file left behind under a dot name
// makes a comparison fail. The sort is by plain character order, the same as QStringList::sort,
// which lets callers sort their expected names. A folder that does not exist gives an empty list
// too, so emptiness alone does not prove that a folder is there.
QStringList names(const QString& dir, QDir::Filters filters = QDir::Files | QDir::Hidden)
{
    return QDir(dir).entryList(filters | QDir::NoDotAndDotDot, QDir::Name);
}

// The Z at the end of the text makes the time UTC, and the expected dates in the output show the
// same clock time. A text that does not parse gives an invalid QDateTime without a word, which
// elsewhere stands for a message without a time.
QDateTime utc(const char* text) { return QDateTime::fromString(QLatin1String(text), Qt::ISODate); }

// The text of a page, or of a PDF as pdftotext reads it.
QByteArray fileText(const QString& path)
{
    if (!path.endsWith(QLatin1String(".pdf")))
        return readFile(path);
    // The dash as the output name makes pdftotext write to its standard output, which the result
    // then holds.
    const TestTools::ProcessResult r = TestTools::run(QStringLiteral("pdftotext"), { path, QStringLiteral("-") });
    // A failure becomes a text of its own instead of an empty one, so that a search for a message
    // fails and the printed text tells the reason.
    return r.started && r.exitCode == 0 ? r.out : QByteArray("<pdftotext failed>");
}

// A data set built message by message, with its attachment files in a folder
// of its own.
struct Fixture
{
    // Source files of attachments. The folder goes with the fixture, so a content_path into it is
    // good while the fixture lives, which has to include the whole run of the job.
    QTemporaryDir files;
    KikData data;
    // Users and messages draw their ids from this one counter, and some tests take chat ids from
    // it as well, so that ids rise in the order things are made.
    qint64 next = 1;

    // An empty name is allowed and is a case of its own for file names. The jid may repeat between
    // users, since the map is keyed by the id from the counter.
    _KikUser* user(const QString& jid, const QString& name, bool group = false)
    {
        auto* u = new _KikUser;
        u->id = next++;
        u->jid = jid;
        u->display_name = name;
        u->is_group = group;
        data.p()->users.insert(u->id, u);
        return u;
    }
    // The caller chooses the id because the export takes chats in the order of their ids, which
    // decides who keeps the plain file name when two are equal. Ids must differ within a fixture,
    // as the map holds one chat for an id. A null user makes a chat whose file is called
    // unknown-chat.
    _KikChat* chat(qint64 id, _KikUser* u)
    {
        auto* c = new _KikChat;
        c->id = id;
        c->user = u;
        data.p()->chats.insert(id, c);
        return c;
    }
    // Adds the message to the data, to the chat's own list and to the fixture's list, in the order
    // of the calls and not of the times, so a test can check that the export sorts. With a null
    // chat it is in no chat's list, and the export leaves it out. The sender, from, matters for a
    // message received in a group.
    _KikMessage* msg(_KikChat* c, const QDateTime& ts, const QString& body, bool me = false, _KikUser* from = nullptr)
    {
        auto* m = new _KikMessage;
        m->id = next++;
        m->internal_id = m->id * 1000;
        m->chat = c;
        m->ts = ts;
        m->body = body;
        m->was_me = me;
        m->target_user = from;
        data.p()->messages.insert(m->id, m);
        if (c)
            c->messages.append(m);
        list.append(m);
        return m;
    }
    // The name is kept as given, so that a test can choose one that clashes with a file of the
    // export, such as style.css.
    QString file(const char* name, const QByteArray& bytes)
    {
        const QString p = files.filePath(QString::fromUtf8(name));
        writeFile(p, bytes);
        return p;
    }
    // Every message made by msg, those without a chat included, which makes it the natural input
    // for runJob and for its "n of total" counts.
    QList<_KikMessage*> list;
};

// What one run shows to the outside. A result of 1 means the job went through and 0 that it failed
// or was cancelled; a cancel is told from an error by cancelled being true and boxes being empty.
struct Outcome
{
    int result = -1;
    bool cancelled = false;
    QList<Step> steps;
    QStringList boxes;
};

// The job, whose user confirms a cancel right before the job's check of
// message cancelAt (none when 0): the cancel lands at that point of the run,
// whatever the speed of the machine.
class CancelAtMessage : public ExportMessagesThread
{
public:
    // The job and this class work with the same recorder, so a cancel set here is the one the job
    // sees. Only a reference is kept, so the recorder has to outlive the job.
    CancelAtMessage(int cancelAt, const QList<_KikMessage*>& messages, const QString& out, const ExportFormat& format,
        JobRecorder& progress)
        : ExportMessagesThread(messages, out, format, progress, nullptr)
        , cancelAt(cancelAt)
        , progress(progress)
    {
    }

protected:
    // Messages count from 1, which is why a cancelAt of 0 never matches. With cancelAt 3 the run
    // has reported "Messages: 2/3" and stops before the third message is reported.
    void beforeMessage(int index) override
    {
        if (index == cancelAt)
            progress.cancel();
    }

private:
    const int cancelAt;
    JobRecorder& progress;
};

// Runs the job to its end without a window; what the dialog would show: the
// status, bar and text after each report, and the success or error box.
Outcome runJob(const QList<_KikMessage*>& messages, const QString& out, const ExportFormat& format, int cancelAt = 0,
    const QList<_KikChat*>& chats = {})
{
    // Made before the job, so that it is destroyed after it: the job holds a reference to it.
    JobRecorder progress;
    CancelAtMessage job(cancelAt, messages, out, format, progress);
    // Has to be set before the run. It names the chats the messages were taken from, which matters
    // when a message is listed by more than one chat; the tests whose messages each sit in one
    // chat leave it empty.
    job.chats = KikMessageChats(chats);
    const JobRun run = progress.runShown(job);
    Outcome o;
    o.result = run.result;
    o.cancelled = run.cancelled;
    o.steps = run.steps;
    o.boxes = run.messages;
    return o;
}

// Looks up the row of the format table for a kind of format. A number that no row has, as
// unknownFormat passes, goes this way too and comes out as an error of the run, not of this call.
Outcome runJob(const QList<_KikMessage*>& messages, const QString& out, Format format, int cancelAt = 0,
    const QList<_KikChat*>& chats = {})
{
    return runJob(messages, out, ExportFormat::of(format), cancelAt, chats);
}

// The cells of every bubble, on their own line in the export.
const QByteArray kCells = "<div class=\"bb_bg top_left\"></div><div class=\"bb_bg top_middle\"></div>"
                          "<div class=\"bb_bg top_right\"></div><div class=\"bb_bg middle_left\"></div>"
                          "<div class=\"bb_bg middle_middle\"></div><div class=\"bb_bg middle_right\"></div>"
                          "<div class=\"bb_bg bottom_left\"></div><div class=\"bb_bg bottom_middle\"></div>"
                          "<div class=\"bb_bg bottom_right\"></div>\n";
// Follows the content of a bubble directly, which is why the golden page has no line feed between
// a text such as "d" and this closing tag, while a picture or card brings its own.
const QByteArray kClose = "</div><div class=\"clear\"></div>\n";

// The messages of the CSV and TXT golden files.
void textFixture(Fixture& f)
{
    // Ten messages of which nine are exported, as the one without a chat is dropped. The bodies
    // are chosen for CSV quoting: quotes with a comma, a lone carriage return, a line feed, and
    // blanks with a semicolon and a tab.
    _KikUser* bob = f.user(QStringLiteral("bob_x"), QStringLiteral("Bob"));
    _KikUser* team = f.user(QStringLiteral("t@groups.kik.com"), QStringLiteral("Team"), true);
    _KikUser* carl = f.user(QStringLiteral("carl"), QStringLiteral("Carl, Jr"));
    _KikChat* c1 = f.chat(1, bob);
    _KikChat* c2 = f.chat(2, team);
    _KikChat* c3 = f.chat(3, nullptr);
    f.msg(c1, utc("2023-01-02T03:04:05Z"), QStringLiteral("Hi"), true);
    f.msg(c1, utc("2023-01-02T03:05:05Z"), QStringLiteral("say \"hi\", ok"));
    f.msg(c1, utc("2023-01-02T03:06:05Z"), QStringLiteral("a\rb"));
    f.msg(c1, utc("2023-01-02T03:07:05Z"), QStringLiteral("line1\nline2"));
    f.msg(c1, utc("2023-01-02T03:08:05Z"), QStringLiteral("  blanks; tab\t "));
    // In a group the name written for a received message is its sender's, here with a comma so
    // that the CSV has to quote it, while the sent message below gets the name of the group.
    f.msg(c2, utc("2023-01-02T03:09:05Z"), QStringLiteral("yo"), false, carl);
    f.msg(c2, utc("2023-01-02T03:10:05Z"), QStringLiteral("to all"), true);
    // Neither a chat partner nor a time. Both fields stay empty in the output, and the message
    // stands first in the golden files although its chat has the largest id, since no time sorts
    // before any real one.
    f.msg(c3, QDateTime(), QStringLiteral("text"));
    f.msg(nullptr, utc("2023-01-02T03:11:05Z"), QStringLiteral("no chat"));
    // The app_id turns this into a picture, and the exports write [IMAGE] in place of the body.
    // The body is filled on purpose: if it showed up in a file, the golden comparison would fail.
    _KikMessage* photo = f.msg(c1, utc("2023-01-02T03:12:05Z"), QStringLiteral("not shown"));
    photo->app_id = QStringLiteral("com.kik.ext.camera");
}

} // namespace

// Qt Test runs the private slots in the order they are declared, each once for every row its _data
// function adds. The order matters for csvGolden, which expects its file to be the one file in
// m_tmp and so must come before the tests that leave files there.
class tst_ExportMessagesThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void csvFormat_data();
    void csvFormat();
    void csvGolden();
    void txtGolden_data();
    void txtGolden();
    void htmlGolden();
    void htmlDateLines_data();
    void htmlDateLines();
    void attachmentLinksBySuffix_data();
    void attachmentLinksBySuffix();
    void progressAndChatOrder();
    void withoutChatNotCounted();
    void everyPercentReported();
    void emptyList_data();
    void emptyList();
    void unknownFormat();
    void fileNames();
    void messageInTwoChats_data();
    void messageInTwoChats();
    void longChatNames_data();
    void longChatNames();
    void cancelAfterFirstChat_data();
    void cancelAfterFirstChat();
    void writeFailures_data();
    void writeFailures();
    void existingStyleSheetStays();
    void stopBeforeReplacing_data();
    void stopBeforeReplacing();
    void attachmentCopyFails();
#ifdef VM_WITHOUT_KIKBB
    void withoutKikbb();
#endif

private:
    // Joins the name to the shared folder and creates nothing. Tests with several rows put the
    // row's tag or format into the name, so that one row does not meet the output of another.
    QString path(const QString& name) const { return m_tmp.filePath(name); }
    QTemporaryDir m_tmp;
};

void tst_ExportMessagesThread::initTestCase()
{
    // A failure here makes Qt Test skip the remaining tests, which would otherwise work with paths
    // into a folder that does not exist.
    QVERIFY(m_tmp.isValid());
    // The boxes and status texts are compared in English, so the catalogue has to be in place
    // before the first job runs.
    QVERIFY(installEnglishCatalogue(QCoreApplication::instance()));
}

void tst_ExportMessagesThread::csvFormat_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("expected");
    // The rows pin the quoting rule: a comma, a quote or a line feed puts the field in quotes, and
    // each quote inside is doubled, so that 5" becomes "5""". Anything else, blanks at the ends
    // included, passes through unchanged.
    QTest::newRow("plain") << QStringLiteral("abc") << QStringLiteral("abc");
    QTest::newRow("empty") << QString() << QString();
    QTest::newRow("comma and quotes") << QStringLiteral("say \"hi\", ok") << QStringLiteral("\"say \"\"hi\"\", ok\"");
    QTest::newRow("quote only") << QStringLiteral("5\"") << QStringLiteral("\"5\"\"\"");
    QTest::newRow("line feed") << QStringLiteral("a\nb") << QStringLiteral("\"a\nb\"");
    // Not quoted, though readers may take it for a line end. The Python check in csvGolden has to
    // step around this case.
    QTest::newRow("lone carriage return") << QStringLiteral("a\rb") << QStringLiteral("a\rb");
    QTest::newRow("blanks, tab, semicolon") << QStringLiteral(" a;\tb ") << QStringLiteral(" a;\tb ");
}

void tst_ExportMessagesThread::csvFormat()
{
    QFETCH(QString, field);
    QFETCH(QString, expected);
    QCOMPARE(g_csvFormat(field), expected);
}

void tst_ExportMessagesThread::csvGolden()
{
    Fixture f;
    textFixture(f);
    const QString out = path(QStringLiteral("golden.csv"));
    // One file for all chats: the rows of the three chats are mixed by time, as the expected text
    // below shows.
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatCsv);
    QCOMPARE(o.result, 1);
    QCOMPARE(o.boxes, QStringList { QStringLiteral("Successfully exported 9 Messages.") });

    // The send column is 1 for the user's own messages. The user column names the sender of a
    // received message and the chat partner or group of a sent one, so "yo" has Carl, Jr in quotes
    // and "to all" has Team.
    const QByteArray expected = "date,send,user,content\n"
                                ",0,,text\n"
                                "2023-01-02 03:04:05,1,Bob,Hi\n"
                                "2023-01-02 03:05:05,0,Bob,\"say \"\"hi\"\", ok\"\n"
                                "2023-01-02 03:06:05,0,Bob,a\rb\n"
                                "2023-01-02 03:07:05,0,Bob,\"line1\nline2\"\n"
                                "2023-01-02 03:08:05,0,Bob,  blanks; tab\t \n"
                                "2023-01-02 03:09:05,0,\"Carl, Jr\",yo\n"
                                "2023-01-02 03:10:05,1,Team,to all\n"
                                "2023-01-02 03:12:05,0,Bob,[IMAGE]\n";
    QCOMPARE(readFile(out), expected);
    // Nothing but the result may be left in the folder, no temporary file under a hidden name
    // either. This holds because no earlier slot leaves a file here.
    QCOMPARE(names(m_tmp.path()), QStringList { QStringLiteral("golden.csv") });

    // Python's csv module reads the rows back into the same fields (the row
    // with a lone carriage return aside: csv treats it as a line end).
    if (!TestTools::haveProgram(QStringLiteral("python3")))
        QSKIP("python3 is not installed (scripts/install-deps.sh installs it)");
    // newline='' hands the line ends to the csv module as they are in the file. The lone carriage
    // return splits its row after "a", so the filter drops the row whose fourth field is exactly
    // that; slicing with r[3:4] gives an empty list for the short rest "b", where an index would
    // raise an error.
    const TestTools::ProcessResult py = TestTools::run(QStringLiteral("python3"),
        { QStringLiteral("-c"),
            QStringLiteral(
                "import csv,json,sys\n"
                "rows=[r for r in csv.reader(open(sys.argv[1],newline='',encoding='utf-8')) if 'a' not in r[3:4] ]\n"
                "print(json.dumps(rows))"),
            out });
    QCOMPARE(py.exitCode, 0);
    const QByteArray rows = py.out.trimmed();
    // json.dumps puts a blank after each comma and writes quotes and line feeds as escapes, so the
    // texts searched for carry two layers of backslashes, one of JSON and one of C++.
    QVERIFY2(rows.contains("[\"2023-01-02 03:05:05\", \"0\", \"Bob\", \"say \\\"hi\\\", ok\"]"), rows.constData());
    QVERIFY2(rows.contains("[\"2023-01-02 03:07:05\", \"0\", \"Bob\", \"line1\\nline2\"]"), rows.constData());
    QVERIFY2(rows.contains("[\"2023-01-02 03:09:05\", \"0\", \"Carl, Jr\", \"yo\"]"), rows.constData());
    QVERIFY2(rows.contains("[\"\", \"0\", \"\", \"text\"]"), rows.constData());
    QVERIFY2(rows.contains("[\"2023-01-02 03:08:05\", \"0\", \"Bob\", \"  blanks; tab\\t \"]"), rows.constData());
}

void tst_ExportMessagesThread::txtGolden_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("txt") << QStringLiteral("golden.txt");
    // The same format under another suffix: the bytes must not differ, as both rows are compared
    // with one expected text.
    QTest::newRow("doc") << QStringLiteral("golden.doc");
}

void tst_ExportMessagesThread::txtGolden()
{
    QFETCH(QString, name);
    Fixture f;
    textFixture(f);
    const QString out = path(name);
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatTxt);
    QCOMPARE(o.result, 1);
    // The C locale's short date and time.
    const QByteArray expected = "Date: \nFrom: \ntext\n\n"
                                "Date: 2 Jan 2023 03:04:05\nTo: Bob\nHi\n\n"
                                "Date: 2 Jan 2023 03:05:05\nFrom: Bob\nsay \"hi\", ok\n\n"
                                "Date: 2 Jan 2023 03:06:05\nFrom: Bob\na\rb\n\n"
                                "Date: 2 Jan 2023 03:07:05\nFrom: Bob\nline1\nline2\n\n"
                                "Date: 2 Jan 2023 03:08:05\nFrom: Bob\n  blanks; tab\t \n\n"
                                "Date: 2 Jan 2023 03:09:05\nFrom: Carl, Jr\nyo\n\n"
                                "Date: 2 Jan 2023 03:10:05\nTo: Team\nto all\n\n"
                                "Date: 2 Jan 2023 03:12:05\nFrom: Bob\n[IMAGE]\n\n";
    // Unlike the CSV, the text is written raw, without quoting. The labels stay when there is
    // nothing to put behind them, as in the first message, and an empty line ends each message.
    QCOMPARE(readFile(out), expected);
    QFile::remove(out);
}

void tst_ExportMessagesThread::htmlGolden()
{
    Fixture f;
    _KikUser* bob = f.user(QStringLiteral("bob_x"), QStringLiteral("Bob"));
    _KikChat* c = f.chat(1, bob);
    // Attached to two messages, so the second copy has to become pic(1).jpg instead of sharing or
    // overwriting the first.
    const QString pic = f.file("pic.jpg", "picture bytes");
    // Bears the name of the page's own style sheet, which lies in the same files folder. The
    // attachment has to give way and becomes style(1).css.
    const QString css = f.file("style.css", "not the style sheet");
    // Without a suffix of its own it takes one from the file name in the message: "photo.JPG?x=1"
    // gives .JPG with the query cut off, so the copy is called abc.JPG.
    const QString raw = f.file("abc", "no suffix");
    // Need not exist: the page refers to the preview by this path, and no copy of it appears in
    // the files folder.
    const QString prev = QStringLiteral("/nonexistent/p.jpg");
    // Returns the message so that a single case can be changed in place, by clearing the preview
    // or adding an attachment value.
    auto photo = [&](const QDateTime& ts, const QString& content) {
        _KikMessage* m = f.msg(c, ts, QString());
        m->app_id = QStringLiteral("com.kik.ext.camera");
        m->content_path = content;
        m->preview_path = prev;
        return m;
    };
    // Added first but nine seconds later than the points card below, whose time is 15:07:30 plus
    // 20. The page must swap them, and since both lie in the minute 15:07 they share one date
    // line.
    f.msg(c, utc("2021-03-04T15:07:59Z"), QStringLiteral("a<b & c\nd"), true);
    _KikMessage* points = f.msg(c, utc("2021-03-04T15:07:30Z").addSecs(20), QString());
    points->app_id = QStringLiteral("com.kik.cards");
    points->sub_app_id = QStringLiteral("Kik Points");
    photo(utc("2021-03-04T16:00:00Z"), pic);
    // Without a preview the picture's src is empty, but the link to the copied file stays.
    photo(utc("2021-03-04T16:00:10Z"), pic)->preview_path.clear();
    photo(utc("2021-03-04T16:00:20Z"), css);
    photo(utc("2021-03-04T16:00:30Z"), raw)
        ->attachment.insert(QStringLiteral("string:file-name"), QStringLiteral("photo.JPG?x=1"));
    // The content file is gone, so the link falls back to the address in the message. Its & and
    // quotes test the escaping: they must arrive as &amp; and &quot; or they would end the
    // attribute early.
    _KikMessage* missing = photo(utc("2021-03-04T16:00:40Z"), f.files.filePath(QStringLiteral("gone.jpg")));
    missing->attachment.insert(QStringLiteral("string:file-url"), QStringLiteral("http://f.example/x?a=1&b=\"2\""));
    // Neither a content file nor an address: the link becomes a bare # and the preview is still
    // shown.
    _KikMessage* gif = f.msg(c, utc("2021-03-04T16:00:50Z"), QString());
    gif->app_id = QStringLiteral("com.kik.ext.gif");
    gif->preview_path = prev;
    _KikMessage* sketch = f.msg(c, utc("2021-03-04T16:00:55Z"), QString());
    sketch->app_id = QStringLiteral("com.kik.cards");
    sketch->sub_app_id = QStringLiteral("Sketch");
    // The address comes out of the message's own data and has a scheme that would run a script on
    // a click. The page must show # instead, for the sketch here and for the image search below.
    sketch->attachment.insert(QStringLiteral("extra:jsonData"), QStringLiteral("{\"url\":\"javascript:alert(1)\"}"));
    _KikMessage* search = f.msg(c, utc("2021-03-04T16:00:58Z"), QString());
    search->app_id = QStringLiteral("com.kik.cards");
    search->sub_app_id = QStringLiteral("Image Search");
    search->attachment.insert(QStringLiteral("extra:jsonData"), QStringLiteral("{\"url\":\"javascript:alert(1)\"}"));

    const QString out = path(QStringLiteral("golden-html"));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml);
    QCOMPARE(o.result, 1);
    // One page for the one chat and the folder beside it. Listing all kinds of entries, hidden
    // ones too, also shows that the run left no temporary folder.
    QCOMPARE(names(out, QDir::AllEntries | QDir::Hidden),
        (QStringList { QStringLiteral("Bob_bob_x.html"), QStringLiteral("files") }));

    // The link of a medium that opens in a new tab; href may be a copied file, an outside address
    // or #. The form of arg with several values fills all places in one pass, so a percent sign in
    // an inserted path is not taken for another place.
    auto img = [](const char* href, const QString& src, int size = 128) {
        return QStringLiteral("<div><a href=\"%1\" target=\"_blank\"><img style=\"max-width:%2px;max-height:%2px;\" "
                              "src=\"%3\" ></a></div>\n")
            .arg(QLatin1String(href), QString::number(size), src)
            .toUtf8();
    };
    // A file that is no media that opens: saved on a click, never opened.
    auto saved = [](const char* name, const QString& src) {
        return QStringLiteral("<div><a href=\"files/%1\" download=\"%1\" type=\"text/plain\"><img "
                              "style=\"max-width:128px;max-height:128px;\" src=\"%2\" ></a></div>\n")
            .arg(QLatin1String(name), src)
            .toUtf8();
    };
    const QByteArray p = prev.toUtf8();
    const QByteArray expected = "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\" "
                                "\"http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd\">\n"
                                "<html xmlns=\"http://www.w3.org/1999/xhtml\">\n"
                                "<head><meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />\n"
                                "<title>Vellomarine Pardolex for Linux</title>\n"
                                "<link href=\"files/style.css\" type=\"text/css\" rel=\"stylesheet\"/></head><body>\n"
                                // the points card (15:07:50) comes before the text (15:07:59), in the same minute
                                "<div class=\"dt\">04 Mar 2021 @ 03:07 PM</div><div class=\"bb1\">\n"
        + kCells + "[Kik Points]\n" + kClose + "<div class=\"bb2\">\n" + kCells + "a&lt;b &amp; c<br/>d" + kClose
        + "<div class=\"dt\">04 Mar 2021 @ 04:00 PM</div><div class=\"bb1\">\n" + kCells
        + img("files/pic.jpg", QString::fromUtf8(p)) + kClose + "<div class=\"bb1\">\n" + kCells
        + img("files/pic(1).jpg", QString()) + kClose + "<div class=\"bb1\">\n" + kCells
        + saved("style(1).css", QString::fromUtf8(p)) + kClose + "<div class=\"bb1\">\n" + kCells
        + img("files/abc.JPG", QString::fromUtf8(p)) + kClose + "<div class=\"bb1\">\n" + kCells
        + img("http://f.example/x?a=1&amp;b=&quot;2&quot;", QString::fromUtf8(p)) + kClose + "<div class=\"bb1\">\n"
        + kCells + img("#", QString::fromUtf8(p)) + kClose + "<div class=\"bb1\">\n" + kCells + img("#", QString())
        + kClose + "<div class=\"bb1\">\n" + kCells + img("#", QString()) + kClose + "</body></html>";
    const QByteArray page = readFile(out + QStringLiteral("/Bob_bob_x.html"));
    QCOMPARE(page, expected);

    const QString files = out + QStringLiteral("/files");
    QCOMPARE(readFile(files + QStringLiteral("/pic.jpg")), QByteArray("picture bytes"));
    QCOMPARE(readFile(files + QStringLiteral("/pic(1).jpg")), QByteArray("picture bytes"));
    QCOMPARE(readFile(files + QStringLiteral("/style(1).css")), QByteArray("not the style sheet"));
    QCOMPARE(readFile(files + QStringLiteral("/abc.JPG")), QByteArray("no suffix"));
    const QString kikbb = QCoreApplication::applicationDirPath() + QStringLiteral("/kikbb");
    // The style sheet must be the one from the kikbb folder beside the program, byte for byte,
    // although an attachment of the same name was exported with it.
    QCOMPARE(readFile(files + QStringLiteral("/style.css")), readFile(kikbb + QStringLiteral("/style.css")));
    // The expected list is read from the kikbb folder itself, so that it needs no change when a
    // picture is added there. To it come the four copies made for attachments; the preview, the
    // vanished file and the cards add none.
    QStringList expectedFiles = names(kikbb);
    expectedFiles << QStringLiteral("pic.jpg") << QStringLiteral("pic(1).jpg") << QStringLiteral("style(1).css")
                  << QStringLiteral("abc.JPG");
    expectedFiles.sort();
    QCOMPARE(names(files), expectedFiles);

    // Comes last because QSKIP leaves the function: the comparisons above are made whether or not
    // the tool is there.
    if (!TestTools::haveProgram(QStringLiteral("xmllint")))
        QSKIP("xmllint is not installed (scripts/install-deps.sh installs it)");
    // --nonet keeps xmllint from fetching the DTD named at the top of the page. Standard error has
    // to be empty as well as the exit code 0, so that a mere warning fails the test too.
    const TestTools::ProcessResult lint = TestTools::run(QStringLiteral("xmllint"),
        { QStringLiteral("--html"), QStringLiteral("--noout"), QStringLiteral("--nonet"),
            out + QStringLiteral("/Bob_bob_x.html") });
    QVERIFY2(lint.exitCode == 0 && lint.err.isEmpty(), lint.err.constData());
}

void tst_ExportMessagesThread::htmlDateLines_data()
{
    QTest::addColumn<QDateTime>("ts");
    QTest::addColumn<QString>("line"); // the text of the page's date line
    // The hour is on a twelve-hour clock where both 0 and 12 are written as 12, with AM and PM
    // telling them apart, and is always two digits, as in 01:05 for 13:05.
    QTest::newRow("midnight") << utc("2020-01-01T00:00:00Z") << "01 Jan 2020 @ 12:00 AM";
    QTest::newRow("before one") << utc("2020-02-29T00:59:59Z") << "29 Feb 2020 @ 12:59 AM";
    QTest::newRow("morning") << utc("1999-09-09T09:09:00Z") << "09 Sep 1999 @ 09:09 AM";
    QTest::newRow("noon") << utc("2021-12-31T12:00:00Z") << "31 Dec 2021 @ 12:00 PM";
    QTest::newRow("afternoon") << utc("2021-06-10T13:05:00Z") << "10 Jun 2021 @ 01:05 PM";
    QTest::newRow("last minute") << utc("2038-01-19T23:59:00Z") << "19 Jan 2038 @ 11:59 PM";
    QTest::newRow("every month") << utc("2019-11-05T10:20:00Z") << "05 Nov 2019 @ 10:20 AM";
    // Years below 1000 are padded to four digits, and the next row shows that longer ones are not
    // cut.
    QTest::newRow("three-digit year") << utc("0999-05-06T07:08:00Z") << "06 May 0999 @ 07:08 AM";
    // Built from its parts, since the ISO text read by utc has years of four digits.
    QTest::newRow("five-digit year") << QDateTime(QDate(10000, 5, 6), QTime(19, 8), Qt::UTC)
                                     << "06 May 10000 @ 07:08 PM";
    // The date line is still there, but empty.
    QTest::newRow("no time") << QDateTime() << "";
}

// The date line above a message, in the one form every page uses.
void tst_ExportMessagesThread::htmlDateLines()
{
    QFETCH(QDateTime, ts);
    QFETCH(QString, line);
    Fixture f;
    f.msg(f.chat(1, f.user(QStringLiteral("bob_x"), QStringLiteral("Bob"))), ts, QStringLiteral("x"));
    // The row's tag gives each date a folder of its own; an older page could otherwise hide a
    // missing one.
    const QString out = path(QStringLiteral("dates-") + QString::fromLatin1(QTest::currentDataTag()));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml);
    QCOMPARE(o.result, 1);
    const QByteArray page = readFile(out + QStringLiteral("/Bob_bob_x.html"));
    // Starting at the body tag ties the date line to the top of the page, before the first bubble.
    const QByteArray expected = "<body>\n<div class=\"dt\">" + line.toUtf8() + "</div><div class=\"bb1\">";
    QVERIFY2(page.contains(expected), page.constData());
}

void tst_ExportMessagesThread::attachmentLinksBySuffix_data()
{
    QTest::addColumn<QString>("content"); // the content file's name
    QTest::addColumn<QString>("fileName"); // "string:file-name", for a content file without a suffix
    QTest::addColumn<QString>("saved"); // its name in files/
    QTest::addColumn<bool>("opens"); // linked to open, else to be saved only

    QTest::newRow("jpg") << "a.jpg"
                         << ""
                         << "a.jpg" << true;
    // Upper and lower case of the suffix make no difference to the choice, and the saved name
    // keeps the case it came with.
    QTest::newRow("JPEG in capitals") << "b.JPEG"
                                      << ""
                                      << "b.JPEG" << true;
    QTest::newRow("mp4") << "c.mp4"
                         << ""
                         << "c.mp4" << true;
    // The content file has no suffix, so the one from the message's file name is added to it and
    // then decides the link: cid9 and clip.mov give cid9.mov.
    QTest::newRow("mov from the name") << "cid9"
                                       << "clip.mov"
                                       << "cid9.mov" << true;
    QTest::newRow("html") << "cid10.html"
                          << ""
                          << "cid10.html" << false;
    QTest::newRow("svg") << "d.svg"
                         << ""
                         << "d.svg" << false;
    QTest::newRow("exe") << "e.exe"
                         << ""
                         << "e.exe" << false;
    QTest::newRow("html from the name") << "cid11"
                                        << "page.HTML"
                                        << "cid11.HTML" << false;
    // With no suffix from either source the file keeps its bare name and is not opened.
    QTest::newRow("no suffix at all") << "cid12"
                                      << ""
                                      << "cid12" << false;
    // The last suffix counts: .jpg in the middle does not make it a picture.
    QTest::newRow("jpg but not last") << "f.jpg.exe"
                                      << ""
                                      << "f.jpg.exe" << false;
}

// The export keeps every attachment file, but only media that open are
// linked to open; the sender's other suffixes are linked to be saved, as text.
void tst_ExportMessagesThread::attachmentLinksBySuffix()
{
    QFETCH(QString, content);
    QFETCH(QString, fileName);
    QFETCH(QString, saved);
    QFETCH(bool, opens);
    Fixture f;
    _KikChat* c = f.chat(1, f.user(QStringLiteral("bob_x"), QStringLiteral("Bob")));
    _KikMessage* m = f.msg(c, utc("2021-03-04T16:00:00Z"), QString());
    m->app_id = QStringLiteral("com.kik.ext.gallery");
    // The same script text goes into every file, whatever its name, so the rows differ by suffix
    // alone; a.jpg is linked to open although its bytes are no picture.
    m->content_path = f.file(content.toUtf8().constData(), "<script>alert(1)</script>");
    if (!fileName.isEmpty())
        m->attachment.insert(QStringLiteral("string:file-name"), fileName);

    const QString out = path(QStringLiteral("suffix-") + QString::fromLatin1(QTest::currentDataTag()));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml);
    QCOMPARE(o.result, 1);
    QCOMPARE(readFile(out + QStringLiteral("/files/") + saved), QByteArray("<script>alert(1)</script>"));
    const QByteArray page = readFile(out + QStringLiteral("/Bob_bob_x.html"));
    const QByteArray href = "<a href=\"files/" + saved.toUtf8() + '"';
    // Ends with the closing quote, so that a longer name with the same beginning does not match,
    // and exactly one link may point to the file.
    QVERIFY2(page.count(href) == 1, page.constData());
    const QByteArray opening = href + " target=\"_blank\">";
    const QByteArray saving = href + " download=\"" + saved.toUtf8() + "\" type=\"text/plain\">";
    // Both forms are checked, one against the flag and one against its opposite, so that a link in
    // neither form fails as well.
    QCOMPARE(page.contains(opening), opens);
    QCOMPARE(page.contains(saving), !opens);
}

void tst_ExportMessagesThread::progressAndChatOrder()
{
    Fixture f;
    // Two chats whose pages would have the same name: the smaller id comes
    // first and keeps the plain name.
    _KikChat* later = f.chat(7, f.user(QStringLiteral("x"), QStringLiteral("Same")));
    _KikChat* first = f.chat(3, f.user(QStringLiteral("x"), QStringLiteral("Same")));
    f.msg(later, utc("2020-01-01T00:00:00Z"), QStringLiteral("in seven"));
    f.msg(first, utc("2021-01-01T00:00:00Z"), QStringLiteral("in three, second"));
    f.msg(first, utc("2020-06-01T00:00:00Z"), QStringLiteral("in three, first"));
    const QString out = path(QStringLiteral("order"));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml);
    QCOMPARE(o.result, 1);
    // One step before the first message and one after each. Percentages are rounded down: 1 of 3
    // is 33 and 2 of 3 is 66.
    const QList<Step> expected {
        { QStringLiteral("Exporting Messages..."), 0, QStringLiteral("Progress:0%") },
        { QStringLiteral("Exporting Messages..."), 33, QStringLiteral("Messages: 1/3") },
        { QStringLiteral("Exporting Messages..."), 66, QStringLiteral("Messages: 2/3") },
        { QStringLiteral("Exporting Messages..."), 100, QStringLiteral("Messages: 3/3") },
    };
    QCOMPARE(toString(o.steps), toString(expected));
    QCOMPARE(o.boxes, QStringList { QStringLiteral("Successfully exported 3 Messages.") });
    const QByteArray three = readFile(out + QStringLiteral("/Same_x.html"));
    // Guards the next line: indexOf gives -1 for a text that is not there, which would pass as
    // "before" the other.
    QVERIFY(three.indexOf("in three, first") > 0);
    QVERIFY(three.indexOf("in three, first") < three.indexOf("in three, second"));
    QVERIFY(readFile(out + QStringLiteral("/Same_x(1).html")).contains("in seven"));
}

void tst_ExportMessagesThread::withoutChatNotCounted()
{
    Fixture f;
    _KikChat* c = f.chat(1, f.user(QStringLiteral("b"), QStringLiteral("B")));
    f.msg(nullptr, utc("2020-01-01T00:00:00Z"), QStringLiteral("x"));
    f.msg(c, utc("2020-01-01T00:01:00Z"), QStringLiteral("one"));
    f.msg(c, utc("2020-01-01T00:02:00Z"), QStringLiteral("two"));
    f.msg(c, utc("2020-01-01T00:03:00Z"), QStringLiteral("three"));
    const QString out = path(QStringLiteral("without-chat.csv"));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatCsv);
    QCOMPARE(o.result, 1);
    // The total counts all four messages of the list, but the one without a chat is never reported
    // as done, so the run ends at 3 of 4, which is 75 percent, and still succeeds.
    QCOMPARE(o.steps.last().percent, 75);
    QCOMPARE(o.steps.last().text, QStringLiteral("Messages: 3/4"));
    QCOMPARE(o.boxes, QStringList { QStringLiteral("Successfully exported 3 Messages.") });
    // The header and three rows, each ending in a line feed.
    QCOMPARE(readFile(out).count('\n'), 4);
}

// A long list reports every percent on its way, and its last count.
void tst_ExportMessagesThread::everyPercentReported()
{
    Fixture f;
    _KikChat* c = f.chat(1, f.user(QStringLiteral("b"), QStringLiteral("B")));
    for (int i = 0; i < 5000; ++i)
        f.msg(c, utc("2020-01-01T00:00:00Z").addSecs(i), QStringLiteral("m"));
    f.msg(nullptr, utc("2020-01-01T00:00:00Z"), QStringLiteral("not counted"));
    const Outcome o = runJob(f.list, path(QStringLiteral("long.csv")), ExportMessagesThread::FormatCsv);
    QCOMPARE(o.result, 1);
    QList<int> percents;
    // Several steps share a percent in a list this long, so equal neighbours are folded into one.
    // A percent that went back would show up as an extra entry and fail the comparison, and the
    // "Progress:0%" of the start is left out by its text.
    for (const Step& s : o.steps) {
        if (s.text.startsWith(QLatin1String("Messages: ")) && (percents.isEmpty() || percents.last() != s.percent))
            percents.append(s.percent);
    }
    QList<int> expected;
    // 1 of 5001 rounds down to 0 and 5000 of 5001 to 99, so all values from 0 to 99 have to
    // appear, in order and without a gap.
    for (int p = 0; p <= 99; ++p)
        expected.append(p);
    QCOMPARE(percents, expected); // 5000 of 5001 stays below 100
    QCOMPARE(o.steps.last().text, QStringLiteral("Messages: 5000/5001"));
    QFile::remove(path(QStringLiteral("long.csv")));
}

void tst_ExportMessagesThread::emptyList_data()
{
    QTest::addColumn<int>("row"); // of exportFormats()
    // Rows come from the table itself, so a format added to it is tested without a change here.
    for (int row = 0; row < exportFormats().size(); ++row)
        QTest::newRow(exportFormats().at(row).suffix) << row;
}

void tst_ExportMessagesThread::emptyList()
{
    QFETCH(int, row);
    const ExportFormat& format = exportFormats().at(row);
    Fixture f;
    f.msg(nullptr, utc("2020-01-01T00:00:00Z"), QStringLiteral("no chat"));
    // Qt replaces the six X with characters that make the name unique, so each row starts with an
    // empty folder, and it is removed at the end of the row.
    QTemporaryDir parent(path(QStringLiteral("empty-XXXXXX")));
    const QString out = parent.filePath(QStringLiteral("out"));
    // An empty list and one whose single message has no chat must end alike. Both runs use the
    // same output path, so for formats with a file per chat the second run also meets the folder
    // the first one made.
    for (const QList<_KikMessage*>& list : { QList<_KikMessage*>(), f.list }) {
        const Outcome o = runJob(list, out, format);
        QCOMPARE(o.result, 1);
        QCOMPARE(o.boxes, QStringList { QStringLiteral("Successfully exported 0 Messages.") });
        // A format with a file per chat still makes its folder, empty and without a files folder
        // inside, while a format with one file writes no file at all.
        if (format.perChat()) {
            QCOMPARE(names(parent.path(), QDir::AllEntries | QDir::Hidden), QStringList { QStringLiteral("out") });
            QVERIFY(QFileInfo(out).isDir());
            QCOMPARE(names(out, QDir::AllEntries | QDir::Hidden), QStringList());
        } else {
            QCOMPARE(names(parent.path(), QDir::AllEntries | QDir::Hidden), QStringList());
        }
    }
}

// A kind of format that no row of the table has fails at the first message.
void tst_ExportMessagesThread::unknownFormat()
{
    Fixture f;
    f.msg(
        f.chat(1, f.user(QStringLiteral("a"), QStringLiteral("A"))), utc("2020-01-01T00:00:00Z"), QStringLiteral("x"));
    QTemporaryDir parent(path(QStringLiteral("unknown-XXXXXX")));
    const Outcome o = runJob(f.list, parent.filePath(QStringLiteral("out")), Format(7));
    QCOMPARE(o.result, 0);
    QCOMPARE(o.boxes, QStringList { QStringLiteral("not support export format.") });
    // The error must come before anything is made on disk, the output folder included.
    QCOMPARE(names(parent.path(), QDir::AllEntries | QDir::Hidden), QStringList());
}

void tst_ExportMessagesThread::fileNames()
{
    Fixture f;
    const QDateTime t = utc("2020-01-01T00:00:00Z");
    // Chat ids rise with the calls, so the order of the calls below decides which of two equal
    // names stays plain and which gets a number.
    auto chatOf = [&](_KikUser* u) {
        _KikChat* c = f.chat(f.next++, u);
        f.msg(c, t, QStringLiteral("m"));
    };
    // A group without a name gets the word NONAME before its jid, where a person without one,
    // further down, is called Unknown.
    chatOf(f.user(QStringLiteral("t_g@groups.kik.com"), QString(), true));
    // The no-break space and the colon are dropped and not replaced, which gives BobSmith.
    chatOf(f.user(QStringLiteral("bob_x"), QString::fromUtf8("Bob\u00A0Sm:ith")));
    chatOf(f.user(QStringLiteral("nobody"), QString()));
    // The tab and the two invisible direction marks go, but plain blanks stay, even the one at the
    // end: the file is "Tabbed name _tab.html".
    chatOf(f.user(QStringLiteral("tab"), QString::fromUtf8("Tab\tbed\u202A name\u202C ")));
    _KikUser* grp = f.user(QStringLiteral("g2@groups.kik.com"), QString(), true);
    // Gives the group a member besides the name set below; the file is named after the group and
    // not after the member.
    _KikMember member { grp, f.user(QStringLiteral("m"), QStringLiteral("Member")) };
    grp->members.append(member);
    grp->display_name = QStringLiteral("Named");
    chatOf(grp);
    // Two chats without a user want the same name, so the second becomes unknown-chat(1). That
    // holds although the folder already has an unknown-chat.html, because numbers avoid names of
    // the same run, not older files.
    chatOf(nullptr);
    chatOf(nullptr);
    // These two names differ in nothing but case. The second is numbered all the same, since a
    // file system that ignores case would otherwise let it overwrite the first.
    chatOf(f.user(QStringLiteral("x"), QStringLiteral("Case")));
    chatOf(f.user(QStringLiteral("X"), QStringLiteral("case")));

    const QString out = path(QStringLiteral("names"));
    QDir().mkpath(out);
    // A page an earlier export left is replaced, not avoided.
    QVERIFY(writeFile(out + QStringLiteral("/unknown-chat.html"), "earlier export"));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml);
    QCOMPARE(o.result, 1);
    QStringList expected { QStringLiteral("GROUP_NONAME_t_g@groups.kik.com.html"),
        QStringLiteral("BobSmith_bob_x.html"), QStringLiteral("Unknown_nobody.html"),
        QStringLiteral("Tabbed name _tab.html"), QStringLiteral("GROUP_Named_g2@groups.kik.com.html"),
        QStringLiteral("unknown-chat.html"), QStringLiteral("unknown-chat(1).html"), QStringLiteral("Case_x.html"),
        QStringLiteral("case_X(1).html"), QStringLiteral("files") };
    expected.sort();
    QCOMPARE(names(out, QDir::AllEntries | QDir::Hidden), expected);
    QVERIFY(readFile(out + QStringLiteral("/unknown-chat.html")).contains("<body>"));
}

void tst_ExportMessagesThread::messageInTwoChats_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("suffix");
    QTest::addColumn<QString>("from"); // the chats the messages were taken from
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<int>("written");
    // The two formats that write a file per chat. The test has to see a shared message treated
    // alike in both.
    for (const auto& [format, suffix] : { std::pair { ExportMessagesThread::FormatPdf, ".pdf" },
             std::pair { ExportMessagesThread::FormatHtml, ".html" } }) {
        const QString group = QStringLiteral("GROUP_Crew_crew@groups.kik.com") + QLatin1String(suffix);
        const QString ken = QStringLiteral("Ken Doh_ken") + QLatin1String(suffix);
        // Skips the dot, so that the row's tag reads "pdf" or "html".
        const char* tag = suffix + 1;
        QTest::newRow(qPrintable(QStringLiteral("%1, the group's list").arg(QLatin1String(tag))))
            << int(format) << QString::fromLatin1(suffix) << QStringLiteral("group") << QStringList { group } << 2;
        QTest::newRow(qPrintable(QStringLiteral("%1, the person's list").arg(QLatin1String(tag))))
            << int(format) << QString::fromLatin1(suffix) << QStringLiteral("ken") << QStringList { ken } << 2;
        // Three messages exist, but the shared one is written to both files and counts twice, so 4
        // is expected here and 2 for a single chat's list.
        QTest::newRow(qPrintable(QStringLiteral("%1, the whole source").arg(QLatin1String(tag))))
            << int(format) << QString::fromLatin1(suffix) << QStringLiteral("both") << QStringList { group, ken } << 4;
    }
}

// Kik links "Hello" to the person's chat and the group's, and both list it:
// the file of each exported chat that lists it holds it, once.
void tst_ExportMessagesThread::messageInTwoChats()
{
    QFETCH(int, format);
    QFETCH(QString, suffix);
    QFETCH(QString, from);
    QFETCH(QStringList, files);
    QFETCH(int, written);
    if (format == ExportMessagesThread::FormatPdf && !TestTools::haveProgram(QStringLiteral("pdftotext")))
        QSKIP("pdftotext (poppler-utils) is not installed");
    Fixture f;
    _KikUser* kenUser = f.user(QStringLiteral("ken"), QStringLiteral("Ken Doh"));
    _KikChat* ken = f.chat(1, kenUser);
    _KikChat* group = f.chat(2, f.user(QStringLiteral("crew@groups.kik.com"), QStringLiteral("Crew"), true));
    _KikMessage* hello = f.msg(ken, utc("2020-01-01T10:00:00Z"), QStringLiteral("Hello"), false, kenUser);
    // The message still has the person's chat as its own and is merely listed by the group too. An
    // export that went by the message's chat alone would leave it out of the group's file.
    group->messages.append(hello);
    f.msg(ken, utc("2020-01-01T10:01:00Z"), QStringLiteral("Only to Ken"), true);
    f.msg(group, utc("2020-01-01T10:02:00Z"), QStringLiteral("Only to the crew"), true);
    QList<_KikMessage*> list = f.list;
    QList<_KikChat*> chats { ken, group };
    // For a single chat both the messages and the chats passed to the job are narrowed, as the
    // choice of chats decides which files may hold the shared message.
    if (from != QLatin1String("both")) {
        _KikChat* only = from == QLatin1String("group") ? group : ken;
        list = only->messages;
        chats = { only };
    }
    const QString out = path(QStringLiteral("two-chats-") + QString::fromLatin1(QTest::currentDataTag()));
    const Outcome o = runJob(list, out, Format(format), 0, chats);
    QCOMPARE(o.result, 1);
    QCOMPARE(o.boxes, QStringList { QStringLiteral("Successfully exported %1 Messages.").arg(written) });
    QCOMPARE(o.steps.last().text, QStringLiteral("Messages: %1/%1").arg(written));
    QCOMPARE(names(out, QDir::Files), files);
    for (const QString& name : files) {
        const QByteArray text = fileText(QDir(out).filePath(name));
        // Exactly once: 0 would be a lost message and 2 one written for each chat it belongs to.
        QVERIFY2(text.count("Hello") == 1, qPrintable(name + QLatin1Char('\n') + QString::fromUtf8(text)));
        QCOMPARE(text.contains("Only to Ken"), name.startsWith(QLatin1String("Ken")));
        QCOMPARE(text.contains("Only to the crew"), name.startsWith(QLatin1String("GROUP")));
    }
}

void tst_ExportMessagesThread::longChatNames_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("suffix");
    QTest::newRow("HTML") << int(ExportMessagesThread::FormatHtml) << QStringLiteral(".html");
    QTest::newRow("PDF") << int(ExportMessagesThread::FormatPdf) << QStringLiteral(".pdf");
}

// Names of 70 emoji: each chat still gets its own file, cut to the file
// systems' limit with its suffix and its number.
void tst_ExportMessagesThread::longChatNames()
{
    QFETCH(int, format);
    QFETCH(QString, suffix);
    Fixture f;
    const QDateTime t = utc("2020-01-01T00:00:00Z");
    // An emoji is four bytes in UTF-8, so 70 of them are 280 bytes, over the 255 that a file name
    // may have on common Linux file systems, while they are just 140 QChars.
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80").repeated(70);
    for (const char* jid : { "long1", "long2" }) {
        _KikChat* c = f.chat(f.next++, f.user(QLatin1String(jid), emoji));
        f.msg(c, t, QStringLiteral("in %1").arg(QLatin1String(jid)));
    }
    const QString out = path(QStringLiteral("long-names-%1").arg(format));
    QDir().mkpath(out);
    const Outcome o = runJob(f.list, out, Format(format));
    QCOMPARE(o.result, 1);
    const QStringList pages = names(out, QDir::Files);
    QCOMPARE(pages.size(), 2);
    for (const QString& p : pages) {
        // Measured in bytes of UTF-8, because that is what the file system counts.
        QVERIFY2(p.toUtf8().size() <= 255, qPrintable(p));
        QVERIFY2(p.endsWith(suffix), qPrintable(p));
        // At least 50 emoji, 200 bytes, must be left, so that the cut is not larger than needed.
        // Comparing whole emoji also finds a name cut through the middle of a surrogate pair.
        QVERIFY2(p.startsWith(QString::fromUtf8("\xF0\x9F\x98\x80").repeated(50)), qPrintable(p));
    }
    // Both cut to the same name: the second chat's file is numbered.
    const QString first = g_fitFileName(emoji + QStringLiteral("_long1"), suffix);
    QCOMPARE(first, g_fitFileName(emoji + QStringLiteral("_long2"), suffix));
    // The number counts as part of the suffix when the name is fitted again, so the text before it
    // gives way and "(1)" stays whole.
    const QString second = g_fitFileName(first.chopped(suffix.size()), QStringLiteral("(1)") + suffix);
    QCOMPARE(QSet<QString>(pages.cbegin(), pages.cend()), (QSet<QString> { first, second }));
    if (format == ExportMessagesThread::FormatHtml)
        QVERIFY(readFile(out + QLatin1Char('/') + first).contains("in long1"));
}

void tst_ExportMessagesThread::cancelAfterFirstChat_data()
{
    QTest::addColumn<bool>("existing");
    QTest::addColumn<bool>("filesThere"); // the folder holds a "files" folder with a photo of the same name
    QTest::newRow("folder made by the run") << false << false;
    QTest::newRow("existing folder") << true << false;
    QTest::newRow("existing folder with its files") << true << true;
}

void tst_ExportMessagesThread::cancelAfterFirstChat()
{
    QFETCH(bool, existing);
    QFETCH(bool, filesThere);
    Fixture f;
    _KikUser* u = f.user(QStringLiteral("a"), QStringLiteral("A"));
    _KikChat* small = f.chat(1, u);
    _KikChat* big = f.chat(2, f.user(QStringLiteral("b"), QStringLiteral("B")));
    _KikMessage* m = f.msg(small, utc("2020-01-01T00:00:00Z"), QString());
    m->app_id = QStringLiteral("com.kik.ext.camera");
    m->content_path = f.file("c.jpg", "content");
    f.msg(big, utc("2020-01-02T00:00:00Z"), QStringLiteral("first of the second chat"));
    f.msg(big, utc("2020-01-02T00:01:00Z"), QStringLiteral("not reached"));

    QTemporaryDir parent(path(QStringLiteral("cancel-XXXXXX")));
    // For a folder made by the run two levels are missing, and after the cancel neither may be
    // left.
    const QString out = existing ? parent.path() : parent.filePath(QStringLiteral("new/deeper"));
    if (existing) {
        // Has the name of the first chat's page, so a run that replaced files before its end would
        // be caught changing it.
        QVERIFY(writeFile(out + QStringLiteral("/A_a.html"), "old page"));
        QVERIFY(writeFile(out + QStringLiteral("/keep.txt"), "kept"));
    }
    if (filesThere) {
        QVERIFY(QDir().mkpath(out + QStringLiteral("/files")));
        // The run has an attachment of this name to store; the older photo must neither be
        // replaced nor removed with the run's own files.
        QVERIFY(writeFile(out + QStringLiteral("/files/c.jpg"), "an older photo"));
    }
    // Taken of the parent and not of the output folder, so that a folder made by the run is
    // noticed too.
    const auto before = snapshot(parent.path());
    // Confirmed while the second chat's page is written: the first chat's
    // page and attachment, and the second's page, are staged by then.
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml, 3);
    QCOMPARE(o.result, 0);
    QVERIFY(o.cancelled);
    QCOMPARE(o.boxes, QStringList()); // a cancel is no error
    QCOMPARE(o.steps.last().text, QStringLiteral("Messages: 2/3"));
    QCOMPARE(snapshot(parent.path()), before);
}

namespace {

// Where an export is sent that cannot be written there.
enum class Place { MissingParent, ReadOnlyFolder, BelowAFile, FullDisk };

// Builds the expected reason from the error number, so the comparison follows the wording of the
// system instead of a fixed text.
QString reasonOf(int err) { return QString::fromLocal8Bit(std::strerror(err)); }

// Lets every user pass through the folders from dir up to the root (a test's
// temporary folders are private), as long as it lives; ok() is false when a
// folder's mode could not be changed.
class PassableUpTo
{
public:
    explicit PassableUpTo(const QString& dir)
    {
        // Walks upward and ends at the root, whose parent would be the root again. A folder that
        // fails ends the walk early, and those changed before it are still put back by the
        // destructor.
        for (QString p = QDir::cleanPath(dir);; p = QFileInfo(p).absolutePath()) {
            struct stat st;
            const QByteArray name = QFile::encodeName(p);
            if (::stat(name.constData(), &st) != 0) {
                m_ok = false;
                break;
            }
            // Execute permission on a folder is the right to pass through it to what lies inside.
            // Folders that already grant it to others are neither changed nor recorded.
            if (!(st.st_mode & S_IXOTH)) {
                if (::chmod(name.constData(), (st.st_mode & 07777) | S_IXOTH) != 0) {
                    m_ok = false;
                    break;
                }
                // Recorded after the change has succeeded, so the destructor touches no folder
                // whose mode was left alone. The mask drops the file type bits that stat puts into
                // the same number.
                m_changed.append({ name, st.st_mode & 07777 });
            }
            if (p == QLatin1String("/"))
                break;
        }
    }
    ~PassableUpTo()
    {
        for (const auto& [name, mode] : std::as_const(m_changed))
            ::chmod(name.constData(), mode);
    }
    // A copy would put the old modes back when it dies, while the other object still needs the
    // folders open.
    PassableUpTo(const PassableUpTo&) = delete;
    PassableUpTo& operator=(const PassableUpTo&) = delete;
    bool ok() const { return m_ok; }

private:
    QList<std::pair<QByteArray, mode_t>> m_changed;
    bool m_ok = true;
};

} // namespace

void tst_ExportMessagesThread::writeFailures_data()
{
    QTest::addColumn<int>("row"); // of exportFormats()
    QTest::addColumn<Place>("place");
    const std::pair<const char*, Place> places[]
        = { { "missing parent", Place::MissingParent }, { "read-only folder", Place::ReadOnlyFolder },
              { "below a regular file", Place::BelowAFile }, { "full disk", Place::FullDisk } };
    // Crosses every format of the table with every place, each pair a row with its own temporary
    // folder.
    for (int row = 0; row < exportFormats().size(); ++row) {
        for (const auto& [name, place] : places)
            QTest::addRow("%s, %s", exportFormats().at(row).suffix, name) << row << place;
    }
}

// The export runs in a child process. A full disk is a limit on the size of
// the child's files (SIGXFSZ ignored, so the write fails with EFBIG); a
// read-only folder is one without write permission, which root does not
// heed, so that a child of root runs as the user nobody. Both hold for root
// as well. Every failure is one box naming the folder or the file with the
// system's reason, and leaves everything as it was.
void tst_ExportMessagesThread::writeFailures()
{
    QFETCH(int, row);
    QFETCH(Place, place);
    const ExportFormat& format = exportFormats().at(row);
    QTemporaryDir parent(path(QStringLiteral("fails-XXXXXX")));
    QString folder = parent.path();
    switch (place) {
    case Place::MissingParent:
        // Two levels that do not exist. This is an error for a format with one file, while a
        // format with a file per chat makes them.
        folder = parent.filePath(QStringLiteral("gone/deeper"));
        break;
    case Place::ReadOnlyFolder:
        folder = parent.filePath(QStringLiteral("read-only"));
        QVERIFY(QDir().mkpath(folder));
        // Without write permission for the owner as well, so the test also works for a user who is
        // not root.
        QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther));
        break;
    case Place::BelowAFile:
        folder = parent.filePath(QStringLiteral("a-file"));
        QVERIFY(writeFile(folder, "in the way"));
        break;
    case Place::FullDisk:
        break;
    }
    const QString suffix = QLatin1String(format.suffix);
    // For a format with a file per chat the output path is a folder, such as chats-html, otherwise
    // the file itself, such as chats.csv.
    const QString out = QDir(folder).filePath(
        format.perChat() ? QStringLiteral("chats-") + suffix.mid(1) : QStringLiteral("chats") + suffix);
    // The file that the child's single chat, named A with the jid a, ends up in. The name has to
    // match what exportChild builds.
    const QString file = format.perChat() ? QDir(out).filePath(QStringLiteral("A_a") + suffix) : out;
    if (place == Place::FullDisk)
        QVERIFY(writeFile(file, "the old export, whole"));
    // After the place is set up and before the child starts, so that any difference later comes
    // from the run.
    const auto before = snapshot(parent.path());

    const bool limitSize = place == Place::FullDisk;
    const bool asNobody = place == Place::ReadOnlyFolder && ::geteuid() == 0;
    // The user nobody reaches the folder, but may not write into it.
    std::optional<PassableUpTo> passable;
    if (asNobody && !passable.emplace(folder).ok())
        QSKIP("the user nobody cannot be let through to the test's folder");
    QProcess child;
    child.setProgram(QCoreApplication::applicationFilePath());
    child.setArguments({ QStringLiteral("--export-child"), out, QString::number(row) });
    // Runs in the child after the fork and before the program starts. It makes plain system calls
    // and uses captured copies, as little else may be relied on at that point; limits, ignored
    // signals and user ids carry over into the started program.
    child.setChildProcessModifier([limitSize, asNobody] {
        if (limitSize) {
            ::signal(SIGXFSZ, SIG_IGN);
            struct rlimit lim
            {
                // 64 KiB for the soft and the hard limit. The child writes about 500,000 bytes of
                // text, so the write breaks off in the middle of the file.
                64 * 1024, 64 * 1024
            };
            ::setrlimit(RLIMIT_FSIZE, &lim);
        }
        // Groups go first and the user last: once the user id is given up, the process no longer
        // has the right to change its groups. The exit code 77 cannot be mistaken for a result of
        // the export, which is 0 or 1.
        if (asNobody && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(77);
    });
    child.start();
    QVERIFY(child.waitForFinished(120000));
    const QString said = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit, child.readAllStandardError().constData());
    // Gives the folder back its write permission before the checks that may leave the function, so
    // that the temporary folder can be removed.
    QFile::setPermissions(folder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    if (child.exitCode() == 77)
        QSKIP("this system lets root not become the user nobody");

    if (place == Place::MissingParent && format.perChat()) {
        // A folder of files per chat is made with its missing parents.
        QCOMPARE(said, QStringLiteral("Successfully exported 500 Messages."));
        QCOMPARE(child.exitCode(), 1);
        // Proves that the export is larger than the size limit, without which the full disk rows
        // would test nothing.
        QVERIFY(QFileInfo(file).size() > 64 * 1024);
        return;
    }
    QString expected;
    switch (place) {
    case Place::MissingParent:
        // Reached for formats with one file; the others have returned above. The box names the
        // folder that is missing, not the file that was to go into it.
        expected = QStringLiteral("Failed to write into the folder %1: %2").arg(folder, reasonOf(ENOENT));
        break;
    case Place::ReadOnlyFolder:
        expected = QStringLiteral("Failed to write into the folder %1: %2").arg(folder, reasonOf(EACCES));
        break;
    case Place::BelowAFile:
        expected = QStringLiteral("Failed to write into the folder %1: %2").arg(folder, reasonOf(ENOTDIR));
        break;
    case Place::FullDisk:
        // Here the folder is fine and writing the content fails, so the box names the file. For a
        // format with a file per chat that is the chat's file inside the output folder.
        expected = QStringLiteral("Failed to write the file %1: %2").arg(file, reasonOf(EFBIG));
        break;
    }
    QCOMPARE(said, expected);
    QCOMPARE(child.exitCode(), 0); // the dialog's result: 0, an error
    // Nothing of the run is left, and an older file stays whole.
    QCOMPARE(snapshot(parent.path()), before);
}

void tst_ExportMessagesThread::stopBeforeReplacing_data()
{
    QTest::addColumn<int>("format");
    QTest::addColumn<QString>("there"); // a file in the output folder before the run, none for no folder
    QTest::addColumn<bool>("stops");
    for (const Format format : { ExportMessagesThread::FormatPdf, ExportMessagesThread::FormatHtml }) {
        const QString suffix = QLatin1String(ExportFormat::of(format).suffix);
        const QByteArray tag = suffix.mid(1).toLatin1();
        // The second chat without a user gets a numbered name, as the run names it.
        QTest::newRow(tag + " numbered chat file") << int(format) << QStringLiteral("unknown-chat(1)") + suffix << true;
        QTest::newRow(tag + " chat file") << int(format) << QStringLiteral("Ann_ann") + suffix << true;
        QTest::newRow(tag + " other file") << int(format) << QStringLiteral("notes") + suffix << false;
        QTest::newRow(tag + " no folder") << int(format) << QString() << false;
    }
}

// Asked to stop before replacing, a run into a folder that holds a file it
// would write names it and writes nothing; one that would replace nothing runs.
void tst_ExportMessagesThread::stopBeforeReplacing()
{
    QFETCH(int, format);
    QFETCH(QString, there);
    QFETCH(bool, stops);
    Fixture f;
    const QDateTime t = utc("2020-01-01T00:00:00Z");
    f.msg(f.chat(1, f.user(QStringLiteral("ann"), QStringLiteral("Ann"))), t, QStringLiteral("a"));
    // Two chats without a user, so that the name unknown-chat(1) comes up in the run. The check
    // for files to be replaced must use the same numbering, or it would miss that file.
    f.msg(f.chat(2, nullptr), t, QStringLiteral("b"));
    f.msg(f.chat(3, nullptr), t, QStringLiteral("c"));
    const QString out
        = path(QStringLiteral("stop-%1-%2").arg(format).arg(QString::fromLatin1(QTest::currentDataTag())));
    if (!there.isEmpty())
        QVERIFY(writeFile(out + QLatin1Char('/') + there, "an earlier export"));
    const QMap<QString, QByteArray> before = snapshot(out);

    JobRecorder progress;
    // Set up by hand instead of through runJob, since the test has to set stopBeforeReplacing
    // before the run and ask the job for replaced() after it.
    ExportMessagesThread job(f.list, out, Format(format), progress, nullptr);
    job.stopBeforeReplacing = true;
    const JobRun run = progress.runShown(job);
    // The result is 1 whether or not the job stopped, as stopping is no error. A caller has to
    // look at replaced() to tell the two apart, and after a stop there is no box either.
    QCOMPARE(run.result, 1);
    if (stops) {
        // The whole path is given, even though the job was handed just the folder.
        QCOMPARE(job.replaced(), QStringList { QDir(out).absoluteFilePath(there) });
        QCOMPARE(run.messages, QStringList());
        QCOMPARE(snapshot(out), before);
    } else {
        QCOMPARE(job.replaced(), QStringList());
        QCOMPARE(run.messages.size(), 1);
        QVERIFY2(run.messages.first().contains(QLatin1String("Successfully exported 3 Messages.")),
            qPrintable(run.messages.first()));
        QVERIFY(names(out).contains(
            QStringLiteral("unknown-chat(1)") + QLatin1String(ExportFormat::of(Format(format)).suffix)));
        if (!there.isEmpty())
            QCOMPARE(readFile(out + QLatin1Char('/') + there), QByteArray("an earlier export"));
    }
}

void tst_ExportMessagesThread::existingStyleSheetStays()
{
    Fixture f;
    f.msg(
        f.chat(1, f.user(QStringLiteral("a"), QStringLiteral("A"))), utc("2020-01-01T00:00:00Z"), QStringLiteral("x"));
    const QString out = path(QStringLiteral("styled"));
    QVERIFY(QDir().mkpath(out + QStringLiteral("/files")));
    // Stands for a style sheet the user has changed. The export keeps it, while the next check
    // shows that the other files of the kikbb folder are still copied beside it.
    QVERIFY(writeFile(out + QStringLiteral("/files/style.css"), "my own style"));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml);
    QCOMPARE(o.result, 1);
    QCOMPARE(readFile(out + QStringLiteral("/files/style.css")), QByteArray("my own style"));
    QCOMPARE(readFile(out + QStringLiteral("/files/bb1_01.png")),
        readFile(QCoreApplication::applicationDirPath() + QStringLiteral("/kikbb/bb1_01.png")));
}

#ifdef VM_WITHOUT_KIKBB
void tst_ExportMessagesThread::withoutKikbb()
{
    // Makes sure that the program really lacks the folder, as the test would otherwise pass or
    // fail for the wrong reason.
    QVERIFY(!QFileInfo::exists(QCoreApplication::applicationDirPath() + QStringLiteral("/kikbb")));
    Fixture f;
    _KikMessage* m
        = f.msg(f.chat(1, f.user(QStringLiteral("a"), QStringLiteral("A"))), utc("2020-01-01T00:00:00Z"), QString());
    m->app_id = QStringLiteral("com.kik.ext.camera");
    m->content_path = f.file("c.jpg", "content");
    const QString out = path(QStringLiteral("plain"));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml);
    QCOMPARE(o.result, 1);
    QCOMPARE(o.boxes, QStringList { QStringLiteral("Successfully exported 1 Messages.") });
    QVERIFY(readFile(out + QStringLiteral("/A_a.html")).endsWith("</body></html>"));
    // Just the attachment: without the folder there is no style sheet or bubble picture to copy,
    // and the export succeeds all the same.
    QCOMPARE(names(out + QStringLiteral("/files")), QStringList { QStringLiteral("c.jpg") });
}
#endif

// An attachment file that cannot be copied does not lose the export: the
// pages are written, the box counts the file, the day log names it.
void tst_ExportMessagesThread::attachmentCopyFails()
{
    Fixture f;
    _KikChat* c = f.chat(1, f.user(QStringLiteral("a"), QStringLiteral("A")));
    _KikMessage* fine = f.msg(c, utc("2020-01-01T00:00:00Z"), QString());
    fine->app_id = QStringLiteral("com.kik.ext.camera");
    fine->content_path = f.file("c.jpg", "content");
    // A regular file that nobody can open for reading, root included: a
    // write-only attribute of the kernel.
    const QString unreadable = QStringLiteral("/sys/bus/pci/rescan");
    QFile probe(unreadable);
    // If the file is not there or can be opened after all, the copy would not fail in the way the
    // test needs.
    if (!QFileInfo(unreadable).isFile() || probe.open(QIODevice::ReadOnly))
        QSKIP("this system has no regular file that cannot be read");
    _KikMessage* broken = f.msg(c, utc("2020-01-01T00:01:00Z"), QString());
    broken->app_id = QStringLiteral("com.kik.ext.camera");
    broken->content_path = unreadable;
    f.msg(c, utc("2020-01-01T00:02:00Z"), QStringLiteral("after it"));
    const QString out = path(QStringLiteral("copyfails"));
    // Has to be announced before the run. It keeps the expected warning out of the output and
    // makes the test fail if the warning never comes.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("could not copy \"/sys/bus/pci/rescan\"")));
    const Outcome o = runJob(f.list, out, ExportMessagesThread::FormatHtml);
    QCOMPARE(o.result, 1);
    // All three messages count as exported, the one with the broken file too; the failed copy is
    // counted apart. The name of the log is asked for and not written out, as it is the log of the
    // current day.
    QCOMPARE(o.boxes,
        QStringList { QStringLiteral("Successfully exported 3 Messages.<br/><br/>1 attachment or photo files could not "
                                     "be copied; today's log ")
            + logsaver_currentFile() + QStringLiteral(" names them.") });
    const QByteArray page = readFile(out + QStringLiteral("/A_a.html"));
    QVERIFY(page.endsWith("</body></html>"));
    QVERIFY(page.contains("after it"));
    QVERIFY(names(out + QStringLiteral("/files")).contains(QStringLiteral("c.jpg")));
    // Joined into one text, so that a partial copy or one under a numbered name is found as well.
    QVERIFY(!names(out + QStringLiteral("/files")).join(QLatin1Char(' ')).contains(QLatin1String("rescan")));
}

// The child of writeFailures: exports a few hundred kilobytes in the format
// of that row of exportFormats() and prints the boxes the dialog would show;
// its exit code is the dialog's result.
static int exportChild(const QString& out, int row)
{
    // The child does not run initTestCase, so it installs the catalogue itself; writeFailures
    // compares the printed boxes in English.
    installEnglishCatalogue(QCoreApplication::instance());
    Fixture f;
    _KikChat* c = f.chat(1, f.user(QStringLiteral("a"), QStringLiteral("A")));
    const QString body(1000, QLatin1Char('y'));
    for (int i = 0; i < 500; ++i)
        f.msg(c, utc("2020-01-01T00:00:00Z").addSecs(i * 61), body);
    const Outcome o = runJob(f.list, out, exportFormats().at(row));
    // The temporary stream writes out its buffer when it is destroyed at the end of the statement,
    // so the text is there before the process returns its exit code.
    QTextStream(stdout) << o.boxes.join(QLatin1Char('\n')) << '\n';
    return o.result;
}

int main(int argc, char** argv)
{
    // The PDF export paints its pages: a GUI application, without widgets.
    QGuiApplication app(argc, argv);
    // The arguments come in the order writeFailures gives them: the flag, the output path and the
    // row. The child returns before the test object is made, so it creates no shared temporary
    // folder.
    if (argc == 4 && qstrcmp(argv[1], "--export-child") == 0)
        return exportChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt());
    tst_ExportMessagesThread tc;
    QTEST_SET_MAIN_SOURCE_PATH
#ifdef VM_WITHOUT_KIKBB
    if (argc == 1) {
        // Started without arguments, this build runs the one test meant for it, since others such
        // as htmlGolden compare with files of the kikbb folder. With arguments, the choice is left
        // to the caller.
        const char* only[] = { argv[0], "withoutKikbb" };
        return QTest::qExec(&tc, 2, const_cast<char**>(only));
    }
#endif
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_ExportMessagesThread.moc"

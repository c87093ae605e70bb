// Exporting 100,000 messages in 1,000 chats (every tenth message a photo with
// a 20 KB content file) to CSV, TXT and HTML through the export job, against a
// plain loop that writes the same bytes with one write per record, in the same
// run: for CSV and TXT the loop orders and formats the records itself (and
// must give the job's bytes); for HTML it writes the job's pages record by
// record and copies the same photos with copy_file_range, without a sync per
// file (the job syncs none either). HTML runs on the disk of the temporary
// folder and on tmpfs (/dev/shm) when there is one. The sides take turns;
// prints messages per second, the ratio of the minima and the median of the
// per-round ratios, and checks that both sides wrote the same files.

#include "bench/BenchRounds.h"
#include "chat/KikData.h"
#include "chat/KikOrdering.h"
#include "chat/LocalClock.h"
#include "foundation/ProcessSetup.h"
#include "foundation/ProgressForm.h"
#include "presentation/ExportMessagesCsv.h"
#include "presentation/ExportMessagesThread.h"
#include "resources/Catalogue.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QMap>
#include <QMessageBox>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kChats = 1000;
constexpr int kMessages = 100000;
constexpr qint64 kBaseSecs = 1600000000;

struct Source
{
    KikData data;
    QList<_KikMessage*> messages;
};

Source buildSource(const QString& photoDir)
{
    Source s;
    __KikData* d = s.data.p();
    QList<_KikChat*> chats;
    for (int c = 0; c < kChats; ++c) {
        auto* u = new _KikUser;
        u->id = c + 1;
        u->jid = QStringLiteral("person%1_abc@talk.kik.com").arg(c);
        u->display_name = QStringLiteral("User number %1").arg(c);
        d->users.insert(u->id, u);
        auto* chat = new _KikChat;
        chat->id = c + 1;
        chat->user = u;
        d->chats.insert(chat->id, chat);
        chats.append(chat);
    }
    const QByteArray photo(20 * 1024, 'p');
    for (int i = 0; i < kMessages; ++i) {
        auto* m = new _KikMessage;
        m->id = i + 1;
        m->internal_id = i + 1;
        m->chat = chats.at(i % kChats);
        m->ts = QDateTime::fromSecsSinceEpoch(kBaseSecs + qint64(i) * 37, Qt::UTC);
        m->was_me = i % 3 == 0;
        m->uid = QStringLiteral("uid-%1").arg(i);
        if (i % 10 == 0) {
            m->app_id = QStringLiteral("com.kik.ext.camera");
            m->content_path = photoDir + QStringLiteral("/photo%1.jpg").arg(i);
            m->preview_path = photoDir + QStringLiteral("/preview%1.jpg").arg(i);
            QFile f(m->content_path);
            if (!f.open(QIODevice::WriteOnly) || f.write(photo) != photo.size())
                std::exit(1);
        } else {
            m->body = QStringLiteral("Message %1: see you at the station, \"platform\" %2 & bring <the> tickets")
                          .arg(i)
                          .arg(i % 12);
        }
        d->messages.insert(m->id, m);
        m->chat->messages.append(m);
        s.messages.append(m);
    }
    return s;
}

// Seconds from the job's start to the end of its thread.
double runExport(const Source& s, const QString& out, ExportMessagesThread::FormatType format)
{
    ProgressForm form(QString(), nullptr);
    ExportMessagesThread job(s.messages, out, format, form, nullptr);
    QElapsedTimer t;
    double secs = 0;
    QObject::connect(
        &job, &QThread::finished, &job, [&] { secs = t.nsecsElapsed() / 1e9; }, Qt::DirectConnection);
    t.start();
    job.start(QThread::InheritPriority);
    const int result = form.exec();
    form.waitForThread(job, true);
    if (result != 1 || form.cancelled) {
        std::fprintf(stderr, "the export did not succeed\n");
        std::exit(1);
    }
    return secs;
}

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The records of an export file: TXT four lines, CSV one line each (after the
// header), HTML one message from its date line or bubble to the next.
QList<QByteArray> records(const QByteArray& bytes, ExportMessagesThread::FormatType format)
{
    QList<QByteArray> out;
    const QList<QByteArray> lines = bytes.split('\n');
    QByteArray cur;
    int n = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QByteArray line = i + 1 < lines.size() ? lines.at(i) + '\n' : lines.at(i);
        if (line.isEmpty())
            continue;
        bool starts = false;
        if (format == ExportMessagesThread::FormatTxt)
            starts = n % 4 == 0;
        else if (format == ExportMessagesThread::FormatCsv)
            starts = true;
        else
            starts = line.startsWith("<div class=\"dt\">") || line.startsWith("<div class=\"bb");
        ++n;
        if (starts && !cur.isEmpty()) {
            out.append(cur);
            cur.clear();
        }
        cur += line;
    }
    if (!cur.isEmpty())
        out.append(cur);
    return out;
}

struct Baseline
{
    // file name -> its records, in the order the job wrote the files
    QList<QPair<QString, QList<QByteArray>>> files;
    QStringList photos; // HTML: content files to copy into "files"
};

Baseline baselineOf(const QString& out, ExportMessagesThread::FormatType format, const Source& s)
{
    Baseline b;
    if (format != ExportMessagesThread::FormatHtml) {
        b.files.append({ QStringLiteral("out"), records(readAll(out), format) });
        return b;
    }
    QDirIterator it(out, { QStringLiteral("*.html") }, QDir::Files);
    while (it.hasNext()) {
        const QString p = it.next();
        b.files.append({ QFileInfo(p).fileName(), records(readAll(p), format) });
    }
    for (const _KikMessage* m : s.messages) {
        if (!m->content_path.isEmpty())
            b.photos.append(m->content_path);
    }
    return b;
}

// One file's bytes with copy_file_range, read and write where the kernel has none.
bool copyOne(const QString& from, const QString& to)
{
    const int in = ::open(QFile::encodeName(from).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    const int out = ::open(QFile::encodeName(to).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    for (;;) {
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n > 0)
            continue;
        if (n < 0) {
            char buf[65536];
            ssize_t r;
            while ((r = ::read(in, buf, sizeof buf)) > 0)
                ok = ok && ::write(out, buf, size_t(r)) == r;
            ok = ok && r == 0;
        }
        break;
    }
    ok = ::close(out) == 0 && ok;
    ::close(in);
    return ok;
}

double runBaseline(const Baseline& b, const QString& dir)
{
    return bench::timed([&] {
        QDir().mkpath(dir + QStringLiteral("/files"));
        for (const auto& file : b.files) {
            QFile f(dir + QLatin1Char('/') + file.first);
            if (!f.open(QIODevice::WriteOnly))
                std::exit(1);
            for (const QByteArray& r : file.second)
                f.write(r);
            f.close();
        }
        for (const QString& p : b.photos) {
            if (!copyOne(p, dir + QStringLiteral("/files/") + QFileInfo(p).fileName()))
                std::exit(1);
        }
    });
}

// Every file below dir with its bytes, by path inside dir, but those in skip.
QMap<QString, QByteArray> tree(const QString& dir, const QStringList& skip)
{
    QMap<QString, QByteArray> t;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = it.next();
        const QString rel = p.mid(dir.size() + 1);
        if (!skip.contains(rel))
            t.insert(rel, readAll(p));
    }
    return t;
}

// Removes a folder of a round; never an empty path (QDir would take the
// current folder for it).
void removeRun(const QString& dir)
{
    if (!dir.isEmpty() && QDir::isAbsolutePath(dir))
        QDir(dir).removeRecursively();
}

// CSV and TXT as a small program of one's own would write them: order the
// messages, format each record (its time in local time, converted as the
// exports convert it: the conversion is no part of what is compared), one
// write per record.
double runFormattingBaseline(const Source& s, const QString& path, ExportMessagesThread::FormatType format)
{
    QElapsedTimer t;
    t.start();
    QList<_KikMessage*> list = s.messages;
    sortKikMessagesAsc(list);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        std::exit(1);
    const QLocale locale = QLocale::system();
    LocalClock clock { format != ExportMessagesThread::FormatCsv
        && locale.dateTimeFormat(QLocale::ShortFormat).contains(QLatin1Char('t')) };
    if (format == ExportMessagesThread::FormatCsv)
        f.write("date,send,user,content\n");
    for (const _KikMessage* m : std::as_const(list)) {
        const QString name = m->chat->user->display();
        // Messages hold UTC, records show local time.
        const QDateTime local = clock.shown(m->ts);
        QString r;
        if (format == ExportMessagesThread::FormatCsv) {
            r = local.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss"))
                + (m->was_me ? QLatin1String(",1,") : QLatin1String(",0,")) + g_csvFormat(name) + QLatin1Char(',')
                + g_csvFormat(m->summary()) + QLatin1Char('\n');
        } else {
            r = QLatin1String("Date: ") + locale.toString(local, QLocale::ShortFormat) + QLatin1Char('\n')
                + (m->was_me ? QLatin1String("To: ") : QLatin1String("From: ")) + name + QLatin1Char('\n')
                + m->summary() + QLatin1String("\n\n");
        }
        f.write(r.toUtf8());
    }
    f.close();
    return t.nsecsElapsed() / 1e9;
}

void closeSuccessBox()
{
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
        box->done(QMessageBox::Ok);
}

} // namespace

int main(int argc, char** argv)
{
    g_pinLocalTimeZone();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    installEnglishCatalogue(&app);
    QTimer boxCloser;
    QObject::connect(&boxCloser, &QTimer::timeout, [] { closeSuccessBox(); });
    boxCloser.start(20);

    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    // HTML also on tmpfs, where the file system's own costs are least.
    QTemporaryDir shm(QStringLiteral("/dev/shm/bench_export-XXXXXX"));
    const struct
    {
        const char* name;
        ExportMessagesThread::FormatType format;
        const char* aim;
    } formats[] = { { "CSV", ExportMessagesThread::FormatCsv, "<= 1.5" },
        { "TXT", ExportMessagesThread::FormatTxt, "<= 1.5" }, { "HTML", ExportMessagesThread::FormatHtml, "<= 2" } };

    for (const QTemporaryDir* where : { &tmp, &shm }) {
        if (!where->isValid())
            continue;
        const bool onShm = where == &shm;
        const QString top = where->path();
        QDir().mkpath(top + QStringLiteral("/photos"));
        const Source src = buildSource(top + QStringLiteral("/photos"));
        for (const auto& f : formats) {
            // Formats named on the command line run alone.
            if (argc > 1 && !QCoreApplication::arguments().contains(QLatin1String(f.name)))
                continue;
            if (onShm && f.format != ExportMessagesThread::FormatHtml)
                continue;
            const QString name = QLatin1String(f.name);
            const bool html = f.format == ExportMessagesThread::FormatHtml;
            int round = 0;
            QString lastJob, lastBase;
            // One untimed run first: the HTML baseline writes its pages.
            const QString first = top + QStringLiteral("/%1-first").arg(name);
            runExport(src, first, f.format);
            Baseline b;
            if (html)
                b = baselineOf(first, f.format, src);
            removeRun(first);
            const bench::Rounds r = bench::alternate(
                bench::kMinRounds,
                [&] {
                    removeRun(lastJob);
                    lastJob = top + QStringLiteral("/%1-job-%2").arg(name).arg(round);
                    return runExport(src, lastJob, f.format);
                },
                [&] {
                    removeRun(lastBase);
                    lastBase = top + QStringLiteral("/%1-base-%2").arg(name).arg(round++);
                    QDir().mkpath(lastBase);
                    if (html)
                        return runBaseline(b, lastBase);
                    return runFormattingBaseline(src, lastBase + QStringLiteral("/out"), f.format);
                });
            bool same = true;
            if (html) {
                // The bubble page's style files are the job's own; the photos are all photo*.jpg.
                QStringList own;
                for (const QString& e : QDir(lastJob + QStringLiteral("/files")).entryList(QDir::Files)) {
                    if (!e.startsWith(QLatin1String("photo")))
                        own.append(QStringLiteral("files/") + e);
                }
                same = !b.photos.isEmpty() && tree(lastJob, own) == tree(lastBase, {});
            } else {
                same = readAll(lastJob) == readAll(lastBase + QStringLiteral("/out"));
            }
            if (!same) {
                std::fprintf(stderr, "%s: the baseline wrote other files than the job\n", f.name);
                return 1;
            }
            const std::string what = std::string(f.name)
                + (!html        ? ""
                        : onShm ? " on tmpfs"
                                : " on disk")
                + ", 100k messages";
            std::printf("%s: job %.0f msg/s, baseline %.0f msg/s, same files: yes\n", what.c_str(),
                kMessages / r.minOurs(), kMessages / r.minBase());
            bench::printTimes(what.c_str(), r, f.aim);
            removeRun(lastJob);
            removeRun(lastBase);
        }
    }
    return 0;
}

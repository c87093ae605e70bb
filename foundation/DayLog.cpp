#include "foundation/DayLog.h"

#include "foundation/TestSwitches.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Written once at start-up, before the handler is installed; only read after.
QString rootPath;

QDateTime now()
{
    const auto c = TestSwitches::get().logClock.load();
    return c ? c() : QDateTime::currentDateTime();
}

void qtHandler(QtMsgType type, const QMessageLogContext&, const QString& msg)
{
    log_output(type, msg.toUtf8().constData());
}

QString dayFile(const QDateTime& t)
{
    return QDir(rootPath).filePath(QStringLiteral("log-%1.txt").arg(t.date().toString(QStringLiteral("yyyyMMdd"))));
}

} // namespace

void logsaver_install_msghandler(const QString& path, int keepCount)
{
    rootPath = path;
    // Day files sort by date through their "yyyyMMdd" part; every plain file
    // counts, whatever its name. Compared by UTF-16 units, case-sensitively.
    QStringList files = QDir(path).entryList(QDir::Files, QDir::NoSort);
    std::sort(files.begin(), files.end());
    const qsizetype excess = files.size() - qMax(keepCount, 0);
    for (qsizetype i = 0; i < excess; ++i)
        QFile::remove(QDir(path).filePath(files.at(i)));
    qInstallMessageHandler(qtHandler);
}

QString logsaver_currentFile() { return QFileInfo(dayFile(now())).absoluteFilePath(); }

void log_output(QtMsgType type, const char* msg)
{
    const QDateTime t = now();
    const QString file = dayFile(t);
    if (!QFileInfo::exists(rootPath))
        QDir().mkpath(rootPath);

    const QString text = QString::fromUtf8(msg ? msg : "");
    const QString time = t.time().toString(QStringLiteral("hh:mm:ss"));
    QString line;
    switch (type) {
    case QtDebugMsg:
        std::fwrite(msg ? msg : "", 1, msg ? std::strlen(msg) : 0, stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        line = QStringLiteral("(D %1) %2\n").arg(time, text);
        break;
    case QtWarningMsg:
        line = QStringLiteral("(W %1) %2\n").arg(time, text);
        break;
    case QtCriticalMsg:
        line = QStringLiteral("(C %1) %2\n").arg(time, text);
        break;
    case QtFatalMsg:
        line = QStringLiteral("(F %1) %2\n").arg(time, text);
        break;
    default:
        line = QStringLiteral("(%1) %2\n").arg(time, text);
        break;
    }

    // One unbuffered write to a file opened for appending: lines of
    // different threads do not mix.
    QFile f(file);
    if (f.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
        f.write(line.toUtf8());
        f.close();
    }
    if (type == QtFatalMsg)
        std::abort();
}

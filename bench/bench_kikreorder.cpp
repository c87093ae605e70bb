// The re-ordering pass over a Kik store of 100,000 linked messages in 1,000
// chats, against the sqlite3 shell doing the same work from a script (the
// same updates in one transaction, the same index drops and re-creations,
// VACUUM), in the same run. Prints both times and the ratio.

#include "bench/KikShellScripts.h"
#include "kikapp/IOSKikDb.h"
#include "tests/support/KikFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir tmp;
    try {
        KikFixture::MirrorBuilder b(tmp.filePath(QStringLiteral("mirror")));
        fill(b);
        b.writeThrow();
        const QString pristine = tmp.filePath(QStringLiteral("pristine.sqlite"));
        const QString shellDb = tmp.filePath(QStringLiteral("shell.sqlite"));
        if (!copyFile(b.storePath(), pristine))
            throw std::runtime_error("cannot copy the store");

        QByteArray script;
        double ours = -1;
        double shell = -1;
        for (int round = 0; round < 3; ++round) {
            if (!copyFile(pristine, b.storePath()))
                throw std::runtime_error("cannot copy the store");
            QElapsedTimer t;
            t.start();
            {
                IOSKikDb db { QDir(b.root()) };
                db.updateMsgZSortAndDbStatThrow();
            }
            const double o = t.nsecsElapsed() / 1e9;
            ours = round == 0 ? o : std::min(ours, o);
            if (round == 0)
                script = scriptFrom(b.storePath());
            if (!copyFile(pristine, shellDb))
                throw std::runtime_error("cannot copy the store");
            const double s = runShell(shellDb, script);
            shell = round == 0 ? s : std::min(shell, s);
        }
        const QList<QByteArray> a
            = shellRows(b.storePath(), "select sum(ZINTERNALID), count(ZCHATEXTRA) from ZKIKMESSAGE");
        const QList<QByteArray> c = shellRows(shellDb, "select sum(ZINTERNALID), count(ZCHATEXTRA) from ZKIKMESSAGE");
        std::printf("stores agree: %s (%s)\n", a == c ? "yes" : "NO", a.value(0).constData());
        std::printf("%-52s %9s %9s %7s %6s\n", "", "ours (s)", "shell (s)", "ratio", "aim");
        std::printf("%-52s %9.3f %9.3f %7.2f %6s\n", "re-ordering pass vs the same work as a script", ours, shell,
            ours / shell, "1.5x");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_kikreorder: %s\n", e.what());
        return 1;
    }
    return 0;
}

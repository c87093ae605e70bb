// The re-ordering pass over Kik stores of 30,000, 100,000 and 300,000 linked
// messages in 1,000 chats, against the same statements on SQLite's C
// interface (each prepared once, values bound from memory read before the
// timer: the same updates in one transaction, the same index drops and
// re-creations, VACUUM), in the same run. The sides take turns; prints both
// times, the ratios and each side's time per message, which stays flat while
// the work grows linearly. Sizes on the command line replace the three.

#include "bench/BenchRounds.h"
#include "bench/KikShellScripts.h"
#include "kikapp/IOSKikDb.h"
#include "tests/support/KikFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = { 30000, 100000, 300000 };
    std::vector<double> perMessage;
    try {
        for (const int n : sizes) {
            QTemporaryDir tmp;
            if (!tmp.isValid())
                throw std::runtime_error("no temporary folder");
            KikFixture::MirrorBuilder b(tmp.filePath(QStringLiteral("mirror")));
            fill(b, n);
            b.writeThrow();
            const QString pristine = tmp.filePath(QStringLiteral("pristine.sqlite"));
            const QString baseDb = tmp.filePath(QStringLiteral("base.sqlite"));
            if (!copyFile(b.storePath(), pristine))
                throw std::runtime_error("cannot copy the store");
            {
                IOSKikDb db { QDir(b.root()) };
                db.updateMsgZSortAndDbStatThrow();
            }
            const ReorderWrites writes = reorderWritesFrom(b.storePath());

            const bench::Rounds r = bench::alternate(
                bench::kMinRounds,
                [&] {
                    if (!copyFile(pristine, b.storePath()))
                        throw std::runtime_error("cannot copy the store");
                    return bench::timed([&] {
                        IOSKikDb db { QDir(b.root()) };
                        db.updateMsgZSortAndDbStatThrow();
                    });
                },
                [&] {
                    if (!copyFile(pristine, baseDb))
                        throw std::runtime_error("cannot copy the store");
                    return bench::timed([&] {
                        sqlite3* db = openDb(baseDb);
                        applyReorderWrites(db, writes);
                        sqlite3_close(db);
                    });
                });
            const bool same = reorderDigest(b.storePath()) == reorderDigest(baseDb);
            perMessage.push_back(r.minOurs() / n);
            std::printf("%d messages: stores agree: %s; per message ours %.2f us, base %.2f us\n", n,
                same ? "yes" : "NO", r.minOurs() * 1e6 / n, r.minBase() * 1e6 / n);
            if (!same)
                return 1;
            const std::string what = "re-ordering pass, " + std::to_string(n / 1000) + "k messages";
            bench::printTimes(what.c_str(), r, "<= 1.5");
        }
        if (perMessage.size() > 1)
            std::printf("our time per message, largest store over smallest: %.2f (1.00 is linear)\n",
                perMessage.back() / perMessage.front());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_kikreorder: %s\n", e.what());
        return 1;
    }
    return 0;
}

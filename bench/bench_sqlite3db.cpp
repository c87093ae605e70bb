// Inserting N rows of five columns in one transaction and reading them back,
// through Sqlite3DB (by column name) against SQLite's C interface directly
// (one prepared statement, by column index) on the same data in the same run.
// The C side is handed its texts already in UTF-8; converting between QString
// and UTF-8 is counted as the wrapper's cost.
// A second C run does the conversions the wrapper's interface asks for (each
// text from QString to UTF-8 on insert; a QString and a QByteArray made of each
// text and blob read), so that the last lines show what the wrapper itself
// adds.

#include "BenchRounds.h"
#include "foundation/Sqlite3DB.h"

#include <sqlite3.h>

#include <string>

#include <QByteArray>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

struct Data
{
    std::vector<qint64> ids;
    std::vector<QString> names;
    std::vector<QByteArray> namesUtf8;
    std::vector<double> scores;
    std::vector<QByteArray> blobs;
    std::vector<int> flags;
};

struct Sums
{
    qint64 ids = 0;
    qint64 textBytes = 0;
    double scores = 0;
    qint64 blobBytes = 0;
    qint64 flags = 0;
    bool operator==(const Sums& o) const
    {
        return ids == o.ids && textBytes == o.textBytes && scores == o.scores && blobBytes == o.blobBytes
            && flags == o.flags;
    }
};

const char* kCreate = "CREATE TABLE m (id INTEGER, name TEXT, score REAL, data BLOB, flag INTEGER)";
const char* kInsert = "INSERT INTO m (id, name, score, data, flag) VALUES (?, ?, ?, ?, ?)";
const char* kSelect = "SELECT id, name, score, data, flag FROM m";

Data makeData(int n)
{
    Data d;
    d.ids.reserve(n);
    d.names.reserve(n);
    d.namesUtf8.reserve(n);
    d.scores.reserve(n);
    d.blobs.reserve(n);
    d.flags.reserve(n);
    for (int i = 0; i < n; ++i) {
        d.ids.push_back(1600000000000LL + i);
        d.names.push_back(QStringLiteral("user_%1@talk.example.com").arg(i));
        d.namesUtf8.push_back(d.names.back().toUtf8());
        d.scores.push_back(i * 0.25);
        d.blobs.push_back(QByteArray(24, char(i & 0x7f)));
        d.flags.push_back(i & 1);
    }
    return d;
}

void check(int rc, sqlite3* db, int want = SQLITE_OK)
{
    if (rc != want) {
        std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

// Returns {insert ms, read ms}. QtValues: convert the way the wrapper's
// interface must.
template<bool QtValues>
std::pair<double, double> runC(const QString& path, const Data& d, Sums& sums)
{
    QFile::remove(path);
    QElapsedTimer timer;
    timer.start();
    sqlite3* db = nullptr;
    check(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), db);
    check(sqlite3_exec(db, kCreate, nullptr, nullptr, nullptr), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* ins = nullptr;
    check(sqlite3_prepare_v2(db, kInsert, -1, &ins, nullptr), db);
    for (size_t i = 0; i < d.ids.size(); ++i) {
        sqlite3_bind_int64(ins, 1, d.ids[i]);
        if constexpr (QtValues) {
            const QByteArray name = d.names[i].toUtf8(); // outlives the step below
            sqlite3_bind_text(ins, 2, name.constData(), int(name.size()), SQLITE_STATIC);
            sqlite3_bind_double(ins, 3, d.scores[i]);
            sqlite3_bind_blob(ins, 4, d.blobs[i].constData(), int(d.blobs[i].size()), SQLITE_STATIC);
            sqlite3_bind_int(ins, 5, d.flags[i]);
            check(sqlite3_step(ins), db, SQLITE_DONE);
            sqlite3_reset(ins);
            continue;
        }
        sqlite3_bind_text(ins, 2, d.namesUtf8[i].constData(), int(d.namesUtf8[i].size()), SQLITE_STATIC);
        sqlite3_bind_double(ins, 3, d.scores[i]);
        sqlite3_bind_blob(ins, 4, d.blobs[i].constData(), int(d.blobs[i].size()), SQLITE_STATIC);
        sqlite3_bind_int(ins, 5, d.flags[i]);
        check(sqlite3_step(ins), db, SQLITE_DONE);
        sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    const double insertMs = timer.nsecsElapsed() / 1e6;

    timer.restart();
    sqlite3_stmt* sel = nullptr;
    check(sqlite3_prepare_v2(db, kSelect, -1, &sel, nullptr), db);
    int rc;
    while ((rc = sqlite3_step(sel)) == SQLITE_ROW) {
        if constexpr (QtValues) {
            sums.ids += sqlite3_column_int64(sel, 0);
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(sel, 1));
            sums.textBytes += QString::fromUtf8(text, sqlite3_column_bytes(sel, 1)).size();
            sums.scores += sqlite3_column_double(sel, 2);
            const auto* blob = static_cast<const char*>(sqlite3_column_blob(sel, 3));
            sums.blobBytes += QByteArray(blob, sqlite3_column_bytes(sel, 3)).size();
            sums.flags += sqlite3_column_int(sel, 4);
            continue;
        }
        sums.ids += sqlite3_column_int64(sel, 0);
        sqlite3_column_text(sel, 1);
        sums.textBytes += sqlite3_column_bytes(sel, 1);
        sums.scores += sqlite3_column_double(sel, 2);
        sqlite3_column_blob(sel, 3);
        sums.blobBytes += sqlite3_column_bytes(sel, 3);
        sums.flags += sqlite3_column_int(sel, 4);
    }
    check(rc, db, SQLITE_DONE);
    sqlite3_finalize(sel);
    sqlite3_close(db);
    return { insertMs, timer.nsecsElapsed() / 1e6 };
}

std::pair<double, double> runWrapper(const QString& path, const Data& d, Sums& sums)
{
    QFile::remove(path);
    QElapsedTimer timer;
    timer.start();
    Sqlite3DB db;
    db.openThrow(path, 6);
    db.executeThrow(Sqlite3Sql(kCreate));
    db.beginTran();
    for (size_t i = 0; i < d.ids.size(); ++i) {
        Sqlite3Sql sql(kInsert);
        sql.addInt64Param(d.ids[i])
            .addTextParam(d.names[i])
            .addDoubleParam(d.scores[i])
            .addBlobParam(d.blobs[i])
            .addIntParam(d.flags[i]);
        db.executeThrow(sql);
    }
    db.commitTran();
    const double insertMs = timer.nsecsElapsed() / 1e6;

    timer.restart();
    const QString id = QStringLiteral("id"), name = QStringLiteral("name"), score = QStringLiteral("score"),
                  data = QStringLiteral("data"), flag = QStringLiteral("flag");
    Sqlite3Cursor c = db.queryThrow(Sqlite3Sql(kSelect));
    while (c.moveNext()) {
        sums.ids += c.getInt64(id);
        sums.textBytes += c.getText(name).size(); // the texts are ASCII: chars = bytes
        sums.scores += c.getDouble(score);
        sums.blobBytes += c.getBlob(data).size();
        sums.flags += c.getInt(flag);
    }
    db.close();
    return { insertMs, timer.nsecsElapsed() / 1e6 };
}

} // namespace

int main(int argc, char** argv)
{
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000000;
    const int rounds = std::max(bench::kMinRounds, argc > 2 ? std::atoi(argv[2]) : bench::kMinRounds);
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 1;
    const Data d = makeData(n);
    const QString cPath = tmp.filePath(QStringLiteral("c.db"));
    const QString qPath = tmp.filePath(QStringLiteral("c-qt.db"));
    const QString wPath = tmp.filePath(QStringLiteral("wrapper.db"));

    // Take turns, each round in another order; per round the ratios of the
    // wrapper to each baseline, whose medians count.
    bench::Rounds vsC[3], vsQt[3]; // insert, read, total
    for (int r = 0; r < rounds; ++r) {
        Sums cs, qs, ws;
        std::pair<double, double> c, q, w;
        try {
            for (int k = 0; k < 3; ++k) {
                switch ((r + k) % 3) {
                case 0:
                    c = runC<false>(cPath, d, cs);
                    break;
                case 1:
                    w = runWrapper(wPath, d, ws);
                    break;
                default:
                    q = runC<true>(qPath, d, qs);
                    break;
                }
            }
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wrapper: %s\n", e.what());
            return 1;
        }
        if (!(cs == ws) || !(qs == ws)) {
            std::fprintf(stderr, "the runs read different data\n");
            return 1;
        }
        const double ours[3] = { w.first, w.second, w.first + w.second };
        const double plain[3] = { c.first, c.second, c.first + c.second };
        const double qt[3] = { q.first, q.second, q.first + q.second };
        for (int i = 0; i < 3; ++i) {
            // The helpers give ms; the rounds keep seconds.
            vsC[i].ours.push_back(ours[i] / 1e3);
            vsC[i].base.push_back(plain[i] / 1e3);
            vsQt[i].ours.push_back(ours[i] / 1e3);
            vsQt[i].base.push_back(qt[i] / 1e3);
        }
    }

    static const char* const what[3] = { "insert (1 transaction)", "read by column name", "total" };
    std::printf("%d rows of 5 columns, %d rounds; ours: Sqlite3DB\n", n, rounds);
    std::printf("baseline: the C interface\n");
    for (int i = 0; i < 3; ++i)
        bench::printTimes(("vs C: " + std::string(what[i])).c_str(), vsC[i], "<= 1.15");
    std::printf("second baseline: the C interface doing the same QString/QByteArray conversions\n");
    for (int i = 0; i < 3; ++i)
        bench::printTimes(("vs C with conversions: " + std::string(what[i])).c_str(), vsQt[i], "<= 1.15");
    return 0;
}

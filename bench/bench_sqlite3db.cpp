// Inserting N rows of five columns in one transaction and reading them back,
// through Sqlite3DB (by column name) against SQLite's C interface directly
// (one prepared statement, by column index) on the same data in the same run.
// The reads keep every text and blob they get until the read ends, as a
// loader keeps them in its entities.
// The plain C side is handed its texts already in UTF-8 and makes no Qt
// values: its lines show what Qt's types cost with the wrapper, and carry no
// aim. A second C side does the conversions the wrapper's interface asks for
// (each text from QString to UTF-8 on insert; a QString and a QByteArray made
// of each text and blob read, and kept), so that its lines show what the
// wrapper itself adds: those are aimed.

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

// One side of the comparison, driven a block of rows at a time: the sides
// take turns block by block, so that a change in the machine's speed (its
// memory bandwidth wanders by half over seconds on a shared host) falls on
// all of them alike rather than on whichever ran through it.
class Side
{
public:
    virtual ~Side() = default;
    virtual void open(const QString& path) = 0; // with the table made and a transaction begun
    virtual void insert(const Data& d, size_t from, size_t to) = 0;
    virtual void commit() = 0;
    virtual void startRead() = 0;
    virtual bool read(size_t rows, Sums& sums) = 0; // false once every row was read
    virtual void close() = 0;
};

// QtValues: convert the way the wrapper's interface must.
template<bool QtValues>
class CSide : public Side
{
public:
    ~CSide() override
    {
        sqlite3_finalize(m_stmt);
        sqlite3_close(m_db);
    }
    void open(const QString& path) override
    {
        QFile::remove(path);
        check(sqlite3_open_v2(path.toUtf8().constData(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
            m_db);
        check(sqlite3_exec(m_db, kCreate, nullptr, nullptr, nullptr), m_db);
        check(sqlite3_exec(m_db, "BEGIN", nullptr, nullptr, nullptr), m_db);
        check(sqlite3_prepare_v2(m_db, kInsert, -1, &m_stmt, nullptr), m_db);
    }
    void insert(const Data& d, size_t from, size_t to) override
    {
        sqlite3_stmt* ins = m_stmt;
        for (size_t i = from; i < to; ++i) {
            sqlite3_bind_int64(ins, 1, d.ids[i]);
            if constexpr (QtValues) {
                const QByteArray name = d.names[i].toUtf8(); // outlives the step below
                sqlite3_bind_text(ins, 2, name.constData(), int(name.size()), SQLITE_STATIC);
                sqlite3_bind_double(ins, 3, d.scores[i]);
                sqlite3_bind_blob(ins, 4, d.blobs[i].constData(), int(d.blobs[i].size()), SQLITE_STATIC);
                sqlite3_bind_int(ins, 5, d.flags[i]);
                check(sqlite3_step(ins), m_db, SQLITE_DONE);
                sqlite3_reset(ins);
                continue;
            }
            sqlite3_bind_text(ins, 2, d.namesUtf8[i].constData(), int(d.namesUtf8[i].size()), SQLITE_STATIC);
            sqlite3_bind_double(ins, 3, d.scores[i]);
            sqlite3_bind_blob(ins, 4, d.blobs[i].constData(), int(d.blobs[i].size()), SQLITE_STATIC);
            sqlite3_bind_int(ins, 5, d.flags[i]);
            check(sqlite3_step(ins), m_db, SQLITE_DONE);
            sqlite3_reset(ins);
        }
    }
    void commit() override
    {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        check(sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr), m_db);
    }
    void startRead() override { check(sqlite3_prepare_v2(m_db, kSelect, -1, &m_stmt, nullptr), m_db); }
    bool read(size_t rows, Sums& sums) override
    {
        sqlite3_stmt* sel = m_stmt;
        for (size_t k = 0; k < rows; ++k) {
            const int rc = sqlite3_step(sel);
            if (rc != SQLITE_ROW) {
                check(rc, m_db, SQLITE_DONE);
                return false;
            }
            if constexpr (QtValues) {
                sums.ids += sqlite3_column_int64(sel, 0);
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(sel, 1));
                m_texts.push_back(QString::fromUtf8(text, sqlite3_column_bytes(sel, 1)));
                sums.textBytes += m_texts.back().size();
                sums.scores += sqlite3_column_double(sel, 2);
                const auto* blob = static_cast<const char*>(sqlite3_column_blob(sel, 3));
                m_blobs.push_back(QByteArray(blob, sqlite3_column_bytes(sel, 3)));
                sums.blobBytes += m_blobs.back().size();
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
        return true;
    }
    void close() override
    {
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        sqlite3_close(m_db);
        m_db = nullptr;
        m_texts = {};
        m_blobs = {};
    }

private:
    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_stmt = nullptr;
    std::vector<QString> m_texts; // what was read, kept until the read ends
    std::vector<QByteArray> m_blobs;
};

class WrapperSide : public Side
{
public:
    void open(const QString& path) override
    {
        QFile::remove(path);
        m_db.openThrow(path, Sqlite3DB::OpenReadWriteCreate);
        m_db.executeThrow(Sqlite3Sql(kCreate));
        m_db.beginTran();
    }
    void insert(const Data& d, size_t from, size_t to) override
    {
        for (size_t i = from; i < to; ++i) {
            Sqlite3Sql sql(kInsert);
            sql.addInt64Param(d.ids[i])
                .addTextParam(d.names[i])
                .addDoubleParam(d.scores[i])
                .addBlobParam(d.blobs[i])
                .addIntParam(d.flags[i]);
            m_db.executeThrow(sql);
        }
    }
    void commit() override { m_db.commitTran(); }
    void startRead() override { m_cursor = m_db.queryThrow(Sqlite3Sql(kSelect)); }
    bool read(size_t rows, Sums& sums) override
    {
        Sqlite3Cursor& c = m_cursor;
        for (size_t k = 0; k < rows; ++k) {
            if (!c.moveNext())
                return false;
            sums.ids += c.getInt64(m_id);
            m_texts.push_back(c.getText(m_name));
            sums.textBytes += m_texts.back().size(); // the texts are ASCII: chars = bytes
            sums.scores += c.getDouble(m_score);
            m_blobs.push_back(c.getBlob(m_data));
            sums.blobBytes += m_blobs.back().size();
            sums.flags += c.getInt(m_flag);
        }
        return true;
    }
    void close() override
    {
        m_cursor = Sqlite3Cursor();
        m_db.close();
        m_texts = {};
        m_blobs = {};
    }

private:
    Sqlite3DB m_db;
    Sqlite3Cursor m_cursor;
    std::vector<QString> m_texts; // what was read, kept until the read ends
    std::vector<QByteArray> m_blobs;
    const QString m_id = QStringLiteral("id"), m_name = QStringLiteral("name"), m_score = QStringLiteral("score"),
                  m_data = QStringLiteral("data"), m_flag = QStringLiteral("flag");
};

constexpr size_t kBlock = 100000; // rows per turn: tens of milliseconds

// One round of the three sides: per side the nanoseconds of its insert (the
// open, the rows and the commit) and of its read (the query, the rows and the
// close). The side that goes first changes with every block.
void runRound(int round, Side* const (&sides)[3], const QString (&paths)[3], const Data& d, Sums (&sums)[3],
    double (&insertNs)[3], double (&readNs)[3])
{
    QElapsedTimer timer;
    auto each = [&](size_t turn, double(&ns)[3], auto&& step) {
        for (int k = 0; k < 3; ++k) {
            const int i = int((turn + size_t(round) + size_t(k)) % 3);
            timer.start();
            step(i);
            ns[i] += double(timer.nsecsElapsed());
        }
    };
    for (int i = 0; i < 3; ++i)
        insertNs[i] = readNs[i] = 0;
    each(0, insertNs, [&](int i) { sides[i]->open(paths[i]); });
    size_t turn = 1;
    for (size_t from = 0; from < d.ids.size(); from += kBlock, ++turn) {
        const size_t to = std::min(d.ids.size(), from + kBlock);
        each(turn, insertNs, [&](int i) { sides[i]->insert(d, from, to); });
    }
    each(turn++, insertNs, [&](int i) { sides[i]->commit(); });
    each(turn++, readNs, [&](int i) { sides[i]->startRead(); });
    bool more[3] = { true, true, true };
    while (more[0] || more[1] || more[2]) {
        each(turn++, readNs, [&](int i) {
            if (more[i])
                more[i] = sides[i]->read(kBlock, sums[i]);
        });
    }
    each(turn, readNs, [&](int i) { sides[i]->close(); });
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

    // Per round the ratios of the wrapper to each baseline, whose medians count.
    bench::Rounds vsC[3], vsQt[3]; // insert, read, total
    for (int r = 0; r < rounds; ++r) {
        Sums sums[3];
        double insertNs[3], readNs[3];
        try {
            CSide<false> plainSide;
            WrapperSide wrapperSide;
            CSide<true> qtSide;
            Side* const sides[3] = { &plainSide, &wrapperSide, &qtSide };
            const QString paths[3] = { cPath, wPath, qPath };
            runRound(r, sides, paths, d, sums, insertNs, readNs);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wrapper: %s\n", e.what());
            return 1;
        }
        if (!(sums[0] == sums[1]) || !(sums[2] == sums[1])) {
            std::fprintf(stderr, "the runs read different data\n");
            return 1;
        }
        const std::pair<double, double> c { insertNs[0] / 1e6, readNs[0] / 1e6 };
        const std::pair<double, double> w { insertNs[1] / 1e6, readNs[1] / 1e6 };
        const std::pair<double, double> q { insertNs[2] / 1e6, readNs[2] / 1e6 };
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
    std::printf("baseline: the C interface, making no Qt values (no aim)\n");
    for (int i = 0; i < 3; ++i)
        bench::printTimes(("vs C: " + std::string(what[i])).c_str(), vsC[i], bench::kNoAim);
    std::printf("second baseline: the C interface doing the same QString/QByteArray conversions\n");
    for (int i = 0; i < 3; ++i)
        bench::printTimes(("vs C with conversions: " + std::string(what[i])).c_str(), vsQt[i], "<= 1.15");
    return 0;
}

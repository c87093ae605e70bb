#include "foundation/Sqlite3DB.h"

#include "foundation/FileUtils.h"
#include "foundation/UserError.h"

#include <sqlite3.h>

#include <QFileInfo>
#include <QHash>
#include <QStringEncoder>

#include <cstring>
#include <stdexcept>
#include <thread>

static_assert(Sqlite3DB::OpenReadWrite == SQLITE_OPEN_READWRITE);
static_assert(Sqlite3DB::OpenReadWriteCreate == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
static_assert(Sqlite3DB::OpenReadWriteOneThread == (SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX));

namespace {

// Statements stay prepared for the next run or query of the same text; bulk
// inserts and per-row look-ups would otherwise spend most of their time
// preparing.
constexpr int kMaxCachedStatements = 16;
constexpr int kBusyTimeoutMs = 3000;
// Statement texts whose bytes are shared per thread.
constexpr unsigned kRecentTexts = 16;

QString statementText(const QByteArray& sql)
{
    QString s = QString::fromUtf8(sql).simplified();
    if (s.size() > 160)
        s = s.left(157) + QStringLiteral("...");
    return s;
}

// The last failure this thread's connections threw, with its reason apart,
// for Sqlite3DB::failureReason.
struct LastFailure
{
    std::string text;
    QString reason;
};
thread_local LastFailure t_lastFailure;

std::runtime_error dbError(
    const QString& what, const QString& path, const QString& why, int rc, const QString& systemReason = QString())
{
    QString text;
    if (path.isEmpty())
        text = QStringLiteral("%1 failed: %2.").arg(what, why);
    else if (rc != SQLITE_OK)
        text = QStringLiteral("%1 failed on the database file \"%2\": %3 (SQLite error %4).")
                   .arg(what, path, why)
                   .arg(rc);
    else
        text = QStringLiteral("%1 failed on the database file \"%2\": %3.").arg(what, path, why);
    t_lastFailure.text = text.toUtf8().toStdString();
    t_lastFailure.reason = systemReason.isEmpty() || systemReason == why
        ? why
        : why + QStringLiteral(" (") + systemReason + QLatin1Char(')');
    return std::runtime_error(t_lastFailure.text);
}

std::runtime_error sqliteError(const QString& what, const QString& path, sqlite3* db, int rc)
{
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // The system's own words where a call of the file system failed ("File
    // too large"); SQLite's alone often say only "disk I/O error".
    // Only for a failure of the file itself: the number stays from an earlier
    // one.
    const int primary = rc & 0xff;
    const bool fileFailed
        = primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN || primary == SQLITE_FULL || primary == SQLITE_READONLY;
    const int err = db && fileFailed ? sqlite3_system_errno(db) : 0;
    return dbError(
        what, path, QString::fromUtf8(msg), rc, err ? QString::fromLocal8Bit(std::strerror(err)) : QString());
}

// Beyond this many distinct names asked of one statement, names are resolved
// anew on each read.
constexpr size_t kMaxRememberedNames = 64;

// What a failed statement was doing, in words for the user: the statement
// itself goes to the day log only.
QString runWhat(const QByteArray& sql)
{
    qWarning("Sqlite3DB: this statement failed: %s", qUtf8Printable(statementText(sql)));
    const QByteArray first = sql.trimmed().left(8).toLower();
    const bool reads = first.startsWith("select") || first.startsWith("pragma") || first.startsWith("explain");
    return reads ? QStringLiteral("A read") : QStringLiteral("A write");
}

} // namespace

int sqlite_qt_version() { return 7; }

// --- connection and cursor state ---------------------------------------------

// A statement's result column names, as the result gives them and lowered
// (the first column of each lowered name). Built once per prepared statement
// and kept with it, with the names callers asked for.
struct ColumnNames
{
    QStringList names;
    QHash<QString, int> lowerNames;
    // The names callers asked for, with the column each resolved to. The
    // columns of a statement never change, so a name resolves once for all
    // the statement's runs; rows are mostly read with the same names in the
    // same order, so a cursor's search starts after the last one found. Each
    // name is a copy of its own: a caller's buffer may change after the read.
    struct Asked
    {
        QString name;
        int index;
    };
    mutable std::vector<Asked> asked; // one connection, one thread: no lock
};

struct Sqlite3DB::Conn
{
    sqlite3* db = nullptr;
    QString path;
    // SQLite keeps no mutex for the connection (it was opened without one):
    // a column's value may then be read through sqlite3_column_value(), since
    // SQLite makes no difference between protected and unprotected values
    // where there is no mutex. With one, the value is unprotected and may
    // only be passed on, so columns are read through sqlite3_column_text()
    // or _blob() and _bytes().
    bool unlocked = false;
#if VM_SQLITE_OWNER_CHECKS
    std::thread::id owner; // the thread that opened the connection
#endif
    struct Cached
    {
        QByteArray sql;
        sqlite3_stmt* stmt = nullptr;
        std::shared_ptr<const ColumnNames> names; // null until a query asked for them
        bool busy = false; // taken by a run or a cursor that has not ended (a nested one prepares its own)
    };
    std::vector<Cached> cache; // few entries: a scan is cheaper than hashing the text
    size_t lastHit = 0; // where the scan starts: a bulk job runs one text over and over
    Sqlite3Cursor::State* cursors = nullptr; // the cursors that have not gone away, linked through them

    // A connection serves the thread that opened it: nothing here (the
    // statement cache, the cursors, values read without SQLite's mutex) is
    // guarded against a second one. Checked where builds check.
    void checkThread(const char* what) const
    {
#if VM_SQLITE_OWNER_CHECKS
        if (std::this_thread::get_id() != owner)
            qFatal("Sqlite3DB: %s on the connection to \"%s\" from a thread other than the one that opened it", what,
                qPrintable(path));
#else
        Q_UNUSED(what);
#endif
    }

    Cached* find(sqlite3_stmt* stmt)
    {
        if (lastHit < cache.size() && cache[lastHit].stmt == stmt)
            return &cache[lastHit];
        for (Cached& e : cache) {
            if (e.stmt == stmt)
                return &e;
        }
        return nullptr;
    }
    sqlite3_stmt* take(QByteArrayView sql)
    {
        const size_t n = cache.size();
        for (size_t k = 0, i = lastHit < n ? lastHit : 0; k < n; ++k, i = i + 1 == n ? 0 : i + 1) {
            Cached& e = cache[i];
            if (!e.busy && QByteArrayView(e.sql) == sql) {
                e.busy = true;
                lastHit = i;
                return e.stmt;
            }
        }
        return nullptr;
    }
    // Back into the cache once a run or a cursor has ended; the statement is reset
    // already, and its bindings are cleared here.
    void release(sqlite3_stmt* stmt, const Sqlite3Sql& sql, std::shared_ptr<const ColumnNames> names);
};

struct Sqlite3Cursor::State
{
    std::shared_ptr<Sqlite3DB::Conn> conn;
    sqlite3_stmt* stmt = nullptr;
    Sqlite3Sql sql; // owns the bound values while the statement runs
    std::shared_ptr<const ColumnNames> columns; // set whenever stmt is
    State* prev = nullptr; // in conn->cursors
    State* next = nullptr;
    int columnCount = 0;
    mutable size_t nextAsked = 0; // where the search in columns->asked starts
    bool hasRow = false;
    bool done = false;
    bool unlocked = false; // conn->unlocked, kept beside the statement

    Q_ALWAYS_INLINE int resolve(const QString& name) const
    {
        if (!columns)
            return -1;
        const std::vector<ColumnNames::Asked>& asked = columns->asked;
        if (nextAsked < asked.size() && asked[nextAsked].name == name) {
            const int index = asked[nextAsked].index;
            nextAsked = nextAsked + 1 == asked.size() ? 0 : nextAsked + 1;
            return index;
        }
        return resolveAgain(name);
    }
    int resolveAgain(const QString& name) const;
    // Ends the cursor after a failed step and throws what failed.
    [[noreturn]] Q_NEVER_INLINE void failThrow(int rc);
    // The index of a column of the current row, -1 when there is none.
    Q_ALWAYS_INLINE int current(int column) const
    {
        return hasRow && column >= 0 && column < columnCount ? column : -1;
    }
    Q_ALWAYS_INLINE int current(const QString& name) const { return hasRow ? resolve(name) : -1; }

    // A column's bytes as UTF-8 text (asText) or as a blob, null for NULL,
    // and their count; the column must be one of the current row. The count
    // is asked after the bytes, as SQLite's documentation says: asking for
    // them may convert the value.
    Q_ALWAYS_INLINE const char* bytesOf(int column, bool asText, int& n) const
    {
        const void* data = nullptr;
        if (unlocked) {
            sqlite3_value* value = sqlite3_column_value(stmt, column);
            data = asText ? static_cast<const void*>(sqlite3_value_text(value)) : sqlite3_value_blob(value);
            n = data ? sqlite3_value_bytes(value) : 0;
        } else {
            data = asText ? static_cast<const void*>(sqlite3_column_text(stmt, column))
                          : sqlite3_column_blob(stmt, column);
            n = data ? sqlite3_column_bytes(stmt, column) : 0;
        }
        return static_cast<const char*>(data);
    }
    // A column's text or blob; the column may be -1 (none). Each read is a
    // value of its own: callers keep what they read.
    QString text(int column) const
    {
        int n = 0;
        const char* data = column < 0 ? nullptr : bytesOf(column, true, n);
        return data ? QString::fromUtf8(data, n) : QString();
    }
    QByteArray blob(int column) const
    {
        int n = 0;
        const char* data = column < 0 ? nullptr : bytesOf(column, false, n);
        return data ? QByteArray(data, n) : QByteArray();
    }

    void unlink()
    {
        if (!conn)
            return;
        if (prev)
            prev->next = next;
        else if (conn->cursors == this)
            conn->cursors = next;
        if (next)
            next->prev = prev;
        prev = next = nullptr;
    }

    ~State()
    {
        unlink();
        if (!stmt)
            return;
        // Back to the connection's cache for the next query of the same text.
        if (conn && conn->db) {
            sqlite3_reset(stmt);
            conn->release(stmt, sql, std::move(columns));
        } else {
            sqlite3_finalize(stmt);
        }
    }
};

void Sqlite3DB::Conn::release(sqlite3_stmt* stmt, const Sqlite3Sql& sql, std::shared_ptr<const ColumnNames> names)
{
    // Its values are bound without a copy and go with the statement object
    // that ran it; SQLite may read a binding until it is cleared.
    sqlite3_clear_bindings(stmt);
    if (Cached* e = find(stmt)) {
        e->busy = false;
        if (!e->names)
            e->names = std::move(names);
        return;
    }
    if (int(cache.size()) >= kMaxCachedStatements) {
        // Drop the oldest one that is not in use.
        for (auto it = cache.begin(); it != cache.end(); ++it) {
            if (!it->busy) {
                sqlite3_finalize(it->stmt);
                cache.erase(it);
                break;
            }
        }
    }
    if (int(cache.size()) < kMaxCachedStatements)
        cache.push_back(Cached { sql.text().toByteArray(), stmt, std::move(names), false });
    else
        sqlite3_finalize(stmt);
}

// --- Sqlite3Sql ----------------------------------------------------------------

// m_bytes is resized only to make room, to its whole capacity or twice its
// size: resizing it for each value cost more than copying the value.
inline char* Sqlite3Sql::grow(qsizetype n)
{
    const qsizetype at = m_used;
    if (Q_UNLIKELY(at + n > m_bytes.size()))
        m_bytes.resize(qMax(at + n, qMax(2 * m_bytes.size(), m_bytes.capacity())));
    m_used = at + n;
    return m_bytes.data() + at;
}

Sqlite3Sql::Sqlite3Sql(const char* sql)
{
    const size_t n = sql ? std::strlen(sql) : 0;
    if (n <= size_t(kInlineSql)) {
        if (n)
            std::memcpy(grow(qsizetype(n)), sql, n);
        m_sqlSize = qsizetype(n);
        return;
    }
    // Jobs build the same few long texts over and over, in turn: share the
    // bytes of the last ones built on this thread rather than copy them again.
    thread_local QByteArray recent[kRecentTexts];
    thread_local unsigned next = 0;
    m_sqlSize = -1;
    const QByteArrayView text(sql, qsizetype(n));
    for (const QByteArray& r : recent) {
        if (QByteArrayView(r) == text) {
            m_sql = r;
            return;
        }
    }
    m_sql = QByteArray(sql, qsizetype(n));
    recent[next] = m_sql;
    next = (next + 1) % kRecentTexts;
}

Sqlite3Sql::Sqlite3Sql(const QString& sql)
    : m_sqlSize(-1)
    , m_sql(sql.toUtf8())
{
}

QByteArray Sqlite3Sql::sql() const { return m_sqlSize >= 0 ? text().toByteArray() : m_sql; }

Sqlite3Sql& Sqlite3Sql::addTextParam(const QString& value)
{
    Param p;
    p.kind = Kind::Text;
    if (value.size() <= kInlineText) {
        QStringEncoder utf8(QStringEncoder::Utf8, QStringEncoder::Flag::Stateless);
        char* out = grow(utf8.requiredSpace(value.size()));
        const char* end = utf8.appendToBuffer(out, value);
        p.at = out - m_bytes.data();
        m_used = p.at;
        if (!utf8.hasError()) {
            p.size = end - out;
            m_used += p.size;
            m_params.append(p);
            return *this;
        }
    }
    // Long, or with a lone surrogate, which the encoder writes as U+FFFD:
    // converted as toUtf8() converts it ("?"), and shared.
    p.shared = true;
    p.at = m_shared.size();
    m_shared.append(value.toUtf8());
    p.size = m_shared.constLast().size();
    m_params.append(p);
    return *this;
}

Sqlite3Sql& Sqlite3Sql::addIntParam(int value) { return addInt64Param(value); }

Sqlite3Sql& Sqlite3Sql::addInt64Param(qint64 value)
{
    Param p;
    p.kind = Kind::Int64;
    p.i = value;
    m_params.append(p);
    return *this;
}

Sqlite3Sql& Sqlite3Sql::addDoubleParam(double value)
{
    Param p;
    p.kind = Kind::Double;
    p.d = value;
    m_params.append(p);
    return *this;
}

Sqlite3Sql& Sqlite3Sql::addBlobParam(const QByteArray& value)
{
    Param p;
    p.kind = Kind::Blob;
    p.size = value.size();
    if (p.size <= kInlineBlob) {
        char* out = grow(p.size);
        p.at = out - m_bytes.data();
        if (p.size)
            std::memcpy(out, value.constData(), size_t(p.size));
    } else {
        p.shared = true;
        p.at = m_shared.size();
        m_shared.append(value);
    }
    m_params.append(p);
    return *this;
}

Sqlite3Sql& Sqlite3Sql::addNullParam()
{
    m_params.append(Param());
    return *this;
}

// --- Sqlite3Row ------------------------------------------------------------------

int Sqlite3Row::indexOf(const QString& column) const
{
    for (int i = 0; i < m_vals.size(); ++i) {
        if (m_vals.at(i).first == column)
            return i;
    }
    return -1;
}

void Sqlite3Row::setVal(const QString& column, const QVariant& value)
{
    const int i = indexOf(column);
    if (i >= 0)
        m_vals[i].second = value;
    else
        m_vals.append(qMakePair(column, value));
}

QVariant Sqlite3Row::val(const QString& column) const
{
    const int i = indexOf(column);
    return i >= 0 ? m_vals.at(i).second : QVariant();
}

bool Sqlite3Row::has(const QString& column) const { return indexOf(column) >= 0; }

QStringList Sqlite3Row::cols() const
{
    QStringList out;
    out.reserve(m_vals.size());
    for (const auto& v : m_vals)
        out.append(v.first);
    return out;
}

static QString quoteIdentifier(const QString& name)
{
    QString q = name;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

Sqlite3Sql Sqlite3Row::insertSql(const QString& table, const QSet<QString>& skipCols) const
{
    QString names;
    QString marks;
    QList<const QPair<QString, QVariant>*> values;
    for (const auto& v : m_vals) {
        if (skipCols.contains(v.first))
            continue;
        if (!values.isEmpty()) {
            names += QLatin1Char(',');
            marks += QLatin1Char(',');
        }
        names += quoteIdentifier(v.first);
        marks += QLatin1Char('?');
        values.append(&v);
    }
    if (values.isEmpty())
        vm::fail(QStringLiteral("Inserting into table \"%1\" failed: no column value was given.").arg(table));

    Sqlite3Sql sql(QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)").arg(quoteIdentifier(table), names, marks));
    for (int i = 0; i < values.size(); ++i) {
        const QVariant& v = values.at(i)->second;
        // Dispatch on the exact type: QVariant converts too freely to guess.
        switch (v.isNull() ? int(QMetaType::UnknownType) : v.typeId()) {
        case QMetaType::UnknownType:
        case QMetaType::Nullptr:
            sql.addNullParam();
            break;
        case QMetaType::Bool:
            sql.addIntParam(v.toBool() ? 1 : 0);
            break;
        case QMetaType::Int:
        case QMetaType::Short:
        case QMetaType::UShort:
        case QMetaType::UInt:
        case QMetaType::Long:
        case QMetaType::LongLong:
            sql.addInt64Param(v.toLongLong());
            break;
        case QMetaType::ULong:
        case QMetaType::ULongLong:
            // Stored as SQLite's signed 64 bits, the way a cast gives them.
            sql.addInt64Param(qint64(v.toULongLong()));
            break;
        case QMetaType::Double:
        case QMetaType::Float:
            sql.addDoubleParam(v.toDouble());
            break;
        case QMetaType::QString:
            sql.addTextParam(v.toString());
            break;
        case QMetaType::QByteArray:
            sql.addBlobParam(v.toByteArray());
            break;
        default:
            vm::fail(QStringLiteral("Inserting into table \"%1\" failed: column \"%2\" holds a value of type %3, which "
                                    "cannot be stored.")
                         .arg(table, values.at(i)->first, QString::fromLatin1(v.typeName())));
        }
    }
    return sql;
}

// --- Sqlite3Cursor -------------------------------------------------------------

Sqlite3Cursor::Sqlite3Cursor() = default;
Sqlite3Cursor::~Sqlite3Cursor() = default;
Sqlite3Cursor::Sqlite3Cursor(const Sqlite3Cursor&) = default;
Sqlite3Cursor& Sqlite3Cursor::operator=(const Sqlite3Cursor&) = default;
Sqlite3Cursor::Sqlite3Cursor(std::shared_ptr<State> state)
    : m_state(std::move(state))
{
}

bool Sqlite3Cursor::moveNext()
{
    State* s = m_state.get();
    if (!s || s->done)
        return false;
    // A closed connection has ended every cursor's statement.
    int rc = SQLITE_MISUSE;
    if (s->stmt) {
        s->conn->checkThread("a row read");
        rc = sqlite3_step(s->stmt);
        if (rc == SQLITE_ROW) {
            s->hasRow = true;
            return true;
        }
        if (rc == SQLITE_DONE) {
            s->hasRow = false;
            s->done = true;
            sqlite3_reset(s->stmt); // ends the read at once, not when the cursor goes away
            return false;
        }
    }
    s->failThrow(rc);
}

// Apart from moveNext, whose every call counts.
void Sqlite3Cursor::State::failThrow(int rc)
{
    hasRow = false;
    done = true;
    if (!stmt || !conn->db) {
        qWarning("Sqlite3DB: the rows of this statement were read after the close: %s",
            qUtf8Printable(statementText(sql.sql())));
        throw dbError(QStringLiteral("Reading rows"), conn->path, QStringLiteral("the database was closed"), SQLITE_OK);
    }
    const std::runtime_error e = sqliteError(runWhat(sql.sql()), conn->path, conn->db, rc);
    sqlite3_reset(stmt);
    throw e;
}

int Sqlite3Cursor::State::resolveAgain(const QString& name) const
{
    std::vector<ColumnNames::Asked>& asked = columns->asked;
    const size_t n = asked.size();
    for (size_t k = 0, i = nextAsked; k < n; ++k, i = (i + 1 == n ? 0 : i + 1)) {
        if (asked[i].name == name) {
            nextAsked = i + 1 == n ? 0 : i + 1;
            return asked[i].index;
        }
    }
    // The exact name first (the first column of that name), then ignoring case.
    int index = -1;
    const QStringList& names = columns->names;
    for (int i = 0; i < names.size(); ++i) {
        if (names.at(i) == name) {
            index = i;
            break;
        }
    }
    if (index < 0) {
        const auto it = columns->lowerNames.constFind(name.toLower());
        if (it != columns->lowerNames.constEnd())
            index = it.value();
    }
    if (n < kMaxRememberedNames) {
        asked.push_back(ColumnNames::Asked { QString(name.constData(), name.size()), index });
        nextAsked = n + 1 == asked.size() ? 0 : n + 1;
    }
    return index;
}

int Sqlite3Cursor::column(const QString& name) const
{
    const State* s = m_state.get();
    return s ? s->current(name) : -1;
}

QString Sqlite3Cursor::getText(const QString& column) const
{
    const State* s = m_state.get();
    return s ? s->text(s->current(column)) : QString();
}

int Sqlite3Cursor::getInt(const QString& column) const
{
    const State* s = m_state.get();
    const int i = s ? s->current(column) : -1;
    return i < 0 ? 0 : sqlite3_column_int(s->stmt, i);
}

qint64 Sqlite3Cursor::getInt64(const QString& column) const
{
    const State* s = m_state.get();
    const int i = s ? s->current(column) : -1;
    return i < 0 ? 0 : sqlite3_column_int64(s->stmt, i);
}

double Sqlite3Cursor::getDouble(const QString& column) const
{
    const State* s = m_state.get();
    const int i = s ? s->current(column) : -1;
    return i < 0 ? 0.0 : sqlite3_column_double(s->stmt, i);
}

QByteArray Sqlite3Cursor::getBlob(const QString& column) const
{
    const State* s = m_state.get();
    return s ? s->blob(s->current(column)) : QByteArray();
}

bool Sqlite3Cursor::isNull(const QString& column) const
{
    const State* s = m_state.get();
    const int i = s ? s->current(column) : -1;
    return i < 0 || sqlite3_column_type(s->stmt, i) == SQLITE_NULL;
}

QString Sqlite3Cursor::textAt(int column) const
{
    const State* s = m_state.get();
    return s ? s->text(s->current(column)) : QString();
}

int Sqlite3Cursor::intAt(int column) const
{
    const State* s = m_state.get();
    const int i = s ? s->current(column) : -1;
    return i < 0 ? 0 : sqlite3_column_int(s->stmt, i);
}

qint64 Sqlite3Cursor::int64At(int column) const
{
    const State* s = m_state.get();
    const int i = s ? s->current(column) : -1;
    return i < 0 ? 0 : sqlite3_column_int64(s->stmt, i);
}

QByteArray Sqlite3Cursor::blobAt(int column) const
{
    const State* s = m_state.get();
    return s ? s->blob(s->current(column)) : QByteArray();
}

int Sqlite3Cursor::columnIndex(const QString& column) const
{
    const State* s = m_state.get();
    return s ? s->resolve(column) : -1;
}

QByteArrayView Sqlite3Cursor::bytesAt(int column) const
{
    const State* s = m_state.get();
    const int i = s ? s->current(column) : -1;
    if (i < 0)
        return QByteArrayView();
    int n = 0;
    const char* data = s->bytesOf(i, false, n);
    return data ? QByteArrayView(data, n) : QByteArrayView();
}

bool Sqlite3Cursor::hasColumn(const QString& column) const
{
    const State* s = m_state.get();
    return s && s->resolve(column) >= 0;
}

QStringList Sqlite3Cursor::columnNames() const
{
    QStringList out;
    if (!m_state || !m_state->stmt)
        return out;
    const int n = sqlite3_column_count(m_state->stmt);
    for (int i = 0; i < n; ++i)
        out.append(QString::fromUtf8(sqlite3_column_name(m_state->stmt, i)));
    return out;
}

Sqlite3Row Sqlite3Cursor::getRow() const
{
    Sqlite3Row row;
    const State* s = m_state.get();
    if (!s || !s->hasRow)
        return row;
    const int n = sqlite3_column_count(s->stmt);
    for (int i = 0; i < n; ++i) {
        const QString name = QString::fromUtf8(sqlite3_column_name(s->stmt, i));
        switch (sqlite3_column_type(s->stmt, i)) {
        case SQLITE_INTEGER:
            row.setVal(name, QVariant(qint64(sqlite3_column_int64(s->stmt, i))));
            break;
        case SQLITE_FLOAT:
            row.setVal(name, QVariant(sqlite3_column_double(s->stmt, i)));
            break;
        case SQLITE_TEXT: {
            int n = 0;
            const char* text = s->bytesOf(i, true, n);
            row.setVal(name, QVariant(QString::fromUtf8(text, n)));
            break;
        }
        case SQLITE_BLOB: {
            int n = 0;
            const char* data = s->bytesOf(i, false, n);
            row.setVal(name, QVariant(data ? QByteArray(data, n) : QByteArray("")));
            break;
        }
        default:
            row.setVal(name, QVariant());
            break;
        }
    }
    return row;
}

// --- Sqlite3DB -----------------------------------------------------------------

Sqlite3DB::Sqlite3DB() = default;

Sqlite3DB::~Sqlite3DB() { close(); }

sqlite3* Sqlite3DB::handle() const { return m_conn ? m_conn->db : nullptr; }

void Sqlite3DB::failStatementThrow(const char* sql, int rc) const
{
    throw sqliteError(runWhat(QByteArray(sql)), m_path, handle(), rc);
}

// SQLite opens a hot journal with a blocking open, and reads the file, a WAL
// and its index without looking at what they are: a FIFO or a device at any of
// these names (in a backup folder from outside, say) would hold the thread for
// ever. The file may be reached through a link; its side files lie beside the
// name SQLite resolves it to, and are refused as links themselves.
static void refuseSpecialFilesThrow(const QString& path)
{
    if (path == QLatin1String(":memory:") || path.startsWith(QLatin1String("file:")))
        return;
    if (g_isSpecialEntry(path, true))
        vm::fail(g_notRegularFileText(path));
    QStringList bases { path };
    const QString resolved = QFileInfo(path).canonicalFilePath();
    if (!resolved.isEmpty() && resolved != QFileInfo(path).absoluteFilePath())
        bases << resolved;
    for (const QString& base : std::as_const(bases)) {
        for (const char* side : { "-journal", "-wal", "-shm" }) {
            const QString sidePath = base + QLatin1String(side);
            if (g_isSpecialEntry(sidePath, false))
                vm::fail(g_notRegularFileText(sidePath));
        }
    }
}

void Sqlite3DB::openThrow(const QString& path, int flags)
{
    close();
    m_path = path;
    const QString what = QStringLiteral("Opening");
    if (path.isEmpty())
        throw dbError(
            QStringLiteral("Opening a database"), QString(), QStringLiteral("no file name was given"), SQLITE_OK);
    // SQLite would report only "unable to open database file".
    if (!(flags & SQLITE_OPEN_CREATE) && !QFileInfo::exists(path))
        throw dbError(what, path, QStringLiteral("the file does not exist"), SQLITE_OK);

    refuseSpecialFilesThrow(path);

    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.toUtf8().constData(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        const std::runtime_error e = sqliteError(what, path, db, rc);
        sqlite3_close_v2(db); // a handle comes back even when opening fails
        throw e;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    m_conn = std::make_shared<Conn>();
    m_conn->db = db;
    m_conn->path = path;
    // Null exactly when the connection runs without a mutex (SQLITE_OPEN_NOMUTEX
    // or a library built or set up without them).
    m_conn->unlocked = sqlite3_db_mutex(db) == nullptr;
#if VM_SQLITE_OWNER_CHECKS
    m_conn->owner = std::this_thread::get_id();
#endif
}

void Sqlite3DB::close()
{
    if (!m_conn)
        return;
    const std::shared_ptr<Conn> c = std::move(m_conn);
    m_conn.reset();
    if (!c->db)
        return;
    // End every cursor first, so that nothing keeps the file or the
    // transaction alive after close.
    for (Sqlite3Cursor::State* s = c->cursors; s;) {
        Sqlite3Cursor::State* next = s->next;
        if (s->stmt)
            sqlite3_finalize(s->stmt);
        s->stmt = nullptr;
        s->hasRow = false;
        s->prev = s->next = nullptr;
        s = next;
    }
    c->cursors = nullptr;
    // A busy entry belongs to one of the cursors just ended.
    for (const Conn::Cached& e : c->cache) {
        if (!e.busy)
            sqlite3_finalize(e.stmt);
    }
    c->cache.clear();
    // There is no rollback call: what was not committed is dropped here.
    if (!sqlite3_get_autocommit(c->db))
        sqlite3_exec(c->db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(c->db);
    c->db = nullptr;
}

sqlite3_stmt* Sqlite3DB::prepareThrow(const Sqlite3Sql& sql, bool cached)
{
    sqlite3* db = handle();
    if (!db)
        throw dbError(runWhat(sql.sql()), QString(), QStringLiteral("no database is open"), SQLITE_OK);
    m_conn->checkThread("a statement prepared");
    const QByteArrayView text = sql.text();
    if (cached) {
        if (sqlite3_stmt* stmt = m_conn->take(text))
            return stmt;
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const char* end = text.data() + text.size();
    int rc = sqlite3_prepare_v3(db, text.data(), int(text.size()), 0, &stmt, &tail);
    if (rc != SQLITE_OK)
        throw sqliteError(runWhat(sql.sql()), m_path, db, rc);
    // Only the first statement would run: refuse the text rather than skip
    // the rest in silence. Scripts go through exec().
    if (tail && tail < end) {
        sqlite3_stmt* next = nullptr;
        rc = sqlite3_prepare_v2(db, tail, int(end - tail), &next, nullptr);
        if (next || rc != SQLITE_OK) {
            sqlite3_finalize(next);
            sqlite3_finalize(stmt);
            throw dbError(
                runWhat(sql.sql()), m_path, QStringLiteral("the text holds more than one statement"), SQLITE_OK);
        }
    }
    return stmt;
}

void Sqlite3DB::bindThrow(sqlite3_stmt* stmt, const Sqlite3Sql& sql)
{
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != int(sql.m_params.size())) {
        throw dbError(runWhat(sql.sql()), m_path,
            QStringLiteral("the statement takes %1 parameters, but %2 were given")
                .arg(expected)
                .arg(sql.m_params.size()),
            SQLITE_OK);
    }
    static const char kEmpty[] = "";
    int index = 1;
    for (const Sqlite3Sql::Param& p : sql.m_params) {
        int rc = SQLITE_OK;
        switch (p.kind) {
        case Sqlite3Sql::Kind::Null:
            rc = sqlite3_bind_null(stmt, index);
            break;
        case Sqlite3Sql::Kind::Int64:
            rc = sqlite3_bind_int64(stmt, index, p.i);
            break;
        case Sqlite3Sql::Kind::Double:
            rc = sqlite3_bind_double(stmt, index, p.d);
            break;
        case Sqlite3Sql::Kind::Text:
            // The values outlive the statement's run (SQLITE_STATIC). A null
            // pointer would bind NULL, so an empty text gets a real one.
            rc = sqlite3_bind_text64(
                stmt, index, p.size ? sql.bytesOf(p) : kEmpty, sqlite3_uint64(p.size), SQLITE_STATIC, SQLITE_UTF8);
            break;
        case Sqlite3Sql::Kind::Blob:
            rc = p.size == 0 ? sqlite3_bind_zeroblob(stmt, index, 0)
                             : sqlite3_bind_blob64(stmt, index, sql.bytesOf(p), sqlite3_uint64(p.size), SQLITE_STATIC);
            break;
        }
        if (rc != SQLITE_OK)
            throw sqliteError(runWhat(sql.sql()), m_path, handle(), rc);
        ++index;
    }
}

void Sqlite3DB::releaseStatement(sqlite3_stmt* stmt, const Sqlite3Sql& sql)
{
    if (m_conn)
        m_conn->release(stmt, sql, nullptr);
    else
        sqlite3_finalize(stmt);
}

void Sqlite3DB::executeThrow(const Sqlite3Sql& sql)
{
    sqlite3_stmt* stmt = prepareThrow(sql, true);
    if (!stmt)
        return; // empty text or only a comment
    sqlite3* db = handle();
    int rc = SQLITE_OK;
    try {
        bindThrow(stmt, sql);
        do {
            rc = sqlite3_step(stmt);
        } while (rc == SQLITE_ROW);
    } catch (...) {
        sqlite3_reset(stmt);
        releaseStatement(stmt, sql);
        throw;
    }
    std::unique_ptr<std::runtime_error> error;
    if (rc != SQLITE_DONE)
        error = std::make_unique<std::runtime_error>(sqliteError(runWhat(sql.sql()), m_path, db, rc));
    sqlite3_reset(stmt);
    releaseStatement(stmt, sql);
    if (error)
        throw *error;
}

Sqlite3Cursor Sqlite3DB::queryThrow(const Sqlite3Sql& sql)
{
    auto state = std::make_shared<Sqlite3Cursor::State>();
    state->sql = sql;
    state->stmt = prepareThrow(state->sql, true);
    state->conn = m_conn;
    Sqlite3Cursor::State*& first = m_conn->cursors;
    state->next = first;
    if (first)
        first->prev = state.get();
    first = state.get();
    if (!state->stmt) {
        state->done = true;
        return Sqlite3Cursor(state);
    }
    // A cached statement brings the names it was first queried with.
    if (const Conn::Cached* e = m_conn->find(state->stmt))
        state->columns = e->names;
    state->columnCount = sqlite3_column_count(state->stmt);
    state->unlocked = m_conn->unlocked;
    if (!state->columns) {
        auto columns = std::make_shared<ColumnNames>();
        const int n = state->columnCount;
        for (int i = 0; i < n; ++i) {
            const QString name = QString::fromUtf8(sqlite3_column_name(state->stmt, i));
            columns->names.append(name);
            const QString lower = name.toLower();
            if (!columns->lowerNames.contains(lower))
                columns->lowerNames.insert(lower, i);
        }
        state->columns = std::move(columns);
    }
    // Bound last: a failure here ends the state, which returns the statement.
    bindThrow(state->stmt, state->sql);
    return Sqlite3Cursor(state);
}

void Sqlite3DB::beginTran()
{
    sqlite3* db = handle();
    if (!db)
        throw dbError(
            QStringLiteral("Starting a transaction"), QString(), QStringLiteral("no database is open"), SQLITE_OK);
    if (!sqlite3_get_autocommit(db))
        return; // already inside one
    const int rc = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw sqliteError(QStringLiteral("Starting a transaction"), m_path, db, rc);
}

void Sqlite3DB::commitTran()
{
    sqlite3* db = handle();
    if (!db)
        throw dbError(
            QStringLiteral("Committing the transaction"), QString(), QStringLiteral("no database is open"), SQLITE_OK);
    if (sqlite3_get_autocommit(db))
        return;
    const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throw sqliteError(QStringLiteral("Committing the transaction"), m_path, db, rc);
}

qint64 Sqlite3DB::lastInsertId() const
{
    sqlite3* db = handle();
    return db ? sqlite3_last_insert_rowid(db) : 0;
}

QList<_SqliteCol> Sqlite3DB::tbCols(const QString& table)
{
    QList<_SqliteCol> cols;
    Sqlite3Sql sql("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
    sql.addTextParam(table);
    Sqlite3Cursor cur = queryThrow(sql);
    while (cur.moveNext()) {
        _SqliteCol col;
        col.name = cur.getText(QStringLiteral("name"));
        col.type = cur.getText(QStringLiteral("type"));
        col.notNull = cur.getInt(QStringLiteral("notnull")) != 0;
        col.defaultValue = cur.getText(QStringLiteral("dflt_value"));
        col.pk = cur.getInt(QStringLiteral("pk"));
        cols.append(col);
    }
    return cols;
}

int Sqlite3DB::exec(const QString& sql, QString& error)
{
    error.clear();
    sqlite3* db = handle();
    if (!db) {
        error = QStringLiteral("Running an SQL script failed: no database is open.");
        return SQLITE_MISUSE;
    }
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &msg);
    if (rc != SQLITE_OK) {
        error = QString::fromUtf8(dbError(
            QStringLiteral("Running an SQL script"), m_path, QString::fromUtf8(msg ? msg : sqlite3_errstr(rc)), rc)
                                      .what());
    }
    sqlite3_free(msg);
    return rc;
}

QString Sqlite3DB::failureReason(const std::exception& e)
{
    if (t_lastFailure.text.empty() || t_lastFailure.text != e.what())
        return QString();
    return t_lastFailure.reason;
}

#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVarLengthArray>
#include <QVariant>

#include <exception>
#include <memory>
#include <vector>

// Our SQLite layer with Qt string and variant types. A connection serves the
// thread that opened it; worker threads open connections of their own.
//
// Operations whose names end in Throw, and the cursor's moveNext(), throw
// std::runtime_error with a UTF-8 text that names what failed and the
// database file.
//
// SQLite's C interface stays usable on handle() (sqlite3_exec for schema
// scripts, sqlite3_create_function_v2 for SQL functions); include <sqlite3.h>
// and link SQLite::SQLite3 where you do.

// Debug builds and builds with VM_THREAD_CHECKS (the sanitizer build) check
// that a connection serves only the thread that opened it: a statement
// prepared or stepped on another thread stops the program with a message
// naming the database.
#if !defined(QT_NO_DEBUG) || defined(VM_THREAD_CHECKS)
#define VM_SQLITE_OWNER_CHECKS 1
#else
#define VM_SQLITE_OWNER_CHECKS 0
#endif

struct sqlite3;
struct sqlite3_stmt;

// The library version that start-up requires.
int sqlite_qt_version();

// One column of a table, as PRAGMA table_info gives it.
struct _SqliteCol
{
    QString name;
    QString type;
    bool notNull = false;
    QString defaultValue; // the default's SQL text, empty when none
    int pk = 0; // position in the primary key, 0 when not part of it
};

// One statement with its "?" parameters, bound in the order of the add calls.
class Sqlite3Sql
{
public:
    Sqlite3Sql() = default;
    explicit Sqlite3Sql(const char* sql);
    explicit Sqlite3Sql(const QString& sql);

    Sqlite3Sql& addTextParam(const QString& value);
    Sqlite3Sql& addIntParam(int value);
    Sqlite3Sql& addInt64Param(qint64 value);
    Sqlite3Sql& addDoubleParam(double value);
    Sqlite3Sql& addBlobParam(const QByteArray& value);
    Sqlite3Sql& addNullParam();

    QByteArray sql() const; // the statement's text
    int paramCount() const { return int(m_params.size()); }

private:
    friend class Sqlite3DB;
    QByteArrayView text() const { return m_sqlSize >= 0 ? QByteArrayView(m_bytes.constData(), m_sqlSize) : m_sql; }

    enum class Kind : quint8 { Null, Int64, Double, Text, Blob };
    // Statement texts up to this size, the UTF-8 of texts up to kInlineText
    // characters and blobs up to kInlineBlob bytes are copied into m_bytes: a
    // statement built per row then needs no allocation and no shared count.
    // Other values are shared.
    static constexpr qsizetype kInlineSql = 192;
    static constexpr qsizetype kInlineText = 64;
    static constexpr qsizetype kInlineBlob = 64;
    struct Param
    {
        Kind kind = Kind::Null;
        bool shared = false; // the bytes are m_shared[at] rather than m_bytes from at
        qsizetype size = 0;
        union {
            qint64 i = 0;
            double d;
            qsizetype at;
        };
    };
    const char* bytesOf(const Param& p) const
    {
        return p.shared ? m_shared.at(p.at).constData() : m_bytes.constData() + p.at;
    }
    char* grow(qsizetype n); // n more bytes after those of m_bytes in use

    qsizetype m_sqlSize = 0; // the text's bytes at the start of m_bytes; -1 when it is m_sql
    QByteArray m_sql;
    QVarLengthArray<Param, 8> m_params;
    QVarLengthArray<char, 256> m_bytes;
    qsizetype m_used = 0; // the bytes of m_bytes in use; the rest is room
    QList<QByteArray> m_shared;
};

// Named column values in the order they were first set.
class Sqlite3Row
{
public:
    // Takes int, 64-bit integers, double, bool (stored as 0 or 1), QString,
    // QByteArray, or a null QVariant for NULL. Setting a column again replaces
    // its value.
    void setVal(const QString& column, const QVariant& value);

    QVariant val(const QString& column) const; // invalid QVariant when absent
    bool has(const QString& column) const;
    QStringList cols() const;
    int count() const { return m_vals.size(); }
    bool isEmpty() const { return m_vals.isEmpty(); }

    // An INSERT of every column set (except those named in skipCols) into
    // table, each value bound as a parameter. Throws std::runtime_error for an
    // empty row or a value of a type the database cannot store.
    Sqlite3Sql insertSql(const QString& table, const QSet<QString>& skipCols) const;

private:
    int indexOf(const QString& column) const;
    QList<QPair<QString, QVariant>> m_vals;
};

// The rows of one query. Copies share the same position: moving one moves all.
// Columns are read by the name the result gives them (the alias where the
// query has one; matched ignoring case when no exact name exists). NULL and
// an unknown column read as the empty text, 0 or empty bytes.
class Sqlite3Cursor
{
public:
    Sqlite3Cursor();
    ~Sqlite3Cursor();
    Sqlite3Cursor(const Sqlite3Cursor&);
    Sqlite3Cursor& operator=(const Sqlite3Cursor&);

    // True when the next row was reached (the first call reaches the first
    // row), false at the end. Throws when stepping fails or the connection
    // has been closed.
    bool moveNext();

    QString getText(const QString& column) const;
    int getInt(const QString& column) const;
    qint64 getInt64(const QString& column) const;
    double getDouble(const QString& column) const;
    QByteArray getBlob(const QString& column) const;
    bool isNull(const QString& column) const; // also true for an unknown column
    bool hasColumn(const QString& column) const;
    // For reading many rows: a column's index, resolved once (-1 when
    // unknown), and its bytes in the current row without a copy, valid until
    // the cursor moves. Empty for NULL, an unknown column or no row.
    int columnIndex(const QString& column) const;
    QByteArrayView bytesAt(int column) const;
    // The getters above by such an index, -1 reading as an unknown column.
    QString textAt(int column) const;
    int intAt(int column) const;
    qint64 int64At(int column) const;
    QByteArray blobAt(int column) const;
    QStringList columnNames() const;
    // The current row: integers as qint64, reals as double, texts as QString,
    // blobs as QByteArray, NULL as a null QVariant.
    Sqlite3Row getRow() const;

    struct State;

private:
    friend class Sqlite3DB;
    explicit Sqlite3Cursor(std::shared_ptr<State> state);
    int column(const QString& name) const; // -1 when unknown or no current row
    std::shared_ptr<State> m_state;
};

class Sqlite3DB
{
public:
    Sqlite3DB();
    virtual ~Sqlite3DB();
    Sqlite3DB(const Sqlite3DB&) = delete;
    Sqlite3DB& operator=(const Sqlite3DB&) = delete;

    // SQLite's open flags for openThrow: an existing file for reading and
    // writing (a missing file is an error and is not created), or the same
    // with the file created when missing.
    static constexpr int OpenReadWrite = 2;
    static constexpr int OpenReadWriteCreate = 6;
    // OpenReadWrite without SQLite's mutex (SQLITE_OPEN_NOMUTEX): SQLite then
    // takes no lock of its own on each call, and a cursor reads a column
    // through its value (sqlite3_column_value), which SQLite allows only
    // where there is no mutex. For connections that read in bulk.
    static constexpr int OpenReadWriteOneThread = 0x8002;

    // flags: one of the modes above. An open connection is closed first.
    void openThrow(const QString& path, int flags);
    // Closes the connection. A transaction that was not committed is rolled
    // back; open cursors end.
    void close();

    bool isOpen() const { return handle() != nullptr; }
    // The SQLite connection, null while closed.
    sqlite3* handle() const;
    const QString& path() const { return m_path; }
    // Throws the failure of sql with SQLite's code rc, worded as this
    // connection words a failed statement: for statements driven through
    // handle().
    [[noreturn]] void failStatementThrow(const char* sql, int rc) const;

    void executeThrow(const Sqlite3Sql& sql);
    Sqlite3Cursor queryThrow(const Sqlite3Sql& sql);

    // Starting while a transaction is open keeps the open one. Committing
    // when none is open does nothing. A commit that fails throws: the data
    // did not reach the file.
    void beginTran();
    void commitTran();

    qint64 lastInsertId() const;
    // The table's columns in table order; empty when there is no such table.
    QList<_SqliteCol> tbCols(const QString& table);
    // Runs an SQL script. 0 on success, else SQLite's result code with the
    // error text in error.
    int exec(const QString& sql, QString& error);

    // The failures thrown here name the database file and SQLite's reason,
    // never the statement (that goes to the day log). For a caller that
    // names what the user chose instead: the reason alone of e, when e is
    // the last failure the wrapper threw on this thread (SQLite's words, with
    // the system's after them where a file operation failed); else empty.
    static QString failureReason(const std::exception& e);

    struct Conn;

private:
    sqlite3_stmt* prepareThrow(const Sqlite3Sql& sql, bool cached);
    void bindThrow(sqlite3_stmt* stmt, const Sqlite3Sql& sql);
    void releaseStatement(sqlite3_stmt* stmt, const Sqlite3Sql& sql);

    std::shared_ptr<Conn> m_conn;
    QString m_path;
};

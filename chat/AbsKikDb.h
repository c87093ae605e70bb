#pragma once

#include "foundation/Sqlite3DB.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

class KikData;
struct _KikChat;
struct _KikMessage;
struct _KikUser;

// A chat database that can be read into a data set: the program's own local
// store and Kik's database on a phone mirror.
class AbsKikDb : public Sqlite3DB
{
public:
    AbsKikDb() = default;
    ~AbsKikDb() override;

    // Opens the database (creating it where the subclass does so); returns at
    // once when it is already open.
    virtual void openCheckThrow() = 0;
    // Reads the whole database into `data`, which the caller passes empty.
    virtual void loadDataThrow(KikData& data) = 0;

    // Called by loadDataThrow as it reads, at least every few thousand rows,
    // with the share read so far (0 to 100); when it returns false the read
    // stops there, leaving part of the store in the data set. Whoever reads a store behind a progress dialog
    // sets it (KikStoreLoadJob::readThrow).
    std::function<bool(int percent)> loadProgress;

    // Every row of one of the database's own tables, in query order.
    QList<Sqlite3Row> tableRowsThrow(QString table);
    void runSqlThrow(const Sqlite3Sql& sql);

protected:
    // What the readers of a store share.

    // A read of a store's tables, a function per table; each false when the
    // read is to stop there (loadProgress said so).
    class TableReader
    {
    public:
        virtual ~TableReader() = default;
        virtual bool users() = 0;
        virtual bool members() = 0;
        virtual bool chats() = 0;
        virtual bool messages() = 0;
        virtual bool links() = 0;
    };
    // The tables in the order each looks up what the ones before made.
    static void readTables(TableReader& reader);

    // One pass of a read over about `rows` rows, told through loadProgress
    // as the percents from `from` to from + span. next(), once per row, is
    // false once the read is to stop. It asks every thousand rows or so: a
    // cancel stops even a read of millions within a fraction of a second.
    class LoadPass
    {
    public:
        LoadPass(const AbsKikDb& db, qint64 rows, int from, int span);
        bool next() { return ++m_done % kCheckRows != 0 || ask(); }

    private:
        static constexpr qint64 kCheckRows = 1 << 10;
        bool ask() const;

        const AbsKikDb& m_db;
        qint64 m_rows;
        qint64 m_done = 0;
        int m_from;
        int m_span;
    };

    // The rows of a table of the store, to size a hash once and to tell the
    // progress of its read; 0 when they cannot be counted: the read of the
    // rows that follows reports the failure itself.
    qsizetype countThrowless(const QString& table);

    // A time conversion that keeps its last result: neighbouring rows often
    // hold the same moment (a message's sent and received times). The times
    // are made in UTC (LocalClock.h); Kik's need their wrap worked out.
    template<typename T, QDateTime (*convert)(T)>
    class LastTime
    {
    public:
        const QDateTime& operator()(T value)
        {
            if (value != m_value) {
                m_time = convert(value);
                m_value = value;
            }
            return m_time;
        }

    private:
        T m_value {};
        QDateTime m_time = convert(T {});
    };

    // The chat of each link by its id. Links mostly come chat by chat, in
    // the order they were written: the last chat found is kept.
    class LinkedChat
    {
    public:
        explicit LinkedChat(const QHash<qint64, _KikChat*>& chats)
            : m_chats(chats)
        {
        }
        _KikChat* operator()(qint64 id)
        {
            if (!m_last || id != m_lastId) {
                m_last = m_chats.value(id);
                m_lastId = id;
            }
            return m_last;
        }

    private:
        const QHash<qint64, _KikChat*>& m_chats;
        qint64 m_lastId = 0;
        _KikChat* m_last = nullptr;
    };

    // The entities both stores link alike.
    static void addMember(_KikUser* group, _KikUser* member, bool isAdmin, bool isBanned);
    static void linkMessage(_KikChat* chat, _KikMessage* message);
    // The three pictures of a message's attachment: each named by its value,
    // a file inside the thumbs folder (inThumbs gives its path).
    static void setPicturePaths(_KikMessage& message, const std::function<QString(const QString&)>& inThumbs);
};

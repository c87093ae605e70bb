#pragma once

#include "foundation/Sqlite3DB.h"

#include <QList>
#include <QString>

#include <functional>

class KikData;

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

    // Called now and then by loadDataThrow with the share read so far (0 to
    // 100); when it returns false the read stops early, leaving part of the
    // store in the data set. Whoever reads a store behind a progress dialog
    // sets it (KikStoreLoadJob::readThrow).
    std::function<bool(int percent)> loadProgress;

    // Every row of one of the database's own tables, in query order.
    QList<Sqlite3Row> tableRowsThrow(QString table);
    void runSqlThrow(const Sqlite3Sql& sql);
};

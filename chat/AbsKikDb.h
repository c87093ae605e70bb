#pragma once

#include "foundation/Sqlite3DB.h"

#include <QList>
#include <QString>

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

    // Every row of one of the database's own tables, in query order.
    QList<Sqlite3Row> tableRowsThrow(QString table);
    void runSqlThrow(const Sqlite3Sql& sql);
};

#pragma once

#include "device/Backup2ToolHook.h"
#include "foundation/Sqlite3DB.h"

#include <QDateTime>
#include <QList>
#include <QString>

// The index "dname.sqlite" of a selective device backup: one row per file the device uploaded, keyed by the
// backup file name, with its device path, received size, time and include decision. All writes share one long
// transaction, committed at every 10,000th insert and when the object is destroyed. Every operation but open()
// does nothing, or answers empty, while the index is closed; write failures are swallowed.
class FakeDNameDb : public Sqlite3DB
{
public:
    FakeDNameDb() = default;
    ~FakeDNameDb() override;

    // Opens (or creates) the index and begins the transaction; false with the reason in errorText.
    bool open(const QString& path, QString* errorText = nullptr);
    void insert(const QString& name, const QString& dname, bool included, const QDateTime& time);
    void update(const QString& name, const QDateTime& time, qint64 size);
    void remove(const QString& name);
    QString getDName(const QString& name);
    // Empty prefix: a folder per two-character prefix, then the files stored without one; else that prefix's files.
    QList<Backup2ToolHook::DirItem> items(const QString& prefix);

    qint64 insertCount = 0;
};

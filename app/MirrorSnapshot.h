#pragma once

#include <QHash>
#include <QList>
#include <QString>

#include <memory>

class QTemporaryDir;

// What a write into a phone's mirror may change, kept so that a transfer
// whose phone goes away puts the mirror back as it was: Kik's store files
// (kik.sqlite and its side files) are copied, every other file is listed with
// its size (the write adds files and fills empty ones, and changes no other).
class MirrorSnapshot
{
public:
    MirrorSnapshot();
    ~MirrorSnapshot(); // removes the copies
    void takeThrow(const QString& root);
    // Removes what was added, empties what was empty, puts the stores back.
    void restore() const;

private:
    QString m_root;
    std::unique_ptr<QTemporaryDir> m_copies;
    QHash<QString, qint64> m_sizes; // relative path -> size
    QList<QString> m_stores;
};

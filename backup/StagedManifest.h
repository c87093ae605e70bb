#pragma once

#include "backup/MBDBParser.h"

#include <QList>
#include <QString>

class BackupManifest;

// A backup's new manifest, written beside the one in place and renamed over it
// on commit, so that the data files of a merge and the manifest that names
// them can be put in place together. Dropped uncommitted, it removes what it
// wrote and the old manifest stays as it was.
//
// Manifest.mbdb is written whole under a new name. Manifest.db is copied, the
// copy changed in one transaction and renamed over the original; for a backup
// with a manifest key the copy of the private decrypted manifest is changed,
// encrypted into a new file beside Manifest.db, and on commit both are put in
// place (the decrypted copy stays in step with Manifest.db).
class StagedManifest
{
public:
    StagedManifest() = default;
    ~StagedManifest();
    Q_DISABLE_COPY_MOVE(StagedManifest)

    // Writes the records the way MBDBParser::save2File describes, without
    // touching the manifest in place. Throws std::runtime_error; what was
    // written so far is removed.
    void writeThrow(QList<MBDBParser::_MBDBItem> items, BackupManifest& backup);
    // Puts the new manifest in place. Throws std::runtime_error when the
    // rename fails; the old manifest is then still in place.
    void commitThrow();

    // The manifest that the commit replaces, and the new file that replaces it.
    QString target() const { return m_target; }
    QString staged() const { return m_staged; }

private:
    void writeMbdbThrow(QList<MBDBParser::_MBDBItem>& items, BackupManifest& backup);
    void writeDbThrow(QList<MBDBParser::_MBDBItem>& items, BackupManifest& backup);
    // The rows changed in the copy `work` of the manifest in one transaction.
    static void changeCopyThrow(const QList<MBDBParser::_MBDBItem>& items, const BackupManifest& backup,
        const QString& work, const QString& manifestDb);
    void discard();

    QString m_target;
    QString m_staged;
    // Encrypted Manifest.db: the changed plain copy and the decrypted manifest it replaces.
    QString m_plainStaged;
    QString m_plainTarget;
    bool m_committed = false;
};

#pragma once

#include "chat/KikData.h"
#include "foundation/JobThread.h"

#include <QList>
#include <QString>

#include <functional>

class JobProgress;

// The message search of the list: rows from `start` to the end, then from the
// first row up to the one before `start` (the row before it is looked at
// last). A row matches when its message's summary holds the keyword, in any
// case. Positions count along that order: position p is row
// (start + p) % count.
struct KikMessageSearch
{
    const QList<_KikMessage*>* list = nullptr;
    qsizetype start = 0;
    QString keyword;

    qsizetype count() const { return list->size(); }
    qsizetype rowAt(qsizetype position) const;
    // The first matching row at positions [from, to), or -1.
    qsizetype find(qsizetype from, qsizetype to) const;
};

// Searches a long message list off the window's thread behind its progress
// dialog, from a position on (what comes before it has been looked at), by
// stretches with a report and a check for a cancel after each. The job holds a
// handle on the set, so the messages it reads stay alive until it has ended.
class KikSearchJob : public JobThread
{
public:
    KikSearchJob(KikData set, QList<_KikMessage*> list, qsizetype start, QString keyword, qsizetype from,
        QString status, JobProgress& form, QObject* parent);

    // Read only after the job has ended successfully: the row found, or -1.
    qsizetype found = -1;

protected:
    void work() override;

private:
    KikData m_set;
    QList<_KikMessage*> m_list;
    KikMessageSearch m_search;
    qsizetype m_from;
    QString m_status;

    Q_DISABLE_COPY_MOVE(KikSearchJob)
};

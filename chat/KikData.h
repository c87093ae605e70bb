#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QVariantHash>

#include <cstddef>
#include <functional>

// The in-memory chat model. Entities are plain data filled by the loaders;
// every entity is owned by exactly one data set (__KikData) and every pointer
// between entities borrows from that same data set.

struct _KikEntity
{
    _KikEntity() = default;
    _KikEntity(const _KikEntity&) = default;
    _KikEntity& operator=(const _KikEntity&) = default;
    virtual ~_KikEntity();

    // Opaque extra bytes; only the local store reads and writes them.
    QByteArray other;
};

class PlistCFType;
struct _KikUser;

struct _KikMember
{
    _KikUser* group = nullptr;
    _KikUser* member = nullptr; // may stay null when the member's user is unknown
    bool is_admin = false;
    bool is_banned = false;
};

struct _KikUser : public _KikEntity
{
    ~_KikUser() override;

    qint64 id = 0;
    QString display_name;
    QString jid;
    QString photo_url;
    QString user_name;
    QString group_tab;
    QDateTime photo_ts;
    bool is_group_admin = false;
    bool is_group = false;
    QList<_KikMember> members;
    QString photo_path;

    // display_name, else "Unknown" without memberships, else the names of the
    // known members joined with ",". Groups met again on the way down (a group
    // among its own members, directly or through other groups) are skipped.
    QString display() const;
};

struct _KikMessage;

struct _KikChat : public _KikEntity
{
    ~_KikChat() override;

    qint64 id = 0;
    QDateTime last_ts;
    _KikUser* user = nullptr;
    QList<_KikMessage*> messages; // borrowed
};

struct _KikMessage : public _KikEntity
{
    ~_KikMessage() override;

    qint64 id = 0;
    qint64 internal_id = 0;
    QDateTime ts;
    QDateTime rec_ts;
    QString uid;
    bool was_me = false;
    QString body;
    QString content_id;
    QString app_id;
    QString sub_app_id;
    QByteArray render_ins;
    QVariantHash attachment;
    _KikUser* target_user = nullptr;
    _KikChat* chat = nullptr;
    QString preview_path;
    QString png_preview_path;
    QString icon_path;
    QString content_path;

    QString summary() const;
    // summary().contains(keyword, cs), mostly without building the summary:
    // a body without render instructions or emoji is its own summary.
    bool summaryContains(const QString& keyword, Qt::CaseSensitivity cs) const;
    QString fileUrl() const;
    QString gifUrl(const QString& type) const;
    QString attaContentIdFileName() const;
    // Kik's attachment description of this message (a dictionary the caller
    // owns): its kind, the pictures of the local preview files, and the named
    // texts, extra texts and links of the attachment hash (media messages get
    // a fixed set of texts instead). Reads the picture files; reports nothing.
    PlistCFType attaToPlist() const;
};

typedef QList<_KikMessage*> KikMessageList;

// One loaded data set. It owns every entity in its hashes.
struct __KikData
{
    __KikData();
    __KikData(const __KikData&) = delete;
    __KikData& operator=(const __KikData&) = delete;
    ~__KikData();

    // How many data sets are alive now, and the most that were at once since
    // resetPeak (which starts from the count of now): a flow that holds two
    // histories at once shows here.
    static int live();
    static int peak();
    static void resetPeak();

    QHash<qint64, _KikChat*> chats;
    QHash<qint64, _KikUser*> users;
    QHash<qint64, _KikMessage*> messages;

    // Every message of the set in the message order (sortKikMessages), kept
    // once sorted: a large history takes seconds to sort, so the job that
    // reads a set sorts it before the window lists it. Asked for in the other
    // order, it is sorted again and kept that way. The set's entities must
    // not change after the first call.
    const QList<_KikMessage*>& sortedMessages(bool ascending);
    // Sorts the kept list as sortedMessages(ascending) does, but gives the
    // sort up between its rounds once stop answers true (a cancel): false
    // then, with no list kept.
    bool sortIn(bool ascending, const std::function<bool()>& stop);
    // True when sortedMessages(ascending) has its list kept and sorts nothing.
    bool sortedIn(bool ascending) const { return m_sortedAscending == int(ascending); }

private:
    QList<_KikMessage*> m_sorted;
    int m_sortedAscending = -1; // -1: not sorted yet
};

// A shared handle on one data set; the last handle deletes it.
class KikData
{
public:
    KikData();
    // A handle that holds no data set.
    explicit KikData(std::nullptr_t);

    __KikData* p() const { return d.data(); }
    bool isNull() const { return d.isNull(); }

    QList<_KikChat*> chats() const;
    QList<_KikMessage*> messages() const;
    // __KikData::sortedMessages; empty for a handle without a set.
    QList<_KikMessage*> sortedMessages(bool ascending) const;
    // __KikData::sortedIn; true for a handle without a set (nothing to sort).
    bool sortedIn(bool ascending) const { return !d || d->sortedIn(ascending); }
    // The number of messages of the set; 0 without one.
    qsizetype messageCount() const { return d ? d->messages.size() : 0; }

private:
    QSharedPointer<__KikData> d;
};

// The chats a message is written into when it is backed up, written into a
// backup folder or transferred. Kik's store can link one message to several
// chats: of the chats the messages were taken from (the one whose list they
// come from, or every chat of a whole source) each one that lists it; a
// message none of them lists goes into its own chat.
// The chats' lists are read when a message is first asked for, on the job's
// thread: for a million messages that takes a second the window's thread,
// which makes the job, should not spend. Ask from one thread only.
class KikMessageChats
{
public:
    KikMessageChats() = default;
    explicit KikMessageChats(const QList<_KikChat*>& from);

    QList<_KikChat*> of(const _KikMessage* message) const;
    // The chats that list the message, or null when none does (of() then
    // gives its own chat): of() without building a list per message.
    const QList<_KikChat*>* listing(const _KikMessage* message) const;

private:
    QList<_KikChat*> m_from;
    mutable bool m_read = false;
    mutable QHash<const _KikMessage*, QList<_KikChat*>> m_chats;
};

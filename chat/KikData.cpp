#include "chat/KikData.h"

#include "chat/KikDataReleaser.h"
#include "chat/KikEmojiRender.h"
#include "chat/KikOrdering.h"
#include "foundation/EmojiReplace.h"
#include "foundation/FileUtils.h"
#include "foundation/TestSwitches.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QThread>
#include <QVarLengthArray>

#include <algorithm>
#include <atomic>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

_KikEntity::~_KikEntity() = default;
_KikUser::~_KikUser() = default;
_KikChat::~_KikChat() = default;
_KikMessage::~_KikMessage() = default;

namespace {

// What kik_common_emoji_plain_replace_handler answers for every emoji.
constexpr QStringView kEmojiPlain = u"[EMOJI]";

// Groups without a name show their members' names, and a member may itself be
// such a group. The path holds the users being expanded, so that a group that
// leads back to itself is skipped instead of followed for ever; the depth cap
// keeps the stack small on absurdly long chains of nameless groups.
constexpr int kMaxDisplayDepth = 64;

QString displayOf(const _KikUser* user, QVarLengthArray<const _KikUser*, 16>& path)
{
    if (!user->display_name.isEmpty())
        return user->display_name;
    if (user->members.isEmpty())
        return QStringLiteral("Unknown");
    if (path.size() >= kMaxDisplayDepth)
        return QString();

    path.append(user);
    QStringList names;
    for (const _KikMember& m : user->members) {
        if (!m.member || std::find(path.cbegin(), path.cend(), m.member) != path.cend())
            continue;
        names.append(displayOf(m.member, path));
    }
    path.removeLast();
    return names.join(QLatin1Char(','));
}

} // namespace

QString _KikUser::display() const
{
    QVarLengthArray<const _KikUser*, 16> path;
    return displayOf(this, path);
}

QString _KikMessage::summary() const
{
    auto startsWith
        = [this](const char* prefix) { return app_id.startsWith(QLatin1String(prefix), Qt::CaseInsensitive); };
    if (startsWith("com.kik.ext.camera") || startsWith("com.kik.ext.gallery"))
        return QStringLiteral("[IMAGE]");
    if (startsWith("com.kik.ext.video"))
        return QStringLiteral("[VIDEO]");
    if (startsWith("com.kik.cards"))
        return QLatin1Char('[') + sub_app_id + QLatin1Char(']');
    if (startsWith("com.kik.ext.gif"))
        return QStringLiteral("[GIF]");

    const QString text = render_ins.isEmpty() ? body : kikEmojiRender(body, render_ins, kikEmojiPlainHandler, false);
    if (!mayHoldEmoji(text))
        return text;
    // What emoji_replace with kik_common_emoji_plain_replace_handler gives.
    QString out(emojiReplaceFixed(text, kEmojiPlain, nullptr), Qt::Uninitialized);
    emojiReplaceFixed(text, kEmojiPlain, reinterpret_cast<char16_t*>(out.data()));
    return out;
}

bool _KikMessage::summaryContains(const QString& keyword, Qt::CaseSensitivity cs) const
{
    auto startsWith
        = [this](const char* prefix) { return app_id.startsWith(QLatin1String(prefix), Qt::CaseInsensitive); };
    if (!render_ins.isEmpty()
        || (!app_id.isEmpty()
            && (startsWith("com.kik.ext.camera") || startsWith("com.kik.ext.gallery") || startsWith("com.kik.ext.video")
                || startsWith("com.kik.cards") || startsWith("com.kik.ext.gif"))))
        return summary().contains(keyword, cs);
    if (!mayHoldEmoji(body))
        return body.contains(keyword, cs);
    // The summary built on the stack (a search looks at millions of these).
    QVarLengthArray<char16_t, 1024> text(body.size() * kEmojiPlain.size());
    const qsizetype n = emojiReplaceFixed(body, kEmojiPlain, text.data());
    return QStringView(text.data(), n).contains(keyword, cs);
}

QString _KikMessage::fileUrl() const
{
    if (attachment.isEmpty())
        return QString();
    return attachment.value(QStringLiteral("string:file-url")).toString();
}

QString _KikMessage::gifUrl(const QString& type) const
{
    const QVariant uri = attachment.value(QStringLiteral("uri"));
    if (uri.typeId() != QMetaType::QVariantList)
        return QString();

    const QString contentTypeKey = QStringLiteral("file-content-type");
    const QString valueKey = QStringLiteral("value");
    QString fallback;
    for (const QVariant& entry : uri.toList()) {
        // An entry that is not a string-keyed hash counts as an empty one.
        if (entry.typeId() != QMetaType::QVariantHash)
            continue;
        const QVariantHash h = entry.toHash();
        if (h.value(contentTypeKey).toString().compare(type, Qt::CaseInsensitive) == 0)
            return h.value(valueKey).toString();
        if (fallback.isEmpty())
            fallback = h.value(valueKey).toString();
    }
    return fallback;
}

QString _KikMessage::attaContentIdFileName() const
{
    if (content_id.isEmpty())
        return QString();
    QString ext = g_formatFileName(QFileInfo(attachment.value(QStringLiteral("string:file-name")).toString()).suffix());
    if (ext.isEmpty()) {
        // Case-sensitive here, unlike summary().
        if (app_id.startsWith(QLatin1String("com.kik.ext.camera"))
            || app_id.startsWith(QLatin1String("com.kik.ext.gallery")))
            ext = QStringLiteral("jpg");
        else if (app_id.startsWith(QLatin1String("com.kik.ext.video")))
            ext = QStringLiteral("mp4");
    }
    const QString name = g_formatFileName(content_id);
    const QString fileName = ext.isEmpty() ? name : name + QLatin1Char('.') + ext;
    // "." and ".." name a folder, never a file of the attachment.
    if (fileName == QLatin1String(".") || fileName == QLatin1String(".."))
        return QString();
    return fileName;
}

namespace {
// The heap is trimmed after releasing a set of this many messages or more.
constexpr qsizetype kTrimAfterMessages = 10000;

std::atomic<int> g_liveSets { 0 };
std::atomic<int> g_peakSets { 0 };
} // namespace

__KikData::__KikData()
{
    // A job about to read a history first lets the releases in flight end:
    // two histories at once would double the peak. The window's thread
    // never waits here (it makes empty sets for its nodes).
    const QCoreApplication* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        KikDataReleaser::waitForAll();
    const int now = ++g_liveSets;
    int peak = g_peakSets.load();
    while (now > peak && !g_peakSets.compare_exchange_weak(peak, now)) { }
}

const QList<_KikMessage*>& __KikData::sortedMessages(bool ascending)
{
    if (m_sortedAscending != int(ascending)) {
        m_sorted = messages.values();
        sortKikMessages(m_sorted, ascending);
        m_sortedAscending = int(ascending);
    }
    return m_sorted;
}

bool __KikData::sortIn(bool ascending, const std::function<bool()>& stop)
{
    if (m_sortedAscending == int(ascending))
        return true;
    m_sortedAscending = -1;
    m_sorted = messages.values();
    if (!sortKikMessages(m_sorted, ascending, stop)) {
        m_sorted = QList<_KikMessage*>();
        return false;
    }
    m_sortedAscending = int(ascending);
    return true;
}

int __KikData::live() { return g_liveSets.load(); }

int __KikData::peak() { return g_peakSets.load(); }

void __KikData::resetPeak() { g_peakSets = g_liveSets.load(); }

namespace {

// Deletes every entity of one hash once. A pointer filed twice (under two
// keys) is still deleted only once: sorted, a repeat sits beside its first.
// A set of the pointers seen would cost an allocation and a miss per entity,
// more than the deletes themselves; in address order the frees also walk the
// heap forwards.
template<typename T>
void deleteEach(QHash<qint64, T*>& hash)
{
    std::vector<T*> all;
    all.reserve(size_t(hash.size()));
    for (T* e : std::as_const(hash)) {
        if (e)
            all.push_back(e);
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    for (T* e : all)
        delete e;
    hash.clear();
}

} // namespace

__KikData::~__KikData()
{
    if (const auto& hook = TestSwitches::get().releaseObserver)
        hook(messages.size());
    const qsizetype count = messages.size();
    // Chats, then users, then messages.
    deleteEach(chats);
    deleteEach(users);
    deleteEach(messages);
    m_sorted = QList<_KikMessage*>();
    --g_liveSets;
#if defined(__GLIBC__)
    // The freed pages go back to the system at once: a history is read by
    // threads of its own, whose heaps a later read on other threads may not
    // reuse, so the next set would grow beside this one's free pages.
    if (count >= kTrimAfterMessages)
        malloc_trim(0);
#else
    Q_UNUSED(count);
#endif
}

KikData::KikData()
    : d(new __KikData)
{
}

KikData::KikData(std::nullptr_t) { }

QList<_KikChat*> KikData::chats() const { return d ? d->chats.values() : QList<_KikChat*>(); }

QList<_KikMessage*> KikData::messages() const { return d ? d->messages.values() : QList<_KikMessage*>(); }

QList<_KikMessage*> KikData::sortedMessages(bool ascending) const
{
    return d ? d->sortedMessages(ascending) : QList<_KikMessage*>();
}

KikMessageChats::KikMessageChats(const QList<_KikChat*>& from)
    : m_from(from)
{
}

QList<_KikChat*> KikMessageChats::of(const _KikMessage* message) const
{
    if (const QList<_KikChat*>* listed = listing(message))
        return *listed;
    if (message && message->chat)
        return { message->chat };
    return {};
}

const QList<_KikChat*>* KikMessageChats::listing(const _KikMessage* message) const
{
    if (!m_read) {
        m_read = true;
        for (_KikChat* chat : std::as_const(m_from)) {
            if (!chat)
                continue;
            for (const _KikMessage* m : std::as_const(chat->messages)) {
                QList<_KikChat*>& list = m_chats[m];
                if (!list.contains(chat))
                    list.append(chat);
            }
        }
    }
    const auto it = m_chats.constFind(message);
    return it != m_chats.constEnd() ? &*it : nullptr;
}

/*
 * Presents a flat list of messages as a table of date, direction, contact and content. loadSMS()
 * and clear() swap the whole list inside a model reset, so indexes taken earlier no longer hold
 * afterwards. The model stores bare pointers and does not delete them: the messages must stay
 * alive until the list is replaced or cleared. Cell contents are worked out from the message at
 * each request.
 */
#include "app/ItemModelSms.h"

#include "chat/KikData.h"

#include <QBrush>
#include <QColor>
#include <QDateTime>
#include <QFontMetrics>
#include <QLocale>
#include <QPixmap>
#include <QSize>

namespace {

constexpr int kColumns = 4;
constexpr int kRowHeight = 23;

// The message's own target user comes first, then the user of its chat.
QString contactOf(const _KikMessage* m)
{
    if (m->target_user)
        return m->target_user->display();
    if (m->chat && m->chat->user)
        return m->chat->user->display();
    return QStringLiteral("Unknown");
}

} // namespace

ItemModelSms::ItemModelSms(QObject* parent)
    : QAbstractItemModel(parent)
{
}

ItemModelSms::~ItemModelSms() = default;

QModelIndex ItemModelSms::index(int row, int column, const QModelIndex& parent) const
{
    // Refuses negative or too large positions and any valid parent, so at(row) below stays in
    // range.
    if (!hasIndex(row, column, parent))
        return QModelIndex();
    // Only column 0 carries the message pointer; code that reads it from an index must go through
    // that column.
    return createIndex(row, column, column == 0 ? messages.at(row) : nullptr);
}

QModelIndex ItemModelSms::parent(const QModelIndex&) const { return QModelIndex(); }

int ItemModelSms::rowCount(const QModelIndex& parent) const
{
    // A message has no children; without this a view would find the full list again under each
    // row.
    if (parent.isValid())
        return 0;
    return int(messages.size());
}

int ItemModelSms::columnCount(const QModelIndex&) const { return kColumns; }

QVariant ItemModelSms::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0:
        return QStringLiteral("Date");
    case 1:
        return QStringLiteral("Flag");
    case 2:
        return QStringLiteral("Contact");
    case 3:
        return QStringLiteral("Content");
    default:
        return QVariant();
    }
}

QVariant ItemModelSms::data(const QModelIndex& index, int role) const
{
    // The row is checked against the present list, since an index may be older than the last
    // reset.
    if (!index.isValid() || index.row() >= messages.size() || role >= 14)
        return QVariant();
    const _KikMessage* m = messages.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        switch (index.column()) {
        case 0:
            return dateText(m->ts);
        case 1:
            return m->was_me ? QStringLiteral("To") : QStringLiteral("From");
        case 2:
            return contactOf(m);
        case 3:
            return m->summary();
        default:
            return QVariant();
        }
    case Qt::DecorationRole:
        // The direction icon stands beside the date only.
        if (index.column() != 0)
            return QVariant();
        return QPixmap(
            m->was_me ? QStringLiteral(":/res/icon_sms-sent.png") : QStringLiteral(":/res/icon_sms-receive.png"))
            .scaledToWidth(kIconWidth, Qt::FastTransformation);
    case Qt::BackgroundRole:
        return QBrush(m->was_me ? QColor(245, 255, 226) : QColor(255, 255, 255));
    case Qt::ForegroundRole:
        // The rows' light backgrounds are fixed: so is their text's colour,
        // whatever the desktop's palette.
        return QBrush(QColor(0, 0, 0));
    case Qt::SizeHintRole:
        return QSize(0, kRowHeight);
    default:
        return QVariant();
    }
}

void ItemModelSms::loadSMS(QList<_KikMessage*> list)
{
    beginResetModel();
    messages = std::move(list);
    endResetModel();
}

QModelIndex ItemModelSms::indexOfPos(int pos) const
{
    if (pos < 0 || pos >= messages.size())
        return QModelIndex();
    // Same row, column and pointer as index(pos, 0) gives, so the two compare equal.
    return createIndex(pos, 0, messages.at(pos));
}

void ItemModelSms::clear()
{
    beginResetModel();
    messages.clear();
    endResetModel();
}

// Messages hold UTC; the list shows local time. Only the rows shown ask.
QString ItemModelSms::dateText(const QDateTime& ts)
{
    return QLocale::system().toString(ts.toLocalTime(), QLocale::ShortFormat);
}

QString ItemModelSms::widestDateText(const QFontMetrics& metrics)
{
    QString widest;
    int widestWidth = -1;
    for (int month = 1; month <= 12; ++month) {
        // Month names differ in width, so all twelve are tried. Day 28 exists in each month and
        // has two digits, and hour 22 keeps two digits on a 12-hour clock too, as 10.
        const QString text = dateText(QDateTime(QDate(2028, month, 28), QTime(22, 58, 58)));
        const int width = metrics.horizontalAdvance(text);
        // Starting from -1 lets the first text win whatever its width; among equals the earliest
        // month stays.
        if (width > widestWidth) {
            widest = text;
            widestWidth = width;
        }
    }
    return widest;
}

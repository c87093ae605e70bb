#pragma once

#include <QAbstractItemModel>
#include <QList>

class QDateTime;
class QFontMetrics;
struct _KikMessage;

// The message list: a flat list of messages borrowed from the data set of the
// current source, in display order, with the columns Date, Flag, Contact and
// Content. A row's column 0 carries its message as internal pointer.
class ItemModelSms : public QAbstractItemModel
{
    Q_OBJECT

public:
    explicit ItemModelSms(QObject* parent = nullptr);
    ~ItemModelSms() override;

    QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Replaces the rows with a copy of the list, inside one model reset.
    void loadSMS(QList<_KikMessage*> list);
    // (pos, 0) with its message, or an invalid index outside the list.
    QModelIndex indexOfPos(int pos) const;
    void clear();

    // The Date column's text for a time stamp.
    static QString dateText(const QDateTime& ts);
    // The widest Date text the metrics give: a late time on a two-digit day of
    // each month (the short formats of some locales name the month).
    static QString widestDateText(const QFontMetrics& metrics);
    // The width of the Date column's icon.
    static constexpr int kIconWidth = 18;

    QList<_KikMessage*> messages;

private:
    Q_DISABLE_COPY_MOVE(ItemModelSms)
};

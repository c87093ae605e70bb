#pragma once

#include <QList>
#include <QString>

// A comparable value for a dotted version text such as a device's product version ("12.4.1").
struct _IOSVersion
{
    explicit _IOSVersion(const QString& text);

    // 0 when equal, negative when this version is older, positive when newer.
    int compare(const _IOSVersion& other) const;
    QString toString() const;

    // The numbers of a version text: every "\.?(\d+)" match in order, whatever lies between them.
    static QList<int> parse(const QString& text);

    QList<int> numbers;
};

/*
 * Parses a version text into a list of numbers and compares two such lists number by number, so
 * that 12.10 comes after 12.9, which a text comparison would get wrong.
 */
#include "device/IOSVersion.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

_IOSVersion::_IOSVersion(const QString& text)
    : numbers(parse(text))
{
}

QList<int> _IOSVersion::parse(const QString& text)
{
    static const QRegularExpression rx(QStringLiteral("\\.?(\\d+)"));
    QList<int> result;
    QRegularExpressionMatchIterator it = rx.globalMatch(text);
    while (it.hasNext())
        result.append(it.next().captured(1).toInt(nullptr, 10));
    // A text without digits gives an empty list, which compares as older than a list with numbers.
    return result;
}

int _IOSVersion::compare(const _IOSVersion& other) const
{
    const qsizetype common = std::min(numbers.size(), other.numbers.size());
    for (qsizetype i = 0; i < common; ++i) {
        if (numbers.at(i) != other.numbers.at(i))
            return numbers.at(i) - other.numbers.at(i);
    }
    // With an equal common part the longer version is newer: 12.4 against 12.4.1 gives -1.
    return int(numbers.size() - other.numbers.size());
}

QString _IOSVersion::toString() const
{
    QStringList parts;
    for (int n : numbers)
        parts.append(QString::number(n));
    return parts.join(QLatin1Char('.'));
}

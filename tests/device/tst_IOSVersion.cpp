/*
 * Checks how a version text is split into numbers, printed back and ordered against another. Each
 * parse row sends one text through the constructor, the static parse() and toString(), and each
 * compare row is run in both directions.
 */
#include "device/IOSVersion.h"

#include <QtTest>

class tst_IOSVersion : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void compare_data();
    void compare();
};

void tst_IOSVersion::parse_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QString>("printed");
    QTest::newRow("three parts") << "12.4.1" << QList<int> { 12, 4, 1 } << "12.4.1";
    QTest::newRow("two parts") << "9.3" << QList<int> { 9, 3 } << "9.3";
    QTest::newRow("one part") << "10" << QList<int> { 10 } << "10";
    QTest::newRow("empty") << "" << QList<int> {} << "";
    QTest::newRow("word before") << "iOS 9" << QList<int> { 9 } << "9";
    // Printing goes by the numbers, not the text, so leading zeros are lost.
    QTest::newRow("leading zeros") << "09.01" << QList<int> { 9, 1 } << "9.1";
    // Each run of digits is a number and whatever lies between only separates them, so the printed
    // form has plain dots.
    QTest::newRow("text between") << "13.1 beta 2" << QList<int> { 13, 1, 2 } << "13.1.2";
    QTest::newRow("double dot") << "1..2" << QList<int> { 1, 2 } << "1.2";
}

void tst_IOSVersion::parse()
{
    QFETCH(QString, text);
    QFETCH(QList<int>, numbers);
    QFETCH(QString, printed);
    const _IOSVersion v(text);
    QCOMPARE(v.numbers, numbers);
    QCOMPARE(_IOSVersion::parse(text), numbers);
    QCOMPARE(v.toString(), printed);
}

void tst_IOSVersion::compare_data()
{
    QTest::addColumn<QString>("a");
    QTest::addColumn<QString>("b");
    QTest::addColumn<int>("sign");
    QTest::addColumn<int>("exact"); // INT_MIN: only the sign is fixed
    QTest::newRow("newer major") << "10.3"
                                 << "9.3.5" << 1 << 1;
    // With an equal prefix the lengths decide: 2 numbers against 3 gives -1, so a missing part is
    // not taken as 0.
    QTest::newRow("shorter equal prefix") << "9.3"
                                          << "9.3.0" << -1 << -1;
    QTest::newRow("equal") << "12.4.1"
                           << "12.4.1" << 0 << 0;
    // The result is the difference of the first unequal numbers, 1 - 4 = -3, not merely a sign.
    QTest::newRow("older minor") << "12.1"
                                 << "12.4" << -1 << -3;
    QTest::newRow("empty lower") << ""
                                 << "0" << -1 << -1;
    QTest::newRow("both empty") << ""
                                << "" << 0 << 0;
    QTest::newRow("leading zero equal") << "09.01"
                                        << "9.1" << 0 << 0;
}

void tst_IOSVersion::compare()
{
    QFETCH(QString, a);
    QFETCH(QString, b);
    QFETCH(int, sign);
    QFETCH(int, exact);
    const int r = _IOSVersion(a).compare(_IOSVersion(b));
    QCOMPARE(r, exact);
    // And the other way round with the opposite sign.
    const int back = _IOSVersion(b).compare(_IOSVersion(a));
    // Reduces the result to -1, 0 or 1; for 12.4 against 12.1 it is 3, which becomes 1.
    QCOMPARE((back > 0) - (back < 0), -sign);
}

QTEST_GUILESS_MAIN(tst_IOSVersion)
#include "tst_IOSVersion.moc"

/*
 * Tests one shared set of keyed values and the locker that keeps a key in it for the length of a
 * scope. The set is reached through instance(), which must give the same object to other threads
 * too, and holds one QVariant per key. WorkingDeviceLocker writes its key and value when it is
 * built and removes the key when it is destroyed, so the tests watch lockers by reading the set.
 * As that set outlives a single test, the tests that add keys use their own and leave them
 * removed.
 */
#include "device/WorkingDeviceSet.h"

#include <QThread>
#include <QtTest>

#include <vector>

class tst_WorkingDeviceSet : public QObject
{
    Q_OBJECT

private slots:
    void oneInstance();
    void setGetRemove();
    void lockers();
    void concurrentUse();
};

void tst_WorkingDeviceSet::oneInstance()
{
    QVERIFY(WorkingDeviceSet::instance());
    QCOMPARE(WorkingDeviceSet::instance(), WorkingDeviceSet::instance());
    WorkingDeviceSet* fromThread = nullptr;
    QThread* t = QThread::create([&fromThread] { fromThread = WorkingDeviceSet::instance(); });
    t->start();
    QVERIFY(t->wait(10000));
    delete t;
    QCOMPARE(fromThread, WorkingDeviceSet::instance());
}

void tst_WorkingDeviceSet::setGetRemove()
{
    WorkingDeviceSet* s = WorkingDeviceSet::instance();
    const QString key = QStringLiteral("udid-1");
    QVERIFY(!s->get(key).isValid());
    QVERIFY(!s->contains(key)); // the lookup did not add it

    s->set(key, 7);
    QVERIFY(s->contains(key));
    QCOMPARE(s->get(key), QVariant(7));
    s->set(key, QStringLiteral("busy"));
    QCOMPARE(s->get(key), QVariant(QStringLiteral("busy")));

    s->remove(key);
    QVERIFY(!s->contains(key));
    QVERIFY(!s->get(key).isValid());
    s->remove(key); // removing again is harmless
    QVERIFY(!s->contains(key));
}

void tst_WorkingDeviceSet::lockers()
{
    WorkingDeviceSet* s = WorkingDeviceSet::instance();
    const QString key = QStringLiteral("udid-2");
    {
        WorkingDeviceLocker first(key, 1);
        QCOMPARE(s->get(key), QVariant(1));
        {
            auto second = std::make_unique<WorkingDeviceLocker>(key, 2);
            QCOMPARE(s->get(key), QVariant(2));
            // One entry per key: the first locker to go removes it for both.
            {
                WorkingDeviceLocker third(key, 3);
            }
            QVERIFY(!s->contains(key));
        }
        QVERIFY(!s->contains(key));
    }
    QVERIFY(!s->contains(key));
}

void tst_WorkingDeviceSet::concurrentUse()
{
    std::vector<QThread*> threads;
    for (int t = 0; t < 4; ++t) {
        threads.push_back(QThread::create([t] {
            for (int i = 0; i < 2000; ++i) {
                // The thread number is part of the key, so no two threads touch the same entry.
                // Each key returns every 50 rounds, after its earlier locker has gone.
                const QString key = QStringLiteral("t%1-%2").arg(t).arg(i % 50);
                WorkingDeviceLocker lock(key, i);
                // A mismatch ends the process through qFatal, since a QVERIFY inside the thread's
                // lambda could not return from the test function.
                if (WorkingDeviceSet::instance()->get(key) != QVariant(i))
                    qFatal("lost an entry");
            }
        }));
        threads.back()->start();
    }
    for (QThread* t : threads) {
        QVERIFY(t->wait(30000));
        delete t;
    }
    for (int t = 0; t < 4; ++t)
        QVERIFY(!WorkingDeviceSet::instance()->contains(QStringLiteral("t%1-0").arg(t)));
}

QTEST_GUILESS_MAIN(tst_WorkingDeviceSet)
#include "tst_WorkingDeviceSet.moc"

#pragma once

#include "foundation/Tips.h"
#include "tests/support/ModalWatcher.h"

#include <QStringList>
#include <QTest>

// Answers queued with Tips::setNextAnswer stand in for the user at our own
// message boxes, which then never show. A watcher still alive beside them
// closes any box that shows all the same: one the test queued no answer for.

// Every answer queued was used, by boxes that said texts in that order, and
// the watcher saw no real box.
#define VERIFY_BOXES_ANSWERED(watcher, texts)                                                                          \
    QVERIFY2((watcher).shown(ModalWatcher::Kind::MessageBox).isEmpty(),                                                \
        qPrintable(QStringLiteral("shown: ") + (watcher).messageTexts().join(QLatin1Char('\n'))));                     \
    QCOMPARE(Tips::pendingAnswers(), 0);                                                                               \
    QCOMPARE(Tips::answeredTexts(), texts)

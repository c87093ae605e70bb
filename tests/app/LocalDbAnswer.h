#pragma once

#include "app/LocalDbSelForm.h"
#include "tests/support/ModalWatcher.h"

#include <QComboBox>
#include <QPushButton>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QWidget>

#include <utility>

// Answers the next database dialog (LocalDbSelForm) the way a user does:
// types the name into its box and presses Confirm. inspect sees the dialog as
// it came up.
inline void typeLocalDbAndConfirm(ModalWatcher& watcher, const QString& name, ModalWatcher::Inspect inspect = {})
{
    watcher.answer(
        ModalWatcher::Kind::Dialog, QStringLiteral("LocalDbSelForm"),
        [name](QWidget* w) {
            auto* combo = w->findChild<QComboBox*>(QStringLiteral("cbLocalDbNames"));
            auto* ok = w->findChild<QPushButton*>(QStringLiteral("btnOK"));
            if (!combo || !ok)
                return;
            combo->setEditText(name);
            ok->click();
        },
        QStringLiteral("type ") + name, std::move(inspect));
}

// Every name queued with LocalDbSelForm::setNextAnswer was used, by dialogs
// that proposed these names in that order.
#define VERIFY_DB_NAMES_ANSWERED(proposed)                                                                             \
    QCOMPARE(LocalDbSelForm::pendingAnswers(), 0);                                                                     \
    QCOMPARE(LocalDbSelForm::proposedNames(), proposed)

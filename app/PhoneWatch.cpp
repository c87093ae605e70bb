/*
 * Follows whether one phone is still attached and ends the open progress form or prompt when it
 * goes. The kickDevice signal and the query in left() both set m_left; nothing here clears it, so
 * execPrompt() then refuses without showing anything.
 */
#include "app/PhoneWatch.h"

#include "device/MobiledeviceSubscribe.h"
#include "device/iDevice.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"

#include <QCoreApplication>
#include <QDialog>

PhoneWatch::PhoneWatch(MobiledeviceSubscribe& events, const QString& udid, const QString& name)
    : name(name)
    , m_udid(udid)
{
    connect(&events, &MobiledeviceSubscribe::kickDevice, this, [this](const QString& gone) {
        if (gone != m_udid)
            return;
        // Set before the form and prompt are ended, so code that resumes after them already sees
        // the phone as gone.
        m_left = true;
        if (m_form)
            m_form->endForGoneDevice();
        if (m_prompt)
            m_prompt->done(QDialog::Rejected);
    });
}

int PhoneWatch::execPrompt(const QSharedPointer<QMessageBox>& box)
{
    if (m_left)
        return QDialog::Rejected;
    m_prompt = box.data();
    const int answer = g_execMessageBox(box);
    m_prompt = nullptr;
    return answer;
}

int PhoneWatch::execPrompt(QDialog& dialog)
{
    if (m_left)
        return QDialog::Rejected;
    m_prompt = &dialog;
    const int answer = dialog.exec();
    m_prompt = nullptr;
    return answer;
}

void PhoneWatch::tell() const { Tips::error(phoneGoneText(name.isEmpty() ? m_udid : name)); }

bool PhoneWatch::left()
{
    // The device is queried only while neither flag is set; an ended job also counts as left.
    if (!m_left && !m_jobEnded && !mobiledevice_attached(m_udid))
        m_left = true;
    return m_left || m_jobEnded;
}

bool PhoneWatch::tellIfLeft()
{
    if (!left())
        return false;
    tell();
    return true;
}

QString phoneGoneText(const QString& name)
{
    return QCoreApplication::translate("MainWindow", "IDS_IPHONE_GONE_%1").arg(name.toHtmlEscaped());
}

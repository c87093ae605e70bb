#include "app/PhoneWatch.h"

#include "device/MobiledeviceSubscribe.h"
#include "device/iDevice.h"
#include "foundation/ProgressForm.h"
#include "foundation/Tips.h"

#include <QCoreApplication>

PhoneWatch::PhoneWatch(MobiledeviceSubscribe& events, const QString& udid, const QString& name)
    : name(name)
    , m_udid(udid)
{
    connect(&events, &MobiledeviceSubscribe::kickDevice, this, [this](const QString& gone) {
        if (gone != m_udid)
            return;
        m_left = true;
        if (m_form)
            m_form->endForGoneDevice();
    });
}

void PhoneWatch::tell() const { Tips::error(phoneGoneText(name.isEmpty() ? m_udid : name)); }

bool PhoneWatch::left()
{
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

/*
 * Sets up a fake phone for tests whose AFC area is a real local folder, so a test can place files
 * directly with put() and then reach them through the AFC service. start() must succeed before
 * put() or setTime(), because it sets the folder they build their paths on.
 */
#include "tests/fakedevice/AfcTestPhone.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace fakedevice {

AfcTestPhone::AfcTestPhone(const QString& udid)
    : m_udid(udid)
{
}

bool AfcTestPhone::start()
{
    if (!m_tmp.isValid()) {
        m_error = QStringLiteral("no temporary folder");
        return false;
    }
    phone = m_tmp.filePath(QStringLiteral("phone"));
    QDir().mkpath(phone);
    device = std::make_unique<FakeDevice>(m_tmp.path());
    if (!device->start()) {
        m_error = device->error();
        return false;
    }
    device->exportAddress();
    PhoneSpec spec;
    spec.udid = m_udid;
    device->attach(spec);
    afc = std::make_unique<FakeAfc>(phone);
    afc->install(*device);
    return true;
}

bool AfcTestPhone::put(const QString& rel, const QByteArray& bytes, qint64 secs, long nsecs)
{
    const QString p = phone + QLatin1Char('/') + rel;
    QDir().mkpath(QFileInfo(p).absolutePath());
    {
        // The inner block closes the file before its time is set; a later flush of buffered bytes
        // would change the modification time again.
        QFile f(p);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return false;
    }
    return secs < 0 || setTime(rel, secs, nsecs);
}

bool AfcTestPhone::setTime(const QString& rel, qint64 secs, long nsecs)
{
    const QByteArray p = QFile::encodeName(phone + QLatin1Char('/') + rel);
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = time_t(secs);
    t[0].tv_nsec = t[1].tv_nsec = nsecs;
    // Access and modification time are set alike, and for a symbolic link on the link itself, not
    // on its target.
    return utimensat(AT_FDCWD, p.constData(), t, AT_SYMLINK_NOFOLLOW) == 0;
}

} // namespace fakedevice

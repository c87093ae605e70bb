#pragma once

#include "tests/fakedevice/FakeAfc.h"
#include "tests/fakedevice/FakeDevice.h"

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace fakedevice {

// For tests: a fake iPhone, attached and trusted, whose AFC area is the folder "phone" in a temporary folder of
// its own; libusbmuxd of this process is pointed at it.
class AfcTestPhone
{
public:
    explicit AfcTestPhone(const QString& udid);
    bool start(); // false with error()
    QString error() const { return m_error; }

    // A path in the temporary folder (outside the phone).
    QString tempPath(const QString& name) const { return m_tmp.filePath(name); }
    // A file in the AFC area, its folders made; with secs >= 0 its modification time is set too.
    bool put(const QString& rel, const QByteArray& bytes, qint64 secs = -1, long nsecs = 0);
    bool setTime(const QString& rel, qint64 secs, long nsecs = 0);

    QString phone;
    std::unique_ptr<FakeDevice> device;
    std::unique_ptr<FakeAfc> afc;

private:
    QString m_udid;
    QTemporaryDir m_tmp;
    QString m_error;
};

} // namespace fakedevice

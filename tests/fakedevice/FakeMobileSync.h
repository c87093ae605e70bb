#pragma once

// The fake phone's record sync service "com.apple.mobilesync", as libimobiledevice 1.3's mobilesync client talks
// to it over the device link: the version exchange, the start of one data class (accepted or refused with a
// description), all records in the batches the test gives, ready-to-receive, the computer's changes answered with
// the test's identifier remapping, and the finish.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

typedef void* plist_t;

namespace fakedevice {

class FakeDevice;

class FakeMobileSync
{
public:
    FakeMobileSync();
    ~FakeMobileSync();
    FakeMobileSync(const FakeMobileSync&) = delete;
    FakeMobileSync& operator=(const FakeMobileSync&) = delete;

    void install(FakeDevice& device);

    // One batch the phone sends when asked for all records: entities and actions as XML property lists (an empty
    // actions text sends the empty-parameter string).
    void addBatch(const QByteArray& entitiesXml, const QByteArray& actionsXml = QByteArray());
    // The answer to each batch of the computer's changes: the remapping dictionary as XML.
    void setRemapping(const QByteArray& mappingXml);
    // The start is refused with this description ("SDMessageRefuseToSyncDataClassWithComputer"); empty: accepted.
    void setRefusal(const QString& description);

    // What the computer sent, one entry per message: its name and its plain arguments, such as
    // "SDMessageSyncDataClassWithDevice com.apple.Contacts --- anchor-2 106".
    QStringList received() const;
    // The entities of each batch the computer sent, as XML.
    QList<QByteArray> sentChanges() const;

    struct State;

private:
    std::shared_ptr<State> d;
};

} // namespace fakedevice

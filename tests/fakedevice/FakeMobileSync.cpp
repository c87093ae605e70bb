/*
 * Plays the phone's side of a record sync: serve() runs the version exchange, then reads one
 * message at a time, notes it and answers by its name until the computer disconnects, the link
 * ends or a message does not fit. The setters leave batches, remapping and refusal in a State that
 * serve() reads when the matching message comes, and what the computer sent collects there for
 * received() and sentChanges(). One mutex guards that State; it is not held while waiting on the
 * link.
 */
#include "tests/fakedevice/FakeMobileSync.h"

#include "tests/fakedevice/DeviceLink.h"
#include "tests/fakedevice/FakeDevice.h"

#include <plist/plist.h>

#include <mutex>

namespace fakedevice {

namespace {

constexpr const char* kEmptyParameter = "___EmptyParameterString___";

// Gives a null handle for empty text and for text that does not parse; serve() then puts its
// default into the message instead.
PlistHandle fromXml(const QByteArray& xml)
{
    plist_t p = nullptr;
    if (!xml.isEmpty())
        plist_from_xml(xml.constData(), uint32_t(xml.size()), &p);
    return PlistHandle(p);
}

// A missing item gives an empty string, so callers can compare names without checking the length
// first. Integers come out in decimal, types without a plain text form as their type number in
// angle brackets.
QString textAt(plist_t array, uint32_t i)
{
    plist_t n = plist_array_get_item(array, i);
    if (!n)
        return QString();
    switch (plist_get_node_type(n)) {
    case PLIST_STRING: {
        char* s = nullptr;
        plist_get_string_val(n, &s);
        const QString r = QString::fromUtf8(s);
        // libplist allocated this copy for the caller, and QString has its own by now.
        free(s);
        return r;
    }
    case PLIST_UINT: {
        uint64_t u = 0;
        plist_get_uint_val(n, &u);
        return QString::number(u);
    }
    case PLIST_BOOLEAN: {
        uint8_t b = 0;
        plist_get_bool_val(n, &b);
        return b ? QStringLiteral("true") : QStringLiteral("false");
    }
    default:
        return QStringLiteral("<%1>").arg(int(plist_get_node_type(n)));
    }
}

// The array takes over every item, so callers pass new nodes or a plist_copy; a node still owned
// by a handle would be freed twice.
PlistHandle message(std::initializer_list<plist_t> items)
{
    PlistHandle m(plist_new_array());
    for (plist_t i : items)
        plist_array_append_item(m.get(), i);
    return m;
}

plist_t str(const QString& s) { return plist_new_string(s.toUtf8().constData()); }

} // namespace

struct FakeMobileSync::State
{
    mutable std::mutex mutex;
    QList<QPair<QByteArray, QByteArray>> batches;
    QByteArray mapping;
    QString refusal;
    QStringList received;
    QList<QByteArray> sentChanges;

    // Strings, integers and booleans are joined with spaces; dictionaries and other items are left
    // out, so a word's place in the entry can differ from its index in the message. A message that
    // is not an array leaves an empty entry.
    void note(plist_t msg)
    {
        QStringList parts;
        const uint32_t n = plist_get_node_type(msg) == PLIST_ARRAY ? plist_array_get_size(msg) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            const plist_type t = plist_get_node_type(plist_array_get_item(msg, i));
            if (t == PLIST_STRING || t == PLIST_UINT || t == PLIST_BOOLEAN)
                parts << textAt(msg, i);
        }
        std::lock_guard<std::mutex> lock(mutex);
        received << parts.join(QLatin1Char(' '));
    }
};

namespace {

// Serves one connection; returns when the computer disconnects or the connection ends.
void serve(FakeMobileSync::State& st, ServiceConnection& conn, FakeDevice& device)
{
    DeviceLink link(conn);
    auto send = [&](const PlistHandle& m) { return link.send(m.get()); };
    // libimobiledevice 1.3's mobilesync refuses a version newer than 100.100.
    if (!link.versionExchange(100, 100)) {
        device.reportUnknown(QStringLiteral("mobilesync: ") + link.error());
        return;
    }

    // Set by the start message and echoed in the later replies; stays empty if the computer skips
    // the start.
    QString dataClass;
    for (;;) {
        PlistHandle msg = link.receive();
        if (!msg)
            return;
        // Noted before the name is looked at, so refused and unknown messages show up in
        // received() too.
        st.note(msg.get());
        const QString name = textAt(msg.get(), 0);
        if (name == QLatin1String("SDMessageSyncDataClassWithDevice")) {
            dataClass = textAt(msg.get(), 1);
            QString refusal;
            {
                // Copied out so that the mutex is free again before the reply goes over the link.
                std::lock_guard<std::mutex> lock(st.mutex);
                refusal = st.refusal;
            }
            if (!refusal.isEmpty()) {
                send(message(
                    { plist_new_string("SDMessageRefuseToSyncDataClassWithComputer"), str(dataClass), str(refusal) }));
            } else {
                // The phone's own anchor comes first, then the one the computer sent as item 3 of
                // its start, such as "anchor-2".
                send(message({ plist_new_string("SDMessageSyncDataClassWithComputer"), str(dataClass),
                    str(QStringLiteral("device-anchor-2")), str(textAt(msg.get(), 3)),
                    plist_new_string("SDSyncTypeSlow"), plist_new_uint(106) }));
            }
        } else if (name == QLatin1String("SDMessageGetAllRecordsFromDevice")) {
            QList<QPair<QByteArray, QByteArray>> batches;
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                batches = st.batches;
            }
            // Each batch carries a flag telling whether more follow: three batches send true,
            // true, false. With no batches the loop is skipped and the computer gets only the
            // ready message.
            for (int i = 0; i < batches.size(); ++i) {
                PlistHandle entities = fromXml(batches.at(i).first);
                PlistHandle actions = fromXml(batches.at(i).second);
                if (!send(message({ plist_new_string("SDMessageProcessChanges"), str(dataClass),
                        entities ? plist_copy(entities.get()) : plist_new_dict(),
                        plist_new_bool(i + 1 < batches.size()),
                        actions ? plist_copy(actions.get()) : plist_new_string(kEmptyParameter) })))
                    return;
                // The computer must acknowledge a batch before the next one goes out; any other
                // message here ends the connection.
                PlistHandle ack = link.receive();
                if (!ack)
                    return;
                st.note(ack.get());
                if (textAt(ack.get(), 0) != QLatin1String("SDMessageAcknowledgeChangesFromDevice")) {
                    device.reportUnknown(
                        QStringLiteral("mobilesync: expected an acknowledgement, got ") + textAt(ack.get(), 0));
                    return;
                }
            }
            send(message({ plist_new_string("SDMessageDeviceReadyToReceiveChanges"), str(dataClass) }));
        } else if (name == QLatin1String("DLMessagePing")) {
            // The computer is about to send its changes; nothing to answer.
        } else if (name == QLatin1String("SDMessageProcessChanges")) {
            QByteArray mapping;
            {
                std::lock_guard<std::mutex> lock(st.mutex);
                // Borrowed from msg, so it is turned into text while msg is alive and never freed
                // here.
                plist_t e = plist_array_get_item(msg.get(), 2);
                st.sentChanges << plistXml(e).toUtf8();
                mapping = st.mapping;
            }
            PlistHandle map = fromXml(mapping);
            send(message({ plist_new_string("SDMessageRemapRecordIdentifiers"), str(dataClass),
                map ? plist_copy(map.get()) : plist_new_string(kEmptyParameter) }));
        } else if (name == QLatin1String("SDMessageFinishSessionOnDevice")) {
            // The connection stays open after the finish: the computer may start another data
            // class or disconnect.
            send(message({ plist_new_string("SDMessageDeviceFinishedSession"), str(dataClass) }));
        } else if (name == QLatin1String("DLMessageDisconnect")) {
            return;
        } else {
            device.reportUnknown(QStringLiteral("mobilesync ") + name);
            return;
        }
    }
}

} // namespace

FakeMobileSync::FakeMobileSync()
    : d(std::make_shared<State>())
{
}

FakeMobileSync::~FakeMobileSync() = default;

void FakeMobileSync::install(FakeDevice& device)
{
    // The handler shares the State, so it keeps working after this object is gone. The device is
    // held by plain pointer only.
    std::shared_ptr<State> state = d;
    FakeDevice* dev = &device;
    device.setServiceHandler(
        QStringLiteral("com.apple.mobilesync"), [state, dev](ServiceConnection& conn) { serve(*state, conn, *dev); });
}

void FakeMobileSync::addBatch(const QByteArray& entitiesXml, const QByteArray& actionsXml)
{
    // Batches add up over calls and are not used up by sending: each request for all records gets
    // the whole list again.
    std::lock_guard<std::mutex> lock(d->mutex);
    d->batches << qMakePair(entitiesXml, actionsXml);
}

void FakeMobileSync::setRemapping(const QByteArray& mappingXml)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->mapping = mappingXml;
}

void FakeMobileSync::setRefusal(const QString& description)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    d->refusal = description;
}

QStringList FakeMobileSync::received() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->received;
}

QList<QByteArray> FakeMobileSync::sentChanges() const
{
    std::lock_guard<std::mutex> lock(d->mutex);
    return d->sentChanges;
}

} // namespace fakedevice

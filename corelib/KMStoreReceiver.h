// Receives the images an archive sends for the program's C-MOVE requests, in a thread of its own.
#pragma once

#include "KMCondition.h"

#include <QString>

#include <functional>
#include <memory>

class DcmDataset;

// The program's C-STORE receiver for retrievals: it listens on the receive
// port under the program's AE title while a run needs it. The archive sends
// each retrieved image on an association it opens to this port, while the
// program waits for the C-MOVE answer on its own association; so the
// receiver runs in a thread. Only the archive may send: an association
// under another calling AE title or from another address is refused. Only
// the image the program asked for is taken: another one ends its
// association as soon as its command names it, before its data set is read.
// The image is handed over before the archive learns that it arrived, so it
// is there when the C-MOVE answer comes.
class KMStoreReceiver
{
public:
    KMStoreReceiver();
    ~KMStoreReceiver();
    KMStoreReceiver(const KMStoreReceiver &) = delete;
    KMStoreReceiver &operator=(const KMStoreReceiver &) = delete;

    // Opens the port and starts accepting associations of the archive that
    // calls as archiveAeTitle from an address of archiveHost (any loopback
    // address when the archive is on this machine). Bad, with a text that
    // names the port and the reason, when the port cannot be opened; it
    // never waits for a peer.
    KMCondition start(const QString &aeTitle, int port, const QString &archiveAeTitle, const QString &archiveHost);
    // Stops accepting and closes the port; an association in progress ends first.
    void stop();
    bool isRunning() const;
    int port() const;
    QString aeTitle() const;
    QString archiveAeTitle() const;
    QString archiveHost() const;

    // The image with this SOP Instance UID is the one to take next; an
    // image received before and not taken is dropped.
    void expect(const QString &sopInstanceUid);
    // The expected image, waited for up to timeoutMs; null when it did not
    // come. While it waits, cancelWanted is asked every few tens of
    // milliseconds; true ends the wait (and sets *cancelled). The caller
    // owns the data set.
    DcmDataset *take(int timeoutMs, const std::function<bool()> &cancelWanted = {}, bool *cancelled = nullptr);
    // Associations accepted since the start, images refused as not asked
    // for, and associations refused as not the archive's.
    int associationCount() const;
    int refusedCount() const;
    int refusedAssociationCount() const;
    // Why the last association was refused ("" when none was).
    QString lastRefusal() const;

    class Private;

private:
    std::unique_ptr<Private> d;
};

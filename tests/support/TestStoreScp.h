#pragma once

#include "KMAssociation.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>
#include <memory>
#include <thread>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

// A small C-STORE receiver in a thread of the test, for what an archive
// cannot be made to do: answer with a chosen status or about another image,
// drop the association after each image, count associations. It answers
// image-level C-FIND queries from what it received, as an archive would, or
// with a chosen patient ID.
class TestStoreScp
{
public:
    struct Settings {
        QString aeTitle = QStringLiteral("TESTSCP");
        Uint16 status = 0;            // C-STORE response status
        bool dropAfterStore = false;  // abort the association after each answer
        QStringList refusedClasses;   // SOP classes not accepted
        // The C-STORE answer names these instead of the request's UIDs (empty: the request's).
        QString answerSopInstanceUid;
        QString answerSopClassUid;
        bool answerFind = true;       // accept C-FIND (study and patient root)
        QString findPatientId;        // non-empty: every C-FIND answer names this patient
        bool findNamesPatient = true; // false: answers name the patient only when it was a key
        bool findMatchesLists = true; // false: a list of UIDs as a key matches nothing
        // Accept C-MOVE and keep it pending without sending anything, as a
        // slow archive does, until a C-CANCEL comes (answered with the status
        // Cancel unless ignoreCancel) or holdSeconds pass (then answered
        // with a failure).
        bool holdMove = false;
        bool ignoreCancel = false;
        int holdSeconds = 10;
        // Accept C-MOVE and answer it at once with success, naming another
        // request's message ID (as a stale answer would).
        bool answerMoveForAnother = false;
        // Non-zero: an association idle this long is dropped (the receiver
        // serves one association at a time, and the program keeps its query
        // association open while it retrieves on a second one).
        int idleSeconds = 0;
        // transfer syntaxes accepted, preferred first
        QStringList transferSyntaxes = {QStringLiteral("1.2.840.10008.1.2.1"), QStringLiteral("1.2.840.10008.1.2"),
                                        QStringLiteral("1.2.840.10008.1.2.4.70")};
    };
    struct Received {
        QString sopInstanceUid;
        QString patientId;
        QString studyUid;
        QString seriesUid;
        QString transferSyntax; // accepted transfer syntax UID of the context
        // The C-STORE request's Affected SOP Instance UID and Class UID, as the command named them.
        QString commandSopInstanceUid;
        QString commandSopClassUid;
    };

    TestStoreScp();
    explicit TestStoreScp(const Settings &settings);
    ~TestStoreScp();
    bool start();
    void stop();
    int port() const { return m_port; }
    QString aeTitle() const { return m_settings.aeTitle; }
    // This receiver as a peer to open an association to, called by QUORIN.
    KMAssociation::Peer peer() const;
    int associationCount() const { return m_associations.load(); }
    int findCount() const { return m_finds.load(); }
    int moveCount() const { return m_moves.load(); }
    int cancelCount() const { return m_cancels.load(); }
    QList<Received> received() const;

    // for the SCP thread
    void noteAssociation() { ++m_associations; }
    void noteFind() { ++m_finds; }
    void noteMove() { ++m_moves; }
    void noteCancel() { ++m_cancels; }
    void noteReceived(const Received &r);
    const Settings &settings() const { return m_settings; }
    bool stopRequested() const { return m_stop.load(); }

private:
    Settings m_settings;
    int m_port = 0;
    std::atomic<int> m_associations{0};
    std::atomic<int> m_finds{0};
    std::atomic<int> m_moves{0};
    std::atomic<int> m_cancels{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_listenEnded{false};
    bool startOnce();
    mutable QMutex m_mutex;
    QList<Received> m_received;
    std::unique_ptr<std::thread> m_thread;
};

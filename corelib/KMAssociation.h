#pragma once

#include "KMCondition.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <functional>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmnet/assoc.h>
#include <dcmtk/dcmnet/dimse.h>

class DcmDataset;

// One DICOM association as requestor, on DCMTK's ACSE/DIMSE layer so that a
// refusal can be reported with its reason. Nagle's algorithm is switched off
// for every association the program opens.
class KMAssociation
{
public:
    struct Peer {
        QString callingAETitle;
        QString calledAETitle;
        QString host;
        int port = 104;
        int connectTimeout = 10; // seconds until the TCP connection must stand
        int acseTimeout = 30;    // seconds for association negotiation
        int dimseTimeout = 60;   // seconds for one DIMSE exchange
    };

    KMAssociation();
    ~KMAssociation();
    KMAssociation(const KMAssociation &) = delete;
    KMAssociation &operator=(const KMAssociation &) = delete;

    // Proposes an abstract syntax with its transfer syntaxes (preferred first).
    void addContext(const QByteArray &abstractSyntax, const QList<QByteArray> &transferSyntaxes);
    void clearContexts() { m_contexts.clear(); }
    int contextCount() const { return m_contexts.size(); }
    // A context for the abstract syntax offers the transfer syntax (as proposed;
    // whether the peer accepted it is findContext's matter).
    bool proposes(const QByteArray &abstractSyntax, const QByteArray &transferSyntax) const;

    KMCondition open(const Peer &peer);
    // Associations opened by the program so far (a run keeps to a few).
    static int openedCount();
    bool isOpen() const { return m_assoc != nullptr; }
    const Peer &peer() const { return m_peer; }
    void release();
    void abort();

    // The accepted context for the SOP class, preferring one with the given
    // transfer syntax; 0 when none was accepted.
    T_ASC_PresentationContextID findContext(const QByteArray &abstractSyntax,
                                            const QByteArray &transferSyntax = QByteArray()) const;
    QByteArray acceptedTransferSyntax(T_ASC_PresentationContextID id) const;
    // The transfer syntaxes the peer accepted for an abstract syntax.
    QList<QByteArray> acceptedTransferSyntaxes(const QByteArray &abstractSyntax) const;

    KMCondition echo();
    // Sends the data set; it is converted into the context's transfer syntax
    // where DCMTK's codecs can. status receives the C-STORE response status.
    // An answer that names another SOP instance or class is a failure.
    KMCondition store(DcmDataset *dataset, T_ASC_PresentationContextID id, Uint16 *status = nullptr);
    // Called once per store, when the data set is sent and the peer's answer
    // is awaited: the caller may do work of its own while the peer stores.
    void setWhileStoring(std::function<void()> work) { m_whileStoring = std::move(work); }
    // How long after a data set has left its answer is looked for without
    // sleeping, while the peer's answers keep coming that quickly.
    static constexpr qint64 answerPollNs = 500000;
    // C-FIND; every pending answer is handed to the callback (copy it to keep it).
    KMCondition find(DcmDataset *query, const QByteArray &abstractSyntax,
                     void (*callback)(void *data, DcmDataset *answer), void *data);
    // C-MOVE of what the query names to the AE title moveDestination; the
    // images arrive on an association the peer opens to that AE. Good when
    // the peer reports success; the counts are those of its last answer.
    // While the answer is awaited, cancelWanted is asked every few tens of
    // milliseconds (the caller may process events in it); true sends a
    // C-CANCEL, and the move ends within a second either way.
    struct MoveResult {
        Uint16 status = 0; // of the last answer
        int completed = 0;
        int failed = 0;
        int warnings = 0;
        bool cancelled = false;
    };
    KMCondition move(DcmDataset *query, const QByteArray &abstractSyntax, const QString &moveDestination,
                     MoveResult *result = nullptr, const std::function<bool()> &cancelWanted = {});

    // Texts of a DIMSE status, e.g. "0xA700 (Refused: Out of Resources)".
    static QString storeStatusText(Uint16 status);

private:
    KMCondition failure(const QString &what, const OFCondition &cond);
    void dropNetwork();

    struct Context {
        QByteArray abstractSyntax;
        QList<QByteArray> transferSyntaxes;
    };
    QList<Context> m_contexts;
    Peer m_peer;
    T_ASC_Network *m_net = nullptr;
    T_ASC_Parameters *m_params = nullptr;
    T_ASC_Association *m_assoc = nullptr;
    mutable QHash<QByteArray, T_ASC_PresentationContextID> m_foundContexts; // of this association
    DIC_US m_nextMessageId = 1;
    // Blocking reads: the socket's receive timeout (set from the peer's DIMSE
    // timeout when opening) bounds every wait, without a poll before each read.
    T_DIMSE_BlockingMode m_blockMode = DIMSE_BLOCKING;
    std::function<void()> m_whileStoring;
    bool m_pollForAnswer = true; // the last answer came within answerPollNs
};

// Process-wide: DCMTK reads this before each connection.
void kmDisableNagle();

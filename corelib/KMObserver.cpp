/*
 * Keeps a two-way link between subjects and observers. Attaching records the pair on both sides,
 * and detaching or destroying either side removes it from the other, so neither keeps a pointer to
 * a gone peer. Notifying hands a message to each attached observer whose filter accepts its
 * number.
 */
#include "KMObserver.h"

KMObserver::KMObserver(bool allMessages, const QList<int> &messages)
    : m_allMessages(allMessages), m_messages(messages)
{
}

KMObserver::~KMObserver()
{
    // Copied because detachObserver removes this subject from m_subjects while the loop runs.
    const auto subjects = m_subjects;
    for (KMObserverSubject *s : subjects)
        s->detachObserver(this);
}

bool KMObserver::wantsMessage(int message) const
{
    return m_allMessages || m_messages.contains(message);
}

KMObserverSubject::~KMObserverSubject()
{
    for (KMObserver *o : qAsConst(m_observers))
        o->m_subjects.removeAll(this);
}

void KMObserverSubject::attachObserver(KMObserver *observer)
{
    // Attaching twice is ignored, so an observer is told each message once.
    if (!observer || m_observers.contains(observer))
        return;
    m_observers.append(observer);
    observer->m_subjects.append(this);
}

void KMObserverSubject::detachObserver(KMObserver *observer)
{
    if (!observer)
        return;
    m_observers.removeAll(observer);
    observer->m_subjects.removeAll(this);
}

void KMObserverSubject::notifyObservers(const KMObserverParms &parms)
{
    // Iterate over a snapshot and re-check membership: an observer may detach
    // (and be deleted) while an earlier one is being told.
    const auto snapshot = m_observers;
    for (KMObserver *o : snapshot) {
        if (m_observers.contains(o) && o->wantsMessage(parms.message()))
            o->observerMessage(this, parms);
    }
}

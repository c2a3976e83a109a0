#pragma once

#include <QList>
#include <QVariant>

class KMObserverSubject;

class KMObserverParms
{
public:
    KMObserverParms(int message, const QVariant &value = QVariant()) : m_message(message), m_value(value) {}
    int message() const { return m_message; }
    QVariant value() const { return m_value; }

private:
    int m_message;
    QVariant m_value;
};

// Gets the messages of the subjects it is attached to. With allMessages false
// only the listed message numbers arrive.
class KMObserver
{
public:
    explicit KMObserver(bool allMessages = true, const QList<int> &messages = QList<int>());
    virtual ~KMObserver();

    bool wantsMessage(int message) const;
    virtual void observerMessage(KMObserverSubject *subject, const KMObserverParms &parms) = 0;

private:
    friend class KMObserverSubject;
    bool m_allMessages;
    QList<int> m_messages;
    QList<KMObserverSubject *> m_subjects;
};

class KMObserverSubject
{
public:
    KMObserverSubject() = default;
    virtual ~KMObserverSubject();
    KMObserverSubject(const KMObserverSubject &) = delete;
    KMObserverSubject &operator=(const KMObserverSubject &) = delete;

    void attachObserver(KMObserver *observer);
    void detachObserver(KMObserver *observer);
    bool isAttached(const KMObserver *observer) const { return m_observers.contains(const_cast<KMObserver *>(observer)); }

    // Observers may attach or detach others (or themselves) while being told.
    void notifyObservers(const KMObserverParms &parms);

private:
    QList<KMObserver *> m_observers;
};

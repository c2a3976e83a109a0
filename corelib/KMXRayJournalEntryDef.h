#pragma once

#include <QIcon>
#include <QObject>
#include <QPointer>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

// One selectable column of a list the user can switch on and off.
class KMSelectableElement
{
public:
    KMSelectableElement(const QString &key = QString(), const QString &text = QString(), bool switchable = true,
                        bool used = true);
    KMSelectableElement(const KMSelectableElement &other);
    KMSelectableElement &operator=(const KMSelectableElement &other);
    virtual ~KMSelectableElement();

    QString key;
    QString text;
    QIcon icon;
    bool switchable;
    bool used;
    QPointer<QObject> guard;
};

// A column of the X-ray journal: where its value comes from. (FFFF,FFFF) is "no tag".
class KMXRayJournalEntryDef : public KMSelectableElement
{
public:
    KMXRayJournalEntryDef(const QString &key = QString(), const QString &text = QString(), bool switchable = true,
                          bool used = true, bool entryFlag = false, const DcmTagKey &tag = noTag(),
                          const DcmTagKey &fallbackTag = noTag());

    static DcmTagKey noTag() { return DcmTagKey(0xffff, 0xffff); }
    static bool isNoTag(const DcmTagKey &t) { return t.getGroup() == 0xffff && t.getElement() == 0xffff; }

    bool entryFlag;
    DcmTagKey tag;
    DcmTagKey fallbackTag;
};

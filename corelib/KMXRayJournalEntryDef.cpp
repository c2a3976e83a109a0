/*
 * Builds selectable list columns and the X-ray journal column, which adds an entry flag and a
 * primary and fallback DICOM tag that default to the FFFF,FFFF no-tag value.
 */
#include "KMXRayJournalEntryDef.h"

KMSelectableElement::KMSelectableElement(const QString &k, const QString &t, bool sw, bool u)
    : key(k), text(t), switchable(sw), used(u)
{
}

KMSelectableElement::KMSelectableElement(const KMSelectableElement &o)
    : key(o.key), text(o.text), icon(o.icon), switchable(o.switchable), used(o.used), guard(o.guard.data())
{
}

KMSelectableElement &KMSelectableElement::operator=(const KMSelectableElement &o)
{
    key = o.key;
    text = o.text;
    icon = o.icon;
    switchable = o.switchable;
    used = o.used;
    // The copy gets its own QPointer to the same object; both turn null when that object is
    // destroyed.
    guard = o.guard.data();
    return *this;
}

KMSelectableElement::~KMSelectableElement() = default;

KMXRayJournalEntryDef::KMXRayJournalEntryDef(const QString &k, const QString &t, bool sw, bool u, bool flag,
                                             const DcmTagKey &tg, const DcmTagKey &fb)
    : KMSelectableElement(k, t, sw, u), entryFlag(flag), tag(tg), fallbackTag(fb)
{
}

#pragma once

#include <QList>
#include <QStringList>
#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

class DcmElement;
class DcmItem;
class QTextCodec;

// What a data set written from the records needs to be valid for the IOD
// of its SOP Class: its Type 1 and Type 2 attributes, and no value longer
// than its VR allows.

// One value that did not fit its VR.
struct KMValueTooLong {
    DcmTagKey tag;
    QString name;    // "PatientAddress (0010,1040)"
    int length = 0;  // bytes of the longest value, as encoded
    int maximum = 0; // bytes the VR allows
};

struct KMIodReport {
    // Descriptive texts cut at their VR's maximum.
    QList<KMValueTooLong> cut;
    // Identifiers (IDs, UIDs), codes and numbers that do not fit: they are
    // never cut, the data set must not be written.
    QList<KMValueTooLong> refused;

    bool ok() const { return refused.isEmpty(); }
    // The refusal for the error row, German; empty when nothing was refused.
    QString refusalText() const;
    // One English log line per refused or cut attribute.
    QStringList logLines() const;
};

// Adds what the IOD of the data set's SOP Class (Secondary Capture, CR, DX
// for presentation or processing) requires and the data set lacks: Type 1
// attributes with the values that describe the image, Type 2 attributes
// empty. Values the data set holds stay as they are. Other SOP Classes are
// left alone.
void completeForIod(DcmItem *dataset);

// Bounds every text value (nested ones too) to its VR's maximum length in
// bytes as encoded with the codec (the data set's own when null); a cut text
// loses whole characters.
KMIodReport boundValuesToVr(DcmItem *dataset, QTextCodec *codec = nullptr);

// Bytes of the element's longest value (a person name's longest group) as
// the codec encodes it: what its VR's maximum length bounds.
int longestValueBytes(DcmElement *element, QTextCodec *codec);

// Both, in that order: what goes into a new file.
KMIodReport prepareForIod(DcmItem *dataset, QTextCodec *codec = nullptr);

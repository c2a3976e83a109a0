// Body Part Examined (0018,0015): its defined terms and German names.
#pragma once

#include "KMRecords.h"

// The ids are the entries' places; 0 (no DICOM name) for a name the table
// does not hold. fromDicomName takes a term in upper or lower case.
const TEnumNames<int> &getBodyPartNames();

// The defined term for a body part name; empty when it is none.
QString bodyPartExamined(const QString &name);

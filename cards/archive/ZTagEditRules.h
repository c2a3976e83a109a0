#pragma once

#include "KMCondition.h"
#include "ZRuleLog.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

class DcmItem;

// The tag editor's rules on a data set: up to three conditions decide
// whether a file is edited, up to ten change rows say what is written. A row
// whose tag is (FFFF,FFFF) is off and passed over. The card reads the rows
// off its form and calls conditionsHold, then applyChanges; their log lines
// go to the given ZRuleLog.
namespace ZTagEditRules {

// The operators of a condition row, by index of its combo box.
enum Operator {
    Exists = 0,    // present, also inside sequences
    NotExists,     // not present, also not inside sequences
    Equal,
    NotEqual,
    Greater,       // compares texts, not numbers: '10' is less than '9'
    Less,
    EndsWith,
    NotEndsWith,
    BeginsWith,
    NotBeginsWith,
};
// Their texts in index order, as the combo boxes offer them.
QStringList operatorTexts();

DcmTagKey offTag();
bool isOffTag(const DcmTagKey &tag);
// Whether a change row may write the tag: not of the command group (0000),
// the file meta header (0002) or the item delimiters (FFFE), which belong to
// no data set's attributes.
bool isWritableTag(const DcmTagKey &tag);

struct Condition {
    DcmTagKey tag = offTag();
    int op = Exists;
    QString value; // as typed, not trimmed
};

// The value a condition compares: all values joined by backslashes, one
// byte per character (the character set is not applied). The attribute at
// the top level counts; only without one there, the first inside a
// sequence. A null text when missing or not readable as text.
QString conditionValue(DcmItem *dataset, const DcmTagKey &tag);
// One row on the data set. The comparing operators are all false, the
// negated ones included, for an attribute that is missing or not text.
bool conditionHolds(DcmItem *dataset, const Condition &condition);
// The rows in order; the first that fails ends the test with "conditions not
// fulfilled", all evaluated rows holding give "conditions fulfilled". All
// rows off: true, and nothing logged.
bool conditionsHold(DcmItem *dataset, const QList<Condition> &conditions, ZRuleLog &log);

struct Change {
    DcmTagKey tag = offTag();
    QString searchText;         // as typed, not trimmed
    bool fromOtherTag = false;  // the new text is the value of sourceTag
    QString newText;
    DcmTagKey sourceTag = offTag();
    bool append = false;        // "Text anfügen"
};

// Whether a row with this search text applies to the current value.
// "!a;b": none of the parts (split at every ';', empty parts kept) occurs in
// the value, so an empty part makes the row never apply. Otherwise the text
// occurs in the value; an empty text always does. Case-sensitive.
bool changeApplies(const QString &searchText, const QString &value);
// The value written: current + text when appending; current with every
// occurrence of a plain search text replaced by text; otherwise text.
QString newValue(const QString &current, const QString &searchText, const QString &text, bool append);

struct ChangeResult {
    bool changed = false; // some row applied (also when it wrote the same value)
    KMCondition error;    // bad: the data set is half changed and must not be saved
};
// The rows in order on the data set, each logged as "%1 -> %2" (old and new
// value). Texts are decoded and encoded with the data set's character set,
// which is widened where a new text needs it (see codecForWriting). Rows
// read (also their source tags) and write the top level only: a tag that is
// only inside a sequence counts as missing. The first row DCMTK refuses, or
// whose value does not fit the VR (length, characters), ends the changes
// with a failure line and a bad error.
ChangeResult applyChanges(DcmItem *dataset, const QList<Change> &changes, ZRuleLog &log);

} // namespace ZTagEditRules

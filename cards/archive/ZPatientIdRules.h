#pragma once

#include "KMCondition.h"
#include "KMRecords.h"
#include "ZRuleLog.h"

#include <QHash>
#include <QString>

class DcmItem;
class QTextCodec;

// The patient-ID steps of the import, as rules on a patient record. Each step
// changes the record it is given and returns true when the card has to write
// the record back; its log lines go to the given ZRuleLog. The card applies
// them in this order: fixHipaxBug, replaceIdWithPatientInfo, mapPatientId,
// removeLeadingText, removeTrailingText, trimPatientId, addTextToPatientId.
namespace ZPatientIdRules {

// Ids of the buttons of the replacement mode group.
enum ReplaceMode { ReplaceAll = 0, ReplaceIfEmpty = 1, ReplaceOnlyThis = 2 };

// Patient's Name (0010,0010) as the repair reads it: all values joined by
// backslashes, sequences searched too, decoded with codec (Latin-1 when null).
// A null text when the attribute is missing.
QString patientNameFromDataset(DcmItem *dataset, QTextCodec *codec);

// Repairs a record whose Patient's Name holds "family, given, id, dd.MM.yyyy".
// patientName is the text patientNameFromDataset gave; a null text does nothing.
bool fixHipaxBug(KMPatientInfo &info, const QString &patientName, ZRuleLog &log);

// Whether the replacement by name and birth date applies to currentId in this
// mode; onlyThisId is the text of the "nur diese:" field (exact match).
bool replaceIdApplies(int mode, const QString &currentId, const QString &onlyThisId);
// False, with a failure line and the record unchanged, when name and birth
// date hold nothing to build an ID from.
bool replaceIdWithPatientInfo(KMPatientInfo &info, ZRuleLog &log);

bool mapPatientId(KMPatientInfo &info, const QHash<QString, QString> &map, ZRuleLog &log);

// pattern: wildcard ('*', '?', '[...]'), case-insensitive. The shortest
// matching prefix (suffix) is cut; the whole ID never is.
bool removeLeadingText(KMPatientInfo &info, const QString &pattern, ZRuleLog &log);
bool removeTrailingText(KMPatientInfo &info, const QString &pattern, ZRuleLog &log);

bool trimPatientId(KMPatientInfo &info);

// Appends text to the ID with a "-" in front unless text begins with one.
bool addTextToPatientId(KMPatientInfo &info, const QString &text, ZRuleLog &log);

// Empties map and fills it from the file: one "old;new" per line, in UTF-8
// or UTF-16 with a byte-order mark, in UTF-8 without one, else in Latin-1
// (decodeTextFile). Each ID is read as IDs are read from images, without
// its padding (trailing blanks and NULs). Bad lines (not two IDs, or a
// control character in one) are logged as failures and passed over. Bad
// when the file cannot be opened, and when a line of it does not decode
// (undecodable then set, the text naming the file and the line; the map
// stays empty).
KMCondition readMappingFile(const QString &path, QHash<QString, QString> &map, ZRuleLog &log,
                            bool *undecodable = nullptr);
// The start's early look at the file: bad, with readMappingFile's text,
// when a line of it does not decode. A file that cannot be opened passes
// here; readMappingFile reports it.
KMCondition checkMappingFileDecodes(const QString &path);

} // namespace ZPatientIdRules

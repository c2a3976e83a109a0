/*
 * Reads and writes the program's settings in an INI file through QSettings, one section per
 * configuration group named by the group's id. KMConfig creates one instance of each group in its
 * constructor, owns them and deletes them in its destructor. load and saveAll walk the groups,
 * entering each one's section before calling its own load or save, so every group's keys are
 * relative to its id. Lists such as the journal columns and the DICOM targets are QSettings
 * arrays, removed and rewritten whole on save and capped in size on read. getConfig hands out the
 * single process-wide instance.
 */
#include "KMConfig.h"
#include "KMArchiveDatas.h"
#include "KMDicomConnection.h"
#include "KMDicomUtils.h"
#include "KMLog.h"

#include <QFileInfo>
#include <QSet>
#include <QSettings>

// Each id is both the key in KMConfig's group map and the INI section the group's values live
// under.
const QString KMCfgGroupXRayJournal::st_strID = QStringLiteral("XRayJournal");
const QString KMCfgGroupDicom::st_strID = QStringLiteral("Dicom");
const QString KMCfgGroupCacheIPS::st_strID = QStringLiteral("CacheIPS");
const QString KMCfgGroupGUI::st_strID = QStringLiteral("GUI");
const QString KMCfgGroupLog::st_strID = QStringLiteral("Log");
const QString KMCfgGroupPhysicianInfo::st_strID = QStringLiteral("PhysicianInfo");

namespace {
// A list in "Quorin.ini" is read entry by entry up to the size the file
// states; a size edited by hand to billions would hold the start for hours.
// No site has more than a few archives, and the journal has fifteen columns:
// a thousand is far beyond real use and reads in no time.
const int maxArrayEntries = 1000;

// Enters the array even when its stated size is too large, so the caller must still call endArray;
// a stated size of 5000 logs a failure naming the top-level section (the current group up to its
// first slash) and returns 1000, so entries 1000 to 4999 are never read.
int beginBoundedArray(QSettings &s, const QString &array)
{
    const int n = s.beginReadArray(array);
    if (n <= maxArrayEntries)
        return n;
    log(0,
        QStringLiteral("configuration file: [%1] %2\\size=%3 is more than can be used - only the first %4 entries "
                       "read")
            .arg(s.group().section(QLatin1Char('/'), 0, 0), array)
            .arg(n)
            .arg(maxArrayEntries),
        LogColorFailure);
    return maxArrayEntries;
}
} // namespace

// --- X-ray journal ----------------------------------------------------------

KMXRayJournalEntryDef KMCfgGroupXRayJournal::entryDefinition(const QString &key) const
{
    // Returns the first column with the key, so among repeated keys the earlier one wins, as
    // entryDefinitionsChanged keeps it; an unknown key gives a default-constructed definition.
    for (const auto &e : m_entries) {
        if (e.key == key)
            return e;
    }
    return KMXRayJournalEntryDef();
}

// Drops every later column that repeats an earlier key and keeps the order: keys A, B, A, C become
// A, B, C.
void KMCfgGroupXRayJournal::entryDefinitionsChanged()
{
    QSet<QString> seen;
    QList<KMXRayJournalEntryDef> unique;
    for (const auto &e : qAsConst(m_entries)) {
        if (seen.contains(e.key))
            continue;
        seen.insert(e.key);
        unique.append(e);
    }
    m_entries = unique;
}

void KMCfgGroupXRayJournal::load(QSettings &s)
{
    const int n = beginBoundedArray(s, QStringLiteral("Columns"));
    QList<KMXRayJournalEntryDef> list;
    for (int i = 0; i < n; ++i) {
        s.setArrayIndex(i);
        // Missing keys default to switchable and used, without the entry flag; Tag and FallbackTag
        // go through tagFromString from their stored text.
        KMXRayJournalEntryDef d(s.value("Key").toString(), s.value("Text").toString(),
                                s.value("Switchable", true).toBool(), s.value("Used", true).toBool(),
                                s.value("EntryFlag", false).toBool());
        d.tag = tagFromString(s.value("Tag").toString());
        d.fallbackTag = tagFromString(s.value("FallbackTag").toString());
        list.append(d);
    }
    s.endArray();
    // Columns read from the file replace the current ones only when the file lists at least one;
    // an absent or empty array keeps the columns already held.
    if (n > 0)
        m_entries = list;
    journalFile = s.value(QStringLiteral("JournalFile"), journalFile).toString();
}

void KMCfgGroupXRayJournal::save(QSettings &s) const
{
    // Removing the old array first keeps entries past the new size from lingering in the file when
    // fewer columns are written than were stored before.
    s.remove(QStringLiteral("Columns"));
    s.beginWriteArray(QStringLiteral("Columns"), m_entries.size());
    for (int i = 0; i < m_entries.size(); ++i) {
        const auto &d = m_entries.at(i);
        s.setArrayIndex(i);
        s.setValue("Key", d.key);
        s.setValue("Text", d.text);
        s.setValue("Switchable", d.switchable);
        s.setValue("Used", d.used);
        s.setValue("EntryFlag", d.entryFlag);
        s.setValue("Tag", tagToString(d.tag));
        s.setValue("FallbackTag", tagToString(d.fallbackTag));
    }
    s.endArray();
    s.setValue(QStringLiteral("JournalFile"), journalFile);
}

// --- DICOM targets ----------------------------------------------------------

void KMDicomConnectionList::clear()
{
    // The list owns its connections: clear deletes them, and the DICOM group's load relies on that
    // before filling the list anew.
    qDeleteAll(m_list);
    m_list.clear();
}

void KMCfgGroupDicom::load(QSettings &s)
{
    // The program's own DICOM identity and services live beside the targets.
    if (s.contains(QStringLiteral("LocalAETitle")))
        KMDicomConnection::setLocaleAET(s.value(QStringLiteral("LocalAETitle")).toString());
    // These settings are process-wide statics of KMDicomConnection and KMArchiveDatas rather than
    // members of the group; a missing key keeps the current value.
    KMDicomConnection::st_strReceivePortCMove =
        s.value(QStringLiteral("ReceivePortCMove"), KMDicomConnection::st_strReceivePortCMove).toString();
    KMDicomConnection::st_bActivateCStoreSCP =
        s.value(QStringLiteral("ActivateCStoreSCP"), KMDicomConnection::st_bActivateCStoreSCP).toBool();
    KMArchiveDatas::st_bUpdateAfterImageSending =
        s.value(QStringLiteral("UpdateArchiveAfterSending"), KMArchiveDatas::st_bUpdateAfterImageSending).toBool();
    // Old targets are deleted first, so loading replaces the list instead of appending to it.
    connections.clear();
    const int n = beginBoundedArray(s, QStringLiteral("Targets"));
    for (int i = 0; i < n; ++i) {
        s.setArrayIndex(i);
        // A target without a Type key gets type 0; the port is kept as text, as stored.
        auto *c = new KMDicomConnection(s.value("Type", 0).toInt());
        c->aeTitle = s.value("AETitle").toString();
        c->description = s.value("Description").toString();
        c->host = s.value("Host").toString();
        c->port = s.value("Port").toString();
        connections.append(c);
    }
    s.endArray();
}

void KMCfgGroupDicom::save(QSettings &s) const
{
    s.setValue(QStringLiteral("LocalAETitle"), KMDicomConnection::localeAET());
    s.setValue(QStringLiteral("ReceivePortCMove"), KMDicomConnection::st_strReceivePortCMove);
    s.setValue(QStringLiteral("ActivateCStoreSCP"), KMDicomConnection::st_bActivateCStoreSCP);
    s.setValue(QStringLiteral("UpdateArchiveAfterSending"), KMArchiveDatas::st_bUpdateAfterImageSending);
    // As with the journal columns, the old array is removed so that a shorter list leaves no stale
    // targets behind.
    s.remove(QStringLiteral("Targets"));
    s.beginWriteArray(QStringLiteral("Targets"), connections.size());
    for (int i = 0; i < connections.size(); ++i) {
        const KMDicomConnection *c = connections.at(i);
        s.setArrayIndex(i);
        s.setValue("Type", c->connectionType);
        s.setValue("AETitle", c->aeTitle);
        s.setValue("Description", c->description);
        s.setValue("Host", c->host);
        s.setValue("Port", c->port);
    }
    s.endArray();
}

// --- caches -----------------------------------------------------------------

static void loadRecord(QSettings &s, const QString &name, KMCacheRecord &r)
{
    // Each cache record sits in a subgroup of the group's section, e.g. Images/Path under
    // CacheIPS; a missing key keeps the record's current value.
    s.beginGroup(name);
    r.path = s.value("Path", r.path).toString();
    r.keepInMemory = s.value("KeepInMemory", r.keepInMemory).toBool();
    r.limit = s.value("Limit", r.limit).toInt();
    r.createOnDemand = s.value("CreateOnDemand", r.createOnDemand).toBool();
    s.endGroup();
}

static void saveRecord(QSettings &s, const QString &name, const KMCacheRecord &r)
{
    s.beginGroup(name);
    s.setValue("Path", r.path);
    s.setValue("KeepInMemory", r.keepInMemory);
    s.setValue("Limit", r.limit);
    s.setValue("CreateOnDemand", r.createOnDemand);
    s.endGroup();
}

void KMCfgGroupCacheIPS::load(QSettings &s)
{
    loadRecord(s, "Images", images);
    loadRecord(s, "Thumbs", thumbnails);
    loadRecord(s, "PS", presentationStates);
}

void KMCfgGroupCacheIPS::save(QSettings &s) const
{
    saveRecord(s, "Images", images);
    saveRecord(s, "Thumbs", thumbnails);
    saveRecord(s, "PS", presentationStates);
}

// --- GUI, log, physician ----------------------------------------------------

void KMCfgGroupGUI::load(QSettings &s)
{
    style = s.value("Style", style).toInt();
    showToolTips = s.value("ShowToolTips", showToolTips).toBool();
    startPage = s.value("StartPage", startPage).toInt();
}

void KMCfgGroupGUI::save(QSettings &s) const
{
    s.setValue("Style", style);
    s.setValue("ShowToolTips", showToolTips);
    s.setValue("StartPage", startPage);
}

void KMCfgGroupLog::load(QSettings &s)
{
    logToFile = s.value("LogToFile", logToFile).toBool();
}

void KMCfgGroupLog::save(QSettings &s) const
{
    s.setValue("LogToFile", logToFile);
}

void KMCfgGroupPhysicianInfo::load(QSettings &s)
{
    physicianName = s.value("PhysicianName", physicianName).toString();
    institutionName = s.value("InstitutionName", institutionName).toString();
    institutionAddress = s.value("InstitutionAddress", institutionAddress).toString();
}

void KMCfgGroupPhysicianInfo::save(QSettings &s) const
{
    s.setValue("PhysicianName", physicianName);
    s.setValue("InstitutionName", institutionName);
    s.setValue("InstitutionAddress", institutionAddress);
}

// --- the configuration ------------------------------------------------------

KMConfig::KMConfig()
{
    // Each group is stored in the map under its own id, which is also the section it reads and
    // writes, and the map owns it until the destructor.
    const QList<KMCfgGroup *> groups = {new KMCfgGroupXRayJournal, new KMCfgGroupDicom, new KMCfgGroupCacheIPS,
                                        new KMCfgGroupGUI, new KMCfgGroupLog, new KMCfgGroupPhysicianInfo};
    for (KMCfgGroup *g : groups)
        m_groups.insert(g->id(), g);
}

KMConfig::~KMConfig()
{
    qDeleteAll(m_groups);
}

KMCondition KMConfig::load()
{
    // Having no file name or no file yet is not an error: the groups keep their current values.
    if (m_file.isEmpty() || !QFileInfo::exists(m_file))
        return KMCondition();
    // Read as a file, a folder gives an empty configuration that cannot be saved.
    if (QFileInfo(m_file).isDir())
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Die Konfigurationsdatei %1 ist ein Verzeichnis und keine Datei. Das Programm "
                                          "kann seine Konfiguration dort weder lesen noch speichern.\n\nBitte "
                                          "entfernen Sie das Verzeichnis oder benennen Sie es um.")
                               .arg(m_file));
    QSettings s(m_file, QSettings::IniFormat);
    // A file that cannot be read or parsed as INI is reported before any group reads from it, so
    // no group takes in partial values.
    if (s.status() != QSettings::NoError)
        return KMCondition(KMCondition::StatusError, QStringLiteral("Die Konfigurationsdatei %1 ist fehlerhaft.").arg(m_file));
    for (KMCfgGroup *g : qAsConst(m_groups)) {
        s.beginGroup(g->id());
        g->load(s);
        s.endGroup();
    }
    return KMCondition();
}

// Both flags are ignored; every group is written on every call.
KMCondition KMConfig::saveAll(bool, bool)
{
    if (m_file.isEmpty())
        return KMCondition(KMCondition::StatusError, QStringLiteral("Keine Konfigurationsdatei angegeben."));
    QSettings s(m_file, QSettings::IniFormat);
    for (KMCfgGroup *g : qAsConst(m_groups)) {
        s.beginGroup(g->id());
        g->save(s);
        s.endGroup();
    }
    // sync writes the file at once, so that a write failure shows in status here; the file name is
    // passed back as details.
    s.sync();
    if (s.status() != QSettings::NoError)
        return KMCondition(KMCondition::StatusError,
                           QStringLiteral("Die Konfiguration konnte nicht gespeichert werden."), m_file);
    return KMCondition();
}

KMConfig *getConfig()
{
    // Built on the first call and destroyed at program exit; every caller shares this one
    // instance.
    static KMConfig config;
    return &config;
}

KMCfgGroup *getConfigGroup(const QString &id)
{
    // Looks the group up by its id, e.g. KMCfgGroupDicom::st_strID for the DICOM settings.
    return getConfig()->group(id);
}

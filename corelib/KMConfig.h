#pragma once

#include "KMCondition.h"
#include "KMXRayJournalEntryDef.h"

#include <QList>
#include <QMap>
#include <QString>

class QSettings;
class KMDicomConnection;

// One group of the product configuration; groups store themselves in
// "Quorin.ini" under their id.
class KMCfgGroup
{
public:
    explicit KMCfgGroup(const QString &id) : m_id(id) {}
    virtual ~KMCfgGroup() = default;
    QString id() const { return m_id; }
    virtual void load(QSettings &s) = 0;
    virtual void save(QSettings &s) const = 0;

private:
    QString m_id;
};

class KMCfgGroupXRayJournal : public KMCfgGroup
{
public:
    static const QString st_strID;
    KMCfgGroupXRayJournal() : KMCfgGroup(st_strID) {}

    void setEntryDefinitionList(const QList<KMXRayJournalEntryDef> &list) { m_entries = list; }
    const QList<KMXRayJournalEntryDef> &entryDefinitionList() const { return m_entries; }
    int entryCount() const { return m_entries.size(); }
    KMXRayJournalEntryDef entryDefinition(int index) const { return m_entries.value(index); }
    KMXRayJournalEntryDef entryDefinition(const QString &key) const;
    // Follow-up after the list was replaced: drops duplicate keys (the first
    // definition of a key wins) so that lookups by key stay unambiguous.
    virtual void entryDefinitionsChanged();

    // The journal file the journal store saves to (relative paths count
    // from the working folder).
    QString journalFile = QStringLiteral("./Caches/xray.journal");

    void load(QSettings &s) override;
    void save(QSettings &s) const override;

private:
    QList<KMXRayJournalEntryDef> m_entries;
};

// Owns its connections: clear() and the destructor delete them.
class KMDicomConnectionList
{
public:
    KMDicomConnectionList() = default;
    ~KMDicomConnectionList() { clear(); }
    KMDicomConnectionList(const KMDicomConnectionList &) = delete;
    KMDicomConnectionList &operator=(const KMDicomConnectionList &) = delete;

    void clear();
    void append(KMDicomConnection *c) { m_list.append(c); }
    int size() const { return m_list.size(); }
    int count() const { return m_list.size(); }
    bool isEmpty() const { return m_list.isEmpty(); }
    KMDicomConnection *at(int i) const { return m_list.at(i); }
    KMDicomConnection *first() const { return m_list.isEmpty() ? nullptr : m_list.first(); }
    QList<KMDicomConnection *>::const_iterator begin() const { return m_list.begin(); }
    QList<KMDicomConnection *>::const_iterator end() const { return m_list.end(); }

private:
    QList<KMDicomConnection *> m_list;
};

class KMCfgGroupDicom : public KMCfgGroup
{
public:
    static const QString st_strID;
    KMCfgGroupDicom() : KMCfgGroup(st_strID) {}
    KMDicomConnectionList connections;

    void load(QSettings &s) override;
    void save(QSettings &s) const override;
};

struct KMCacheRecord {
    QString path;
    bool keepInMemory = false;
    int limit = 100;
    bool createOnDemand = true;
};

class KMCfgGroupCacheIPS : public KMCfgGroup
{
public:
    static const QString st_strID;
    KMCfgGroupCacheIPS() : KMCfgGroup(st_strID) {}
    KMCacheRecord images;
    KMCacheRecord thumbnails;
    KMCacheRecord presentationStates;

    void load(QSettings &s) override;
    void save(QSettings &s) const override;
};

class KMCfgGroupGUI : public KMCfgGroup
{
public:
    static const QString st_strID;
    KMCfgGroupGUI() : KMCfgGroup(st_strID) {}
    int style = 0;
    bool showToolTips = false;
    int startPage = 0;

    void load(QSettings &s) override;
    void save(QSettings &s) const override;
};

class KMCfgGroupLog : public KMCfgGroup
{
public:
    static const QString st_strID;
    KMCfgGroupLog() : KMCfgGroup(st_strID) {}
    bool logToFile = false;

    void load(QSettings &s) override;
    void save(QSettings &s) const override;
};

class KMCfgGroupPhysicianInfo : public KMCfgGroup
{
public:
    static const QString st_strID;
    KMCfgGroupPhysicianInfo() : KMCfgGroup(st_strID) {}
    QString physicianName;
    QString institutionName;
    QString institutionAddress;

    void load(QSettings &s) override;
    void save(QSettings &s) const override;
};

// The product configuration, kept in one ini file.
class KMConfig
{
public:
    KMConfig();
    ~KMConfig();

    void setFileName(const QString &file) { m_file = file; }
    QString fileName() const { return m_file; }
    KMCondition load();
    // Writes every group (the flags are kept for callers; all groups are
    // always written) and reports a file that could not be written.
    KMCondition saveAll(bool groups = true, bool sync = true);

    KMCfgGroup *group(const QString &id) const { return m_groups.value(id); }

private:
    QString m_file;
    QMap<QString, KMCfgGroup *> m_groups;
};

KMConfig *getConfig();
KMCfgGroup *getConfigGroup(const QString &id);

template <class T> T *getConfigGroup()
{
    return static_cast<T *>(getConfigGroup(T::st_strID));
}

/*
 * Keeps an SQLite table of which target file a card wrote for each image of a source in one
 * folder, through one named Qt SQL connection per object. open makes the table and its index,
 * drops rows of this card and folder whose source or target is gone, then prepares four queries
 * that are reused with positional bind values; target, record and forget do nothing, or fail,
 * until that succeeded. Sources are keyed by canonical path through sourceKey, which caches its
 * last answer. record removes any row naming the same target in the folder and inserts the new one
 * in one transaction.
 */
#include "ZConversionRecords.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

KMCondition storeError(const QString &file, const QString &why)
{
    return KMCondition(KMCondition::StatusOwnError,
                       QStringLiteral("Die Datei %1 kann nicht geschrieben werden.").arg(QDir::toNativeSeparators(file)),
                       why);
}

// A link whose target is gone still counts as present: QFileInfo::exists follows links and is
// false for it, so isSymLink keeps such a name occupied.
bool present(const QString &path)
{
    const QFileInfo fi(path);
    return fi.exists() || fi.isSymLink();
}

// A null QString binds as NULL, which the columns refuse.
QString nonNull(const QString &s)
{
    // A plain source's image is often a null QString; it is stored and looked up as "" so both
    // sides match.
    return s.isNull() ? QStringLiteral("") : s;
}

} // namespace

// Prepared once in open; each call binds its values in the order of the "?" placeholders.
struct ZConversionRecords::Queries {
    QSqlQuery find, drop, insert, forget;
};

ZConversionRecords::ZConversionRecords(const QString &card, const QString &folder)
    : m_card(card), m_connection(QStringLiteral("conversion-records-%1").arg(quintptr(this)))
{
    const QFileInfo fi(folder);
    // canonicalFilePath is empty for a folder that does not exist yet; the cleaned absolute path
    // stands in then, so "out/../out/" becomes "<cwd>/out".
    m_folder = fi.canonicalFilePath().isEmpty() ? QDir::cleanPath(fi.absoluteFilePath()) : fi.canonicalFilePath();
}

ZConversionRecords::~ZConversionRecords()
{
    // The queries go before their connection.
    m_queries.reset();
    // open may never have run or may have failed before addDatabase.
    if (QSqlDatabase::contains(m_connection)) {
        QSqlDatabase::database(m_connection, false).close();
        QSqlDatabase::removeDatabase(m_connection);
    }
}

QString ZConversionRecords::storeFile()
{
    // Relative to the current working folder, not to the program's folder.
    return QDir::current().absoluteFilePath(QStringLiteral("Caches/conversions.sqlite"));
}

KMCondition ZConversionRecords::open(const QString &file)
{
    // SQLite creates the file but not the folders above it.
    QDir().mkpath(QFileInfo(file).absolutePath());
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connection);
    db.setDatabaseName(file);
    // Another connection's lock is waited for up to 10000 ms before a statement fails.
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open())
        return storeError(file, db.lastError().text());
    QSqlQuery q(db);
    // In WAL mode a commit is in the OS's hands when it returns: a killed
    // process loses none. The target's own sync makes both durable in
    // practice; only a power cut between them can lose a record, and then
    // the rerun writes the image once more instead of losing it.
    for (const char *statement :
         {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
          "CREATE TABLE IF NOT EXISTS written (card TEXT NOT NULL, folder TEXT NOT NULL, source TEXT NOT NULL, "
          "image TEXT NOT NULL, target TEXT NOT NULL, PRIMARY KEY (card, folder, source, image)) WITHOUT ROWID",
          "CREATE INDEX IF NOT EXISTS written_target ON written (folder, target)"}) {
        // The first failing statement ends open with m_queries still null, so the store counts as
        // not open.
        if (!q.exec(QString::fromLatin1(statement)))
            return storeError(file, q.lastError().text());
    }

    // Records only matter while a written target and its source both exist;
    // the rest would let the store grow beyond what the folder holds.
    q.prepare(QStringLiteral("SELECT source, target FROM written WHERE card = ? AND folder = ?"));
    q.addBindValue(m_card);
    q.addBindValue(m_folder);
    if (!q.exec())
        return storeError(file, q.lastError().text());
    // Stale rows are gathered first, as the same query object is prepared anew for the deletes.
    QList<QPair<QString, QString>> stale;
    const QDir folder(m_folder);
    while (q.next()) {
        const QString source = q.value(0).toString(), target = q.value(1).toString();
        // Targets are stored as names inside the folder, sources as their keys.
        if (!present(folder.filePath(target)) || !present(source))
            stale.append({source, target});
    }
    q.finish();
    if (!stale.isEmpty()) {
        // All deletes go in one transaction; a single failed delete is not checked, only the
        // commit.
        db.transaction();
        q.prepare(QStringLiteral("DELETE FROM written WHERE card = ? AND folder = ? AND source = ? AND target = ?"));
        for (const auto &s : qAsConst(stale)) {
            q.addBindValue(m_card);
            q.addBindValue(m_folder);
            q.addBindValue(s.first);
            q.addBindValue(s.second);
            q.exec();
        }
        if (!db.commit())
            return storeError(file, db.lastError().text());
    }

    m_queries = std::make_unique<Queries>(Queries{QSqlQuery(db), QSqlQuery(db), QSqlQuery(db), QSqlQuery(db)});
    const bool prepared =
        m_queries->find.prepare(QStringLiteral("SELECT target FROM written WHERE card = ? AND folder = ? AND source = ? "
                                               "AND image = ?"))
        && m_queries->drop.prepare(QStringLiteral("DELETE FROM written WHERE folder = ? AND target = ?"))
        && m_queries->insert.prepare(QStringLiteral("INSERT OR REPLACE INTO written (card, folder, source, image, "
                                                    "target) VALUES (?, ?, ?, ?, ?)"))
        && m_queries->forget.prepare(QStringLiteral("DELETE FROM written WHERE card = ? AND folder = ? AND source = ?"));
    // Any failed prepare drops all four queries, so later calls see the store as not open.
    if (!prepared) {
        const QString why = db.lastError().text();
        m_queries.reset();
        return storeError(file, why);
    }
    return KMCondition();
}

// The same source reached by another path (a link, "..") is the same source.
QString ZConversionRecords::sourceKey(const QString &source) const
{
    // A run asks target and then record for one source: its path is resolved on disk only once.
    if (source != m_lastSource) {
        const QFileInfo fi(source);
        m_lastSource = source;
        m_lastKey = fi.canonicalFilePath().isEmpty() ? QDir::cleanPath(fi.absoluteFilePath()) : fi.canonicalFilePath();
    }
    return m_lastKey;
}

QString ZConversionRecords::target(const QString &source, const QString &image) const
{
    if (!m_queries)
        return QString();
    QSqlQuery &q = m_queries->find;
    q.addBindValue(m_card);
    q.addBindValue(m_folder);
    q.addBindValue(sourceKey(source));
    q.addBindValue(nonNull(image));
    QString found;
    // The primary key allows at most one row.
    if (q.exec() && q.next())
        found = q.value(0).toString();
    // Releases the result so the prepared query can run again.
    q.finish();
    return found;
}

KMCondition ZConversionRecords::record(const QString &source, const QString &image, const QString &target)
{
    if (!m_queries)
        return storeError(storeFile(), QStringLiteral("not open"));
    // false: the named connection is fetched without being opened again.
    QSqlDatabase db = QSqlDatabase::database(m_connection, false);
    QSqlQuery &drop = m_queries->drop;
    QSqlQuery &insert = m_queries->insert;
    bool ok = db.transaction();
    // Any row naming this target in the folder goes, of any card and image; INSERT OR REPLACE then
    // overwrites an older row with the same key.
    drop.addBindValue(m_folder);
    drop.addBindValue(target);
    ok = ok && drop.exec();
    insert.addBindValue(m_card);
    insert.addBindValue(m_folder);
    insert.addBindValue(sourceKey(source));
    insert.addBindValue(nonNull(image));
    insert.addBindValue(target);
    ok = ok && insert.exec();
    // The drop's error when it reported one, otherwise the insert's.
    QString why = !drop.lastError().isValid() || drop.lastError().type() == QSqlError::NoError
        ? insert.lastError().text()
        : drop.lastError().text();
    if (ok && db.commit())
        return KMCondition();
    // Both queries were clean, so the transaction or the commit failed.
    if (why.trimmed().isEmpty())
        why = db.lastError().text();
    // Ends the open transaction so the next record can begin one.
    db.rollback();
    return storeError(db.databaseName(), why);
}

void ZConversionRecords::forget(const QString &source)
{
    if (!m_queries)
        return;
    QSqlQuery &q = m_queries->forget;
    q.addBindValue(m_card);
    q.addBindValue(m_folder);
    q.addBindValue(sourceKey(source));
    // A failure here is not reported.
    q.exec();
}

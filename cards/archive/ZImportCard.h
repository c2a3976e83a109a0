#pragma once

#include "ZCard.h"
#include "ZStudyUidRules.h"

#include "KMFileIdentity.h"
#include "KMReadAhead.h"

#include <QDate>
#include <QHash>
#include <QImage>
#include <QMap>
#include <QString>

class KMAccessProtector;
class KMCondition;
class KMDicomConnection;
class KMEditAndSelectDir;
class KMEditAndSelectFile;
class KMEditAndSelectTag;
class KMImage;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QDateEdit;
class QGroupBox;
class QLabel;
class QLineEdit;
class ZDicomConnectionWidget;

// "Datenübernahme": takes the DICOM files of a folder over into the image
// archive. Each file is loaded, its patient ID may be rewritten, and it is
// sent to the archive, archived into a folder when older than a chosen day,
// or skipped.
class ZImportCard : public ZCard
{
    Q_OBJECT
public:
    explicit ZImportCard(QWidget *parent = nullptr);
    ~ZImportCard() override;

    QSize minimumSizeHint() const override { return QSize(900, 750); }

    // Archives one file below the archive folder; good when it lies there now.
    KMCondition archiveFile(const QString &sourceFile, const QString &loadedFile, KMImage *image);
    // One protocol row, the error counted, the failed file exported when asked.
    void addErrorRow(KMImage *image, const QString &sourceFile, const KMCondition &cond, int *errors);
    // undecodable: set when a line of the file does not decode.
    KMCondition readMappingFile(bool *undecodable = nullptr);

    // The patient-ID steps, in the order the run applies them.
    void fixHipaxBug(KMImage *image);
    // False when name and birth date give nothing to build an ID from.
    bool replaceIdWithPatientInfo(KMImage *image);
    void mapPatientId(KMImage *image);
    void removeLeadingText(KMImage *image);
    void removeTrailingText(KMImage *image);
    void trimPatientId(KMImage *image);
    void addTextToPatientId(KMImage *image);
    // Study rebuilding and new UIDs, right before sending.
    void rebuildStudy(KMImage *image);
    void newStudyUid(KMImage *image);
    void newSeriesUid(KMImage *image);
    void newSopInstanceUid(KMImage *image);

    // Removes every empty folder below the import folder (never the folder itself).
    void removeEmptyImportDirs();
    static void removeEmptyDirs(const QString &path);

    // --- the form ---
    using ZCard::errorTable;
    using ZCard::importDef;
    using ZCard::progress;
    QGroupBox *importBox = nullptr;
    QGroupBox *targetBox = nullptr;
    ZDicomConnectionWidget *connectionWidget = nullptr;
    QGroupBox *archiveBox = nullptr;
    QDateEdit *archiveDateEdit = nullptr;
    KMEditAndSelectDir *archiveDirEdit = nullptr;
    QCheckBox *keepFoldersCheck = nullptr;
    QComboBox *archiveFormatCombo = nullptr;
    QGroupBox *otherBox = nullptr;
    QCheckBox *hipaxCheck = nullptr;
    QCheckBox *replaceIdCheck = nullptr;
    QButtonGroup *replaceIdModeGroup = nullptr;
    QLineEdit *replaceIdEdit = nullptr;
    QCheckBox *mappingCheck = nullptr;
    KMEditAndSelectFile *mappingFileEdit = nullptr;
    QCheckBox *cutLeadingCheck = nullptr;
    QLineEdit *cutLeadingEdit = nullptr;
    QCheckBox *cutTrailingCheck = nullptr;
    QLineEdit *cutTrailingEdit = nullptr;
    QCheckBox *trimIdCheck = nullptr;
    QCheckBox *appendIdCheck = nullptr;
    QLineEdit *appendIdEdit = nullptr;
    QCheckBox *rebuildStudiesCheck = nullptr;
    QCheckBox *newStudyUidCheck = nullptr;
    QCheckBox *newSeriesUidCheck = nullptr;
    QCheckBox *newSopUidCheck = nullptr;
    QCheckBox *deleteSourcesCheck = nullptr;
    QCheckBox *deleteEmptyDirsCheck = nullptr;
    QCheckBox *skipExistingCheck = nullptr;
    QCheckBox *skipOldCheck = nullptr;
    QDateEdit *skipOldDateEdit = nullptr;
    KMEditAndSelectTag *skipOldTagEdit = nullptr;
    QCheckBox *exportFailuresCheck = nullptr;
    KMEditAndSelectDir *failureDirEdit = nullptr;
    QCheckBox *thumbnailsCheck = nullptr;
    QCheckBox *thumbnailsAlsoNotSentCheck = nullptr;
    KMEditAndSelectDir *thumbnailDirEdit = nullptr;
    QGroupBox *statusBox = nullptr;
    QGroupBox *errorBox = nullptr;

    // Old patient ID -> new patient ID, refilled at each start with the mapping on.
    QHash<QString, QString> patientIdMap;
    // Rebuilt studies and new UIDs: they last as long as the card.
    ZStudyUidRules uidRules;

protected:
    void runJob() override;
    void saveSettings() override;

private:
    // The start checks in their order; false ends the start.
    bool startChecks();
    void setUpRun();
    // One file's way through the run; each step below is one of its named stages.
    struct ImportItem {
        QString source;            // the file of the list
        QString loaded;            // the source, or the file unpacked from it
        KMImage *image = nullptr;  // none for a presentation state
        bool errorFlag = false;    // an error row was written
        bool sendFlag = false;     // meant for sending; cleared by the skip rules
        bool confirmed = false;    // sent, archived or found in the archive: the source may go
        bool archived = false;     // counted as archived (else, when confirmed, as found in the archive)
        QString keptReason;        // why a stored file's source stays
        KMFileIdentity sourceIdentity; // the source as it was before it was read
        QByteArray content;        // fingerprint of the loaded file, once needed
        bool awaitsArchive = false; // sent; its source goes once the archive confirms it
    };
    // What an image of this run was sent from, by its SOP Instance UID.
    struct SentImage {
        QString source;
        QString loaded;                // the file that was loaded, while it lasts
        KMFileIdentity loadedIdentity; // taken before it was read
        QByteArray content;            // its fingerprint, once taken; empty: unknown
    };
    void importFile(int index, const QString &path);
    bool unpackFile(ImportItem &item);
    bool loadFile(ImportItem &item, KMReadAhead::Read *read);
    void prepareImage(ImportItem &item, KMAccessProtector &protector);
    // False when a step failed the file (its error row is written).
    bool applyPatientIdSteps(ImportItem &item);
    bool isDueForArchive(const ImportItem &item) const;
    void archiveImage(ImportItem &item);
    // True when the file is not to be sent: skipped, or failed with an error row.
    bool applySkipRules(ImportItem &item);
    void sendFile(ImportItem &item);
    bool sentEarlierWithOtherContent(ImportItem &item, const QString &sopInstanceUid);
    void awaitConfirmation(ImportItem &item);
    void confirmPendingSources();
    void saveThumbnail(ImportItem &item);
    void clearTempDir();
    void deleteSource(ImportItem &item);
    // Deletes a source that is still the file that was read; false (with
    // its error row) when the source was replaced or changed and is kept.
    bool removeSource(const QString &source, const KMFileIdentity &identity, KMImage *image);
    void unloadFile(ImportItem &item);
    bool tempDirIsApart();
    QStringList settingsProtocol() const;
    static QLabel *hintLabel(const QString &text, QWidget *parent);
    void showCounters();

    // State of one run.
    KMDicomConnection *m_target = nullptr; // held by the configuration
    QString m_tempDir;
    QImage *errorThumbnail = nullptr;
    int m_sent = 0;
    int m_archived = 0;
    int m_skipped = 0;
    int m_errors = 0;
    QHash<QString, SentImage> m_sentImages;
    KMReadAhead m_readAhead;
    // Sent images of one series whose sources go once the archive confirms
    // them, all in one query.
    struct PendingSource {
        QString source;
        KMFileIdentity identity;
        QString sopInstanceUid;
    };
    struct PendingSeries {
        QString patientId;
        QString studyUid;
        QString seriesUid;
        QList<PendingSource> files;
    };
    PendingSeries m_pending;
};

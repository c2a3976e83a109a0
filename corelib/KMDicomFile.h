#pragma once
// Writing DICOM files so that a path holds its old file or the complete new one, never half of one.

#include "KMCondition.h"
#include "KMFileIdentity.h"

#include <QString>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctypes.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DcmFileFormat;

// A DICOM file written beside its target (a hidden temporary file in the
// same folder) and put in place only by commit(). Until then the target is
// untouched; a file never committed is removed with the writer.
class KMDicomFileWriter
{
public:
    enum Existing {
        KeepExisting,    // a file at the path is never replaced: that is a bad condition
        ReplaceExisting, // what is at the path is replaced in one step (a link itself, not the file it
                         // names); a file keeps its permissions
        ReplaceRead      // for a file being edited (behind a link: the file it names): make the writer
                         // before the file is read; the file is replaced only while it is still the one it
                         // was then and has a write bit, and keeps its owner, group and mode (see
                         // replaceReadFile)
    };
    KMDicomFileWriter(const QString &path, Existing existing);
    ~KMDicomFileWriter();
    KMDicomFileWriter(const KMDicomFileWriter &) = delete;
    KMDicomFileWriter &operator=(const KMDicomFileWriter &) = delete;

    // Saves ff into the temporary file with DCMTK's saveFile and these options.
    KMCondition write(DcmFileFormat &ff, E_TransferSyntax xfer, E_EncodingType encoding = EET_ExplicitLength,
                      E_GrpLenEncoding groupLength = EGL_recalcGL, E_PaddingEncoding padding = EPD_noChange,
                      E_FileWriteMode mode = EWM_createNewMeta);
    // Size of the written file, -1 before a good write.
    qint64 writtenSize() const { return m_size; }

    // Puts the written file at the path. sync: the data reach the disk
    // first, so that a crash cannot leave an empty file in place of the old one.
    KMCondition commit(bool sync);

    QString path() const { return m_path; }
    // The file that is replaced (the path, or the file a link names) as it
    // was when the writer was made; ReplaceRead only.
    const KMFileIdentity &readIdentity() const { return m_read; }
    // The written file (it keeps its inode when put in place); after a good write.
    const KMFileIdentity &writtenIdentity() const { return m_written; }

private:
    QString m_path;
    QString m_target; // the file that is written: the path, or the file a link names
    Existing m_existing;
    QString m_tmp; // the temporary file, while it is there
    int m_fd = -1; // open on m_tmp until commit
    qint64 m_size = -1;
    bool m_committed = false;
    KMFileIdentity m_read;
    KMFileIdentity m_written;
};

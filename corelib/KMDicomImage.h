#pragma once

#include <QImage>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcxfer.h>

class DcmDataset;
class DicomImage;

// The pixel side of an image: DCMTK's DicomImage over a data set.
class KMDicomImage
{
public:
    // ownsDataset: the data set is deleted with this object. deferCreation:
    // the DicomImage is built on the first dcmtkImage(true) instead of now.
    // presentationState is not applied by this library (callers pass none).
    // flags, firstFrame and frameCount go to DicomImage (frameCount 0: all).
    KMDicomImage(DcmDataset *dataset, bool ownsDataset = false, bool deferCreation = false,
                 DcmDataset *presentationState = nullptr, E_TransferSyntax xfer = EXS_Unknown,
                 unsigned long flags = 0, unsigned long firstFrame = 0, unsigned long frameCount = 0);
    ~KMDicomImage();
    KMDicomImage(const KMDicomImage &) = delete;
    KMDicomImage &operator=(const KMDicomImage &) = delete;

    // The DCMTK image; with create, built when it does not exist yet. Null
    // only without a data set; check its getStatus() for EIS_Normal.
    DicomImage *dcmtkImage(bool create = true);
    DcmDataset *dataset() const { return m_dataset; }
    bool ownsDataset() const { return m_ownsDataset; }
    void setOwnsDataset(bool owns) { m_ownsDataset = owns; }
    // The DCMTK image exists and could read the pixel data.
    bool isValid();

    bool isMonochrome();
    // Monochrome with one bit stored, or with pixel values of 0 and 1 only.
    bool isBinary();

    void allowPresentationState(bool allow) { m_psAllowed = allow; }
    bool presentationStateAllowed() const { return m_psAllowed; }

    // The first frame scaled to maxSide on its long side (aspect kept),
    // windowed with the file's first window, else by its minimum and maximum.
    // Grey images give Format_Grayscale8, colour images Format_RGB888; a null
    // image when the pixel data cannot be rendered.
    QImage render(int maxSide);

private:
    DcmDataset *m_dataset;
    bool m_ownsDataset;
    DcmDataset *m_presentationState;
    E_TransferSyntax m_xfer;
    unsigned long m_flags, m_firstFrame, m_frameCount;
    DicomImage *m_image = nullptr;
    bool m_psAllowed = true;
};

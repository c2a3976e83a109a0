#pragma once

#include "ZCard.h"

#include <QImage>

class KMEditAndSelectDir;
class KMImage;
class QGroupBox;

// Fills the product's thumbnail cache: for every DICOM file of a folder the
// library's thumbnail is stored under the name the library gives it in the
// chosen thumbnail folder. Source files are only read.
class ZThumbCard : public ZCard
{
    Q_OBJECT
public:
    explicit ZThumbCard(QWidget *parent = nullptr);
    ~ZThumbCard() override;

    QGroupBox *importBox = nullptr;
    QGroupBox *thumbDirBox = nullptr;
    KMEditAndSelectDir *thumbDirEdit = nullptr;
    QGroupBox *statusBox = nullptr;

    // Writes image to path unless a file is there; the file appears complete
    // or not at all. False when it could not be written.
    static bool saveThumbnail(const QImage &image, const QString &path);

    // The frame's panels, for whoever drives the card from outside.
    using ZCard::importDef;
    using ZCard::logView;
    using ZCard::progress;

protected:
    void runJob() override;
    void saveSettings() override;

private:
    enum Outcome { Written, AlreadyThere, SaveFailed, NoThumbnail };
    Outcome makeThumbnail(KMImage *image, const QImage &errorThumbnail);
};

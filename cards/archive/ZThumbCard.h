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

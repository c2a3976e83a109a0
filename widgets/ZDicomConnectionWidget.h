#pragma once

#include <QWidget>

class KMDicomConnection;
class QGridLayout;
class QLineEdit;
class QPushButton;

// The target panel: AE title, address and port of the image archive, with a
// C-ECHO test. Defaults come from a Conquest server's "dicom.ini" in the
// working folder, when there is one.
class ZDicomConnectionWidget : public QWidget
{
    Q_OBJECT
public:
    explicit ZDicomConnectionWidget(QWidget *parent = nullptr);

    // A new connection for the entered target; the caller owns it.
    KMDicomConnection *createConnection() const;

    QGridLayout *grid() const { return m_grid; }

    QLineEdit *aeTitleEdit;
    QLineEdit *ipEdit;
    QLineEdit *portEdit;
    QPushButton *testButton;

public slots:
    void testTarget();

private:
    QGridLayout *m_grid;
};

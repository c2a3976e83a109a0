/*
 * Builds a panel with three fields and a test button for a remote archive's address, and prefills
 * it from an ini file in the working folder when one exists. Each call to createConnection copies
 * the fields into a new connection object, and testTarget uses such an object to run the test and
 * report the result in a message box.
 */
#include "ZDicomConnectionWidget.h"

#include "KMCondition.h"
#include "KMDicomConnection.h"
#include "KMIniFile.h"
#include "KMMessageBox.h"

#include <QFile>
#include <QGridLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

ZDicomConnectionWidget::ZDicomConnectionWidget(QWidget *parent) : QWidget(parent)
{
    aeTitleEdit = new QLineEdit(this);
    // The mask turns letters to upper case and allows at most 16 characters, each of them
    // optional.
    aeTitleEdit->setInputMask(QStringLiteral(">xxxxxxxxxxxxxxxx"));
    aeTitleEdit->setToolTip(tr("der AE-Titel des Zielarchivs"));
    ipEdit = new QLineEdit(this);
    portEdit = new QLineEdit(this);
    // The validator limits the typed port to numbers from 1 to 65535.
    portEdit->setValidator(new QIntValidator(1, 65535, portEdit));
    portEdit->setToolTip(tr("die im Zielarchiv eingestellte Portnummer für die Kommunikation"));

    testButton = new QPushButton(tr("Testen"), this);
    testButton->setToolTip(tr("testet die Verbindung mittels DICOM-Ping (C-ECHO)"));
    testButton->setMinimumWidth(100);
    testButton->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Expanding);
    connect(testButton, &QPushButton::clicked, this, &ZDicomConnectionWidget::testTarget);

    m_grid = new QGridLayout(this);
    m_grid->addWidget(new QLabel(tr("AE-Titel:"), this), 0, 0);
    m_grid->addWidget(aeTitleEdit, 0, 1);
    m_grid->addWidget(new QLabel(tr("IP-Adresse:"), this), 1, 0);
    m_grid->addWidget(ipEdit, 1, 1);
    m_grid->addWidget(new QLabel(tr("Port:"), this), 2, 0);
    m_grid->addWidget(portEdit, 2, 1);
    // The button spans all three field rows in column 2, and its expanding vertical policy lets it
    // fill that height.
    m_grid->addWidget(testButton, 0, 2, 3, 1);

    // A Conquest server run from the working folder names the usual target.
    const QString iniFile = QStringLiteral("dicom.ini");
    // The relative name is resolved against the current working folder; without the file the
    // fields stay empty. The address is fixed to the local machine, and the AE title and port are
    // read from the "sscscp" section.
    if (QFile::exists(iniFile)) {
        const KMIniFile ini = KMIniFile::read(iniFile);
        aeTitleEdit->setText(ini.value(QStringLiteral("sscscp"), QStringLiteral("MyACRNema")));
        ipEdit->setText(QStringLiteral("127.0.0.1"));
        portEdit->setText(ini.value(QStringLiteral("sscscp"), QStringLiteral("TCPPort")));
    }
}

// Each call allocates a fresh object, and the AE title also serves as its description.
KMDicomConnection *ZDicomConnectionWidget::createConnection() const
{
    auto *c = new KMDicomConnection(0);
    c->aeTitle = aeTitleEdit->text();
    c->description = aeTitleEdit->text();
    c->host = ipEdit->text();
    c->port = portEdit->text();
    return c;
}

void ZDicomConnectionWidget::testTarget()
{
    // The unique_ptr frees the temporary connection once the test is done, whichever message is
    // then shown.
    std::unique_ptr<KMDicomConnection> c(createConnection());
    const KMCondition cond = c->testConnection();
    if (cond.bad())
        cond.showMessage(QString(), nullptr);
    else
        KMMessageBox::information(this, tr("Verbindungstest"), tr("Verbindungstest erfolgreich!"),
                                  QMessageBox::Ok, QMessageBox::NoButton, QString());
}

#pragma once

#include <QFileDialog>
#include <QString>
#include <QWidget>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

class QLineEdit;
class QToolButton;

// A line edit with a browse button beside it.
class KMEditAndSelect : public QWidget
{
    Q_OBJECT
public:
    explicit KMEditAndSelect(QWidget *parent = nullptr, const QString &text = QString());

    QString text() const;
    void setText(const QString &text);
    QLineEdit *lineEdit() const { return m_edit; }
    QToolButton *button() const { return m_button; }

    // Test seam: the next browse takes this answer instead of opening a dialog
    // (an empty text stands for a cancelled dialog).
    static void setNextBrowseResult(const QString &result);

signals:
    void textChanged(const QString &text);

public slots:
    void browse();

protected:
    // Opens the chooser; returns the chosen text or a null string on cancel.
    virtual QString choose() = 0;
    static bool takeNextBrowseResult(QString &result);

private:
    QLineEdit *m_edit;
    QToolButton *m_button;
};

class KMEditAndSelectDir : public KMEditAndSelect
{
    Q_OBJECT
public:
    explicit KMEditAndSelectDir(QWidget *parent = nullptr, const QString &text = QString(),
                                const QString &caption = QString());

protected:
    QString choose() override;

private:
    QString m_caption;
};

class KMEditAndSelectFile : public KMEditAndSelect
{
    Q_OBJECT
public:
    // openFile: choose an existing file (else a file name to save to).
    KMEditAndSelectFile(QWidget *parent = nullptr, bool openFile = true, const QString &text = QString(),
                        const QString &filter = QString(), const QString &caption = QString(),
                        QFileDialog::Options options = QFileDialog::Options());

protected:
    QString choose() override;

private:
    bool m_open;
    QString m_filter;
    QString m_caption;
    QFileDialog::Options m_options;
};

// A DICOM tag field. The text shows "(gggg,eeee) Name"; tag() gives the tag,
// or (FFFF,FFFF) while no tag is chosen. The chooser lists the dictionary.
class KMEditAndSelectTag : public KMEditAndSelect
{
    Q_OBJECT
public:
    explicit KMEditAndSelectTag(QWidget *parent = nullptr, const DcmTagKey &tag = DcmTagKey(0xffff, 0xffff));

    DcmTagKey tag() const;
    // False when the field holds text that names no tag ("(0010,002O)",
    // "PatientsID"): tag() gives the off tag for it as for an empty field.
    bool holdsTagOrNothing() const;
    void setTag(const DcmTagKey &tag);
    static QString textForTag(const DcmTagKey &tag);
    // Parses "(gggg,eeee)", "gggg,eeee" or a dictionary keyword.
    static DcmTagKey tagForText(const QString &text);
    // The same, telling an empty text (true, off tag) from one that is no tag (false).
    static bool parseTagText(const QString &text, DcmTagKey *tag);

protected:
    QString choose() override;
};

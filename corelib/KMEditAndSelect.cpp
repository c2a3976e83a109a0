/*
 * Pairs a line edit with a browse button: browse() takes a pending answer or the subclass's
 * choose(), then writes any non-empty result into the edit. The directory and file choosers open a
 * dialog that starts at the current text. The tag field keeps no tag of its own: the text is the
 * only state, and tag() parses it again on every call. The tag chooser lists the data dictionary's
 * non-private entries in a table that can be filtered. One pending answer is shared by the whole
 * process and is used up by the next browse() of any field.
 */
#include "KMEditAndSelect.h"
#include "KMDialog.h"
#include "KMDicomUtils.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <dcmtk/dcmdata/dcdict.h>
#include <dcmtk/dcmdata/dcdicent.h>

#include <algorithm>
#include <optional>

namespace {
// A function-local static, so every field in the process shares one pending answer; an engaged
// optional means an answer is waiting.
std::optional<QString> &nextBrowse()
{
    static std::optional<QString> s;
    return s;
}
} // namespace

KMEditAndSelect::KMEditAndSelect(QWidget *parent, const QString &text) : QWidget(parent)
{
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    m_edit = new QLineEdit(text, this);
    m_button = new QToolButton(this);
    m_button->setText(QStringLiteral("..."));
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_button);
    // Focus given to the composite goes to the edit, so setFocus and tab order treat the widget as
    // its line edit.
    setFocusProxy(m_edit);
    connect(m_button, &QToolButton::clicked, this, &KMEditAndSelect::browse);
    // The composite passes on every text change, including those that setText makes after a
    // browse.
    connect(m_edit, &QLineEdit::textChanged, this, &KMEditAndSelect::textChanged);
}

QString KMEditAndSelect::text() const
{
    return m_edit->text();
}

void KMEditAndSelect::setText(const QString &text)
{
    m_edit->setText(text);
}

void KMEditAndSelect::setNextBrowseResult(const QString &result)
{
    nextBrowse() = result;
}

bool KMEditAndSelect::takeNextBrowseResult(QString &result)
{
    if (!nextBrowse())
        return false;
    result = *nextBrowse();
    // Cleared after it is read, so a stored answer serves exactly one browse and later browses
    // open the dialog again.
    nextBrowse().reset();
    return true;
}

void KMEditAndSelect::browse()
{
    QString chosen;
    if (!takeNextBrowseResult(chosen))
        chosen = choose();
    // A null or empty answer, from a cancelled dialog or an empty stored answer, leaves the
    // current text as it was.
    if (!chosen.isEmpty())
        setText(chosen);
}

KMEditAndSelectDir::KMEditAndSelectDir(QWidget *parent, const QString &text, const QString &caption)
    : KMEditAndSelect(parent, text), m_caption(caption)
{
}

QString KMEditAndSelectDir::choose()
{
    const QString dir = QFileDialog::getExistingDirectory(this, m_caption, text());
    // An empty result means the dialog was cancelled; otherwise the path is returned with the
    // platform's native separators.
    return dir.isEmpty() ? QString() : QDir::toNativeSeparators(dir);
}

KMEditAndSelectFile::KMEditAndSelectFile(QWidget *parent, bool openFile, const QString &text, const QString &filter,
                                         const QString &caption, QFileDialog::Options options)
    : KMEditAndSelect(parent, text), m_open(openFile), m_filter(filter), m_caption(caption), m_options(options)
{
}

QString KMEditAndSelectFile::choose()
{
    // m_open chooses between picking an existing file and naming one to save; the current text is
    // the starting location.
    const QString file = m_open
        ? QFileDialog::getOpenFileName(this, m_caption, text(), m_filter, nullptr, m_options)
        : QFileDialog::getSaveFileName(this, m_caption, text(), m_filter, nullptr, m_options);
    return file.isEmpty() ? QString() : QDir::toNativeSeparators(file);
}

// --- tag field --------------------------------------------------------------

KMEditAndSelectTag::KMEditAndSelectTag(QWidget *parent, const DcmTagKey &tag) : KMEditAndSelect(parent)
{
    // Goes through setTag, so the default no-tag value shows as an empty field.
    setTag(tag);
}

QString KMEditAndSelectTag::textForTag(const DcmTagKey &tag)
{
    // (FFFF,FFFF) is the no-tag value and shows as an empty field, which parseTagText reads back
    // as that same value.
    if (tag.getGroup() == 0xffff && tag.getElement() == 0xffff)
        return QString();
    const QString name = getDicomDictionary().tagName(tag);
    const QString key = QLatin1Char('(') + tagToString(tag) + QLatin1Char(')');
    // A tag the dictionary has no name for shows as its parenthesised key alone.
    return name.isEmpty() ? key : key + QLatin1Char(' ') + name;
}

DcmTagKey KMEditAndSelectTag::tagForText(const QString &text)
{
    DcmTagKey key;
    // The parse result is ignored: text that names no tag gives the no-tag value, as an empty
    // field does.
    parseTagText(text, &key);
    return key;
}

bool KMEditAndSelectTag::parseTagText(const QString &text, DcmTagKey *tag)
{
    *tag = DcmTagKey(0xffff, 0xffff);
    const QString t = text.trimmed();
    if (t.isEmpty())
        return true;
    // The text is tried as a numeric key first; a (FFFF,FFFF) result is taken as "not a key" and
    // sends the text on to the keyword lookup.
    const DcmTagKey key = tagFromString(t);
    if (!(key.getGroup() == 0xffff && key.getElement() == 0xffff)) {
        *tag = key;
        return true;
    }
    KMDicomDictionary dict;
    // A keyword is looked up by its exact dictionary name, passed as Latin-1 bytes.
    const DcmDictEntry *e = dict->findEntry(t.toLatin1().constData());
    if (!e)
        return false;
    *tag = e->getKey();
    return true;
}

DcmTagKey KMEditAndSelectTag::tag() const
{
    return tagForText(text());
}

bool KMEditAndSelectTag::holdsTagOrNothing() const
{
    DcmTagKey key;
    return parseTagText(text(), &key);
}

void KMEditAndSelectTag::setTag(const DcmTagKey &tag)
{
    setText(textForTag(tag));
}

QString KMEditAndSelectTag::choose()
{
    struct Row {
        DcmTagKey key;
        QString name;
        QString vr;
    };
    QVector<Row> rows;
    {
        KMDicomDictionary dict;
        auto &d = const_cast<DcmDataDictionary &>(dict.dict());
        for (DcmHashDictIterator it = d.normalBegin(); it != d.normalEnd(); ++it) {
            const DcmDictEntry *e = *it;
            if (e->getPrivateCreator())
                continue;
            rows.append(Row{e->getKey(), QString::fromLatin1(e->getTagName()),
                            QString::fromLatin1(e->getVR().getVRName())});
        }
    }
    // Sorting by key puts the table in group and element order; table row i stays rows[i], which
    // the lookup by currentRow at the end depends on.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) { return a.key < b.key; });

    KMDialog dlg(this, QStringLiteral("DICOM-Tag wählen"));
    auto *layout = new QVBoxLayout(&dlg);
    auto *filter = new QLineEdit(&dlg);
    filter->setPlaceholderText(QStringLiteral("Suche nach Name oder Tag"));
    auto *table = new QTableWidget(rows.size(), 3, &dlg);
    table->setHorizontalHeaderLabels({QStringLiteral("Tag"), QStringLiteral("Name"), QStringLiteral("VR")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::SingleSelection);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    for (int i = 0; i < rows.size(); ++i) {
        // Same parenthesised form as textForTag, so a typed key with or without parentheses
        // matches as a substring.
        table->setItem(i, 0, new QTableWidgetItem(QLatin1Char('(') + tagToString(rows[i].key) + QLatin1Char(')')));
        table->setItem(i, 1, new QTableWidgetItem(rows[i].name));
        table->setItem(i, 2, new QTableWidgetItem(rows[i].vr));
    }
    table->resizeColumnsToContents();
    auto *buttons = new KMDialogOkCancelBox(&dlg);
    layout->addWidget(filter);
    layout->addWidget(table, 1);
    layout->addWidget(buttons);
    dlg.resize(520, 600);
    // Filtering only hides rows and never removes them, so row indices stay aligned with rows. An
    // empty filter shows every row, and matching is a case-insensitive substring test on the tag
    // text or the name.
    QObject::connect(filter, &QLineEdit::textChanged, table, [table](const QString &f) {
        for (int i = 0; i < table->rowCount(); ++i) {
            const bool show = f.isEmpty() || table->item(i, 0)->text().contains(f, Qt::CaseInsensitive)
                || table->item(i, 1)->text().contains(f, Qt::CaseInsensitive);
            table->setRowHidden(i, !show);
        }
    });
    QObject::connect(table, &QTableWidget::cellDoubleClicked, &dlg, &QDialog::accept);
    // The field's current tag is preselected so that OK keeps it; a no-tag or unknown value
    // selects nothing.
    const DcmTagKey current = tag();
    for (int i = 0; i < rows.size(); ++i) {
        if (rows[i].key == current) {
            table->selectRow(i);
            table->scrollToItem(table->item(i, 0));
            break;
        }
    }
    // Cancel, or OK with no current row, returns a null string, so browse() keeps the old text.
    if (dlg.exec() != QDialog::Accepted || table->currentRow() < 0)
        return QString();
    return textForTag(rows[table->currentRow()].key);
}

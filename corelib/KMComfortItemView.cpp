/*
 * Wraps an existing table or tree view in a margin-free widget that takes the view's place under
 * the view's former parent, restores a saved header layout, and in resize mode 1 fits the columns
 * to their contents with the last one stretched.
 */
#include "KMComfortItemView.h"

#include <QHeaderView>
#include <QTableView>
#include <QTreeView>
#include <QVBoxLayout>

// Tables and trees keep their column header in different places; any other view gets null, and
// then neither a saved state nor the resize mode is applied to it.
static QHeaderView *headerOf(QAbstractItemView *view)
{
    if (auto *t = qobject_cast<QTableView *>(view))
        return t->horizontalHeader();
    if (auto *t = qobject_cast<QTreeView *>(view))
        return t->header();
    return nullptr;
}

KMComfortItemView::KMComfortItemView(QAbstractItemView *view, int resizeMode, bool sortable,
                                     const QByteArray &headerState, QWidget *parent)
    : QWidget(parent ? parent : view->parentWidget()), m_view(view), m_resizeMode(resizeMode)
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    view->setParent(this);
    layout->addWidget(view);
    // Sorting is switched on or off only for table views; a tree view keeps whatever sorting it
    // already has.
    if (auto *t = qobject_cast<QTableView *>(view))
        t->setSortingEnabled(sortable);
    if (QHeaderView *h = headerOf(view)) {
        if (!headerState.isEmpty())
            h->restoreState(headerState);
        h->setStretchLastSection(true);
    }
    applySettings();
}

void KMComfortItemView::applySettings()
{
    QHeaderView *h = headerOf(m_view);
    if (!h || m_resizeMode != 1)
        return;
    // Every section but the last becomes user-resizable; with 4 sections, i runs 0 to 2 and
    // section 3 is left to stretch, while only table views are fitted to their contents.
    for (int i = 0; i + 1 < h->count(); ++i)
        h->setSectionResizeMode(i, QHeaderView::Interactive);
    if (auto *t = qobject_cast<QTableView *>(m_view))
        t->resizeColumnsToContents();
    h->setStretchLastSection(true);
}

#pragma once

#include <QByteArray>
#include <QWidget>

class QAbstractItemView;

// Frames an item view and keeps its columns readable. Resize mode 1: columns
// fit their contents and the last one takes the remaining width.
class KMComfortItemView : public QWidget
{
    Q_OBJECT
public:
    KMComfortItemView(QAbstractItemView *view, int resizeMode = 1, bool sortable = false,
                      const QByteArray &headerState = QByteArray(), QWidget *parent = nullptr);

    QAbstractItemView *view() const { return m_view; }
    void applySettings();

private:
    QAbstractItemView *m_view;
    int m_resizeMode;
};

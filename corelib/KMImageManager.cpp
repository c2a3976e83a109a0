#include "KMImageManager.h"

#include <QPainter>
#include <QPen>

static QImage makeErrorThumb()
{
    // A grey tile with a red cross: drawn without text, so that it looks the
    // same on every machine.
    const int s = KMImageManager::thumbnailSize;
    QImage img(s, s, QImage::Format_RGB888);
    img.fill(QColor(96, 96, 96));
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setPen(QPen(QColor(200, 200, 200), 2));
    p.drawRect(1, 1, s - 3, s - 3);
    p.setPen(QPen(QColor(210, 30, 30), 8));
    const int m = s / 4;
    p.drawLine(m, m, s - m, s - m);
    p.drawLine(s - m, m, m, s - m);
    p.end();
    return img;
}

QImage KMImageManager::errorThumbImage()
{
    static const QImage img = makeErrorThumb();
    return img;
}

QImage *KMImageManager::errorThumb()
{
    return new QImage(errorThumbImage());
}

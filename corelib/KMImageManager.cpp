#include "KMImageManager.h"

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif
#include <QTemporaryFile>
#include <QFileInfo>
#include <QFile>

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

bool KMImageManager::saveThumbnail(const QImage &image, const QString &path)
{
    const QFileInfo target(path);
    // Written beside the target and renamed: a full disk leaves no half file
    // that a later run would take for a finished thumbnail.
    QTemporaryFile tmp(target.absolutePath() + QStringLiteral("/.thumb-XXXXXX"));
    if (!tmp.open())
        return false;
    const QByteArray format = target.suffix().toLatin1();
    if (!image.save(&tmp, format.isEmpty() ? nullptr : format.constData()) || !tmp.flush())
        return false;
#ifdef Q_OS_UNIX
    // The temporary file is private; the cache file is read by every viewer.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(tmp.handle(), 0666 & ~mask) != 0)
        return false;
#endif
    tmp.close();
    if (tmp.error() != QFileDevice::NoError)
        return false;
    // rename() refuses an existing target, so nothing is ever replaced.
    tmp.setAutoRemove(false);
    if (!QFile::rename(tmp.fileName(), path)) {
        QFile::remove(tmp.fileName());
        return false;
    }
    return true;
}

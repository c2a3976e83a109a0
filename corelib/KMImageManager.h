#pragma once

#include <QImage>
#include <QString>

// Image services shared by all images.
class KMImageManager
{
public:
    // Side length of thumbnails: the long side of every thumbnail.
    static constexpr int thumbnailSize = 128;

    // A new copy of the picture that stands for a thumbnail that could not
    // be made; always the same picture, so callers may compare with it. The
    // caller deletes it.
    static QImage *errorThumb();
    // The same picture by value.
    static QImage errorThumbImage();
    // Saves a thumbnail (format from the name) through a temporary file that
    // is renamed into place: never half a file, never replacing one.
    static bool saveThumbnail(const QImage &image, const QString &path);
};

// Patient text files of a mediDOK export and the image file names read beside them.
#include "ZMedidokRules.h"

#include <QByteArray>
#include <QList>
#include <QString>

using namespace ZMedidok;

namespace {
void checkName(const QString &baseName)
{
    const ImageName name = parseImageName(baseName);
    if (name.hasInstanceNumber != baseName.contains(QLatin1Char('.')))
        __builtin_trap();
    if (name.grouped() && (name.prefix.isEmpty() || name.dateText.isEmpty() || !name.hasDate))
        __builtin_trap();
    if (name.date.isValid() && name.date.toString(QStringLiteral("yyyyMMdd")) != name.dateText)
        __builtin_trap();
    TagValues values;
    appendNameValues(name, values);
    if (values.size() != (name.hasInstanceNumber ? 1 : 0) + (name.hasDate ? 2 : 0))
        __builtin_trap();
    // The name cut in two as ID and Patient's Name: another cut is another key.
    const int cut = baseName.size() / 2;
    const QString key = groupingKey(QStringLiteral("4711"), {baseName.left(cut), baseName.mid(cut), QString()}, name);
    if (!baseName.isEmpty()
        && key == groupingKey(QStringLiteral("4711"), {baseName.left(cut + 1), baseName.mid(cut + 1), QString()}, name))
        __builtin_trap();

    // A page UID never grows beyond what DICOM allows.
    const int pages = 1 + baseName.size() % 1200;
    const QString fileUid = QStringLiteral("1.2.276.0.7230010.3.1.4.")
                                .append(QString(qMin(40, baseName.size()), QLatin1Char('7')));
    for (int page : {1, pages / 2 + 1, pages}) {
        const QString uid = pageInstanceUid(fileUid, page, pages, [] { return QStringLiteral("1.2.3"); });
        if (uid.size() > maxUidLength)
            __builtin_trap();
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    PatientText patient;
    if (parsePatientText(bytes, patient)) {
        TagValues values;
        appendPatientValues(patient, values);
        if (values.size() != 3)
            __builtin_trap();
        if (patient.birthDate.isValid() && values.at(2).value.size() != 8)
            __builtin_trap();
    }
    // Every line also stands for an image file name.
    for (const QByteArray &line : bytes.split('\n'))
        checkName(QString::fromLatin1(line));
    return 0;
}

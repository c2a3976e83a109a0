// A start without the DICOM data dictionary must end with -1 after exactly
// one message box, without a window and without storing the configuration.
#include "QuorinTest.h"
#include "startup.h"

#include "KMMessageBox.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    QuorinTest::setUpEnvironment();
    qputenv("DCMDICTPATH", "/nonexistent/dicom.dic");
    int failed = 0;
    const int rc = quorinMain(argc, argv);
    const auto shown = KMMessageBox::shown();
    auto check = [&](bool ok, const char *what) {
        std::printf("%s: %s\n", ok ? "PASS" : "FAIL", what);
        if (!ok)
            ++failed;
    };
    check(rc == -1, "exit code -1");
    check(shown.size() == 1, "exactly one message box");
    check(!shown.isEmpty() && shown.first().kind == KMMessageBox::Critical
              && shown.first().text.contains(QStringLiteral("DICOM-Datenwörterbuch")),
          "the box names the missing dictionary");
    check(!QFile::exists(QuorinTest::workDir() + QStringLiteral("/Quorin.ini")), "no configuration stored");
    check(!QFileInfo::exists(QuorinTest::workDir() + QStringLiteral("/Caches")), "no cache folders made");
    return failed == 0 ? 0 : 1;
}

/*
 * Tests the corelib file helpers. The largest part covers fileSearch: include and exclude
 * wildcards, result order, and its reports of entries it cannot list, of non-regular files and of
 * the program's own leftover temporary files. Smaller tests cover KMWildcard, path and size-text
 * helpers, text-file decoding, clearing a folder, and moving and renaming without replacing. The
 * rest covers KMCopyBatch, which gathers copies, gives them their names at commit and can hand
 * whole groups to a worker. The search and search-failure tests use one tree built in
 * initTestCase; most others build a fresh folder and compare relative paths.
 */
#include "QuorinTest.h"

#include "KMCopyBatch.h"
#include "KMFileUtils.h"
#include "KMWildcard.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// Creates missing parent folders and writes a single byte. Failures are not reported, so only the
// later checks catch them.
static void touch(const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write("x");
}

class TestFiles : public QObject
{
    Q_OBJECT
    QString tree;

private slots:
    void initTestCase()
    {
        // Mixed-case names and extensions, a hidden file and two levels of sub-folders exercise
        // case-insensitive matching and the order of results.
        tree = QuorinTest::freshDir(QStringLiteral("tree"));
        for (const char *p : {"b.dcm", "A.DCM", "c.txt", "Z1.dcm", "sub2/x.dcm", "sub1/y.DCM", "sub1/deep/z.dcm",
                              "sub1/notes.TXT", ".hidden.dcm"})
            touch(tree + QLatin1Char('/') + QLatin1String(p));
        // A link back up would loop forever if followed.
        QFile::link(tree, tree + QStringLiteral("/sub1/loop"));
    }

    void search_data()
    {
        QTest::addColumn<QStringList>("include");
        QTest::addColumn<QStringList>("exclude");
        QTest::addColumn<bool>("subdirs");
        QTest::addColumn<QStringList>("expected");
        // Files of a folder come before its sub-folders, each sorted by name ignoring case, with
        // hidden files included. sub1/loop never appears, so the link back to tree is not entered.
        QTest::newRow("all, folder first then sub-folders by name")
            << QStringList() << QStringList() << true
            << QStringList{".hidden.dcm", "A.DCM", "b.dcm", "c.txt", "Z1.dcm", "sub1/notes.TXT", "sub1/y.DCM",
                           "sub1/deep/z.dcm", "sub2/x.dcm"};
        // Without sub-folders only the top level is searched. "*.dcm" also takes A.DCM because
        // case is ignored.
        QTest::newRow("include ignores case") << QStringList{"*.dcm"} << QStringList() << false
                                              << QStringList{".hidden.dcm", "A.DCM", "b.dcm", "Z1.dcm"};
        // "*.TXT" removes both text files whatever their case, and "?1.*" removes Z1.dcm.
        // Everything else stays.
        QTest::newRow("exclude") << QStringList() << QStringList{"*.TXT", "?1.*"} << true
                                 << QStringList{".hidden.dcm", "A.DCM", "b.dcm", "sub1/y.DCM", "sub1/deep/z.dcm",
                                                "sub2/x.dcm"};
        // The range a-b matches A as well as b, because matching ignores case.
        QTest::newRow("brackets") << QStringList{"[a-b].*"} << QStringList() << false
                                  << QStringList{"A.DCM", "b.dcm"};
        // A file is taken when any include pattern matches. "z*" also reaches z.dcm in sub1/deep.
        QTest::newRow("several includes") << QStringList{"c.*", "z*"} << QStringList() << true
                                          << QStringList{"c.txt", "Z1.dcm", "sub1/deep/z.dcm"};
    }

    void search()
    {
        QFETCH(QStringList, include);
        QFETCH(QStringList, exclude);
        QFETCH(bool, subdirs);
        QFETCH(QStringList, expected);
        // Results must be absolute. They are made relative to tree only for the comparison.
        QStringList got = fileSearch(tree, include, exclude, subdirs);
        for (QString &p : got) {
            QVERIFY(QFileInfo(p).isAbsolute());
            p = QDir(tree).relativeFilePath(p);
        }
        QCOMPARE(got, expected);
    }

    // Names in another encoding than the system's and folders that cannot
    // be read are not lost silently: the search names each of them.
    void searchNamesWhatItCannotList_data()
    {
        QTest::addColumn<QStringList>("include");
        QTest::addColumn<bool>("subdirs");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("unlisted"); // relative; "/" at the end for a folder
        // A name that does not decode is expected spelled with a backslash-x escape for the odd
        // byte. A folder that cannot be read is expected with a trailing slash.
        QTest::newRow("all") << QStringList() << true << QStringList{"ok.dcm", "sub/in.dcm"}
                             << QStringList{"M\\xFCller.dcm", "caf\\xE9/", "locked/"};
        // The filter decides for files, so the odd file name is not reported. Both folders are
        // still reported.
        QTest::newRow("filter passes over the odd name") << QStringList{"ok*"} << true << QStringList{"ok.dcm"}
                                                          << QStringList{"caf\\xE9/", "locked/"};
        // Without sub-folders no folder is opened or reported. Only the odd file at the top level
        // is.
        QTest::newRow("without sub-folders") << QStringList() << false << QStringList{"ok.dcm"}
                                             << QStringList{"M\\xFCller.dcm"};
    }

    void searchNamesWhatItCannotList()
    {
        QFETCH(QStringList, include);
        QFETCH(bool, subdirs);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, unlisted);
        // A folder per row: Qt cannot remove what it cannot list.
        const QString dir = QuorinTest::freshDir(QStringLiteral("odd-") + QLatin1String(QTest::currentDataTag()));
        touch(dir + QStringLiteral("/ok.dcm"));
        touch(dir + QStringLiteral("/sub/in.dcm"));
        touch(dir + QStringLiteral("/locked/hidden.dcm"));
        const QByteArray raw = QFile::encodeName(dir);
        // The first ok.dcm is renamed to a name holding a raw Latin-1 byte, then ok.dcm is created
        // again so a normal file remains.
        QVERIFY(::rename(QFile::encodeName(dir + QStringLiteral("/ok.dcm")).constData(), raw + "/M\xfcller.dcm") == 0);
        touch(dir + QStringLiteral("/ok.dcm"));
        // A folder whose raw name does not decode, and below it a folder with mode 0 that cannot
        // be listed. Both make fileSearch report failures.
        QVERIFY(::mkdir(raw + "/caf\xe9", 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(dir + QStringLiteral("/locked")).constData(), 0) == 0);
        QList<KMUnlistedEntry> found;
        QStringList got;
        {
            // The search runs only while folder permissions are enforced. Otherwise the row is
            // skipped, because the locked folder could be read.
            QuorinTest::PermissionsEnforced enforced;
            if (!enforced.active())
                QSKIP("folder permissions cannot be enforced here");
            got = fileSearch(dir, include, {}, subdirs, QDir::Name, nullptr, &found);
        }
        ::chmod(QFile::encodeName(dir + QStringLiteral("/locked")).constData(), 0755);
        ::unlink(raw + "/M\xfcller.dcm");
        ::rmdir(raw + "/caf\xe9");
        // The locked folder was made readable again and the raw-named entries were removed before
        // these comparisons. A failing check therefore still leaves a folder that can be deleted.
        for (QString &p : got)
            p = QDir(dir).relativeFilePath(p);
        QCOMPARE(got, expected);
        QStringList names;
        for (const KMUnlistedEntry &e : found) {
            // Each reported entry is turned into the form of the unlisted column: relative, with a
            // slash for folders.
            names << QDir(dir).relativeFilePath(e.path) + (e.isFolder ? QStringLiteral("/") : QString());
            QVERIFY(e.reason.bad());
            // Each reason must be a failed condition whose text contains the entry's full path, so
            // the message says which entry was lost.
            QVERIFY2(e.reason.text().contains(e.path), qPrintable(e.reason.text()));
        }
        // The entries are sorted before comparing, so only the set matters.
        names.sort();
        QCOMPARE(names, unlisted);
    }

    // Only regular files are sources: a pipe would hold the run at its open
    // (for ever, without a writer), a device or socket is no image. They are
    // named with what they are, also behind a link, and nothing opens them.
    void searchNamesWhatIsNoRegularFile_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind"); // in the reason; empty: a source
        // kind is the word the reason must contain. An empty kind means the name is an ordinary
        // source.
        QTest::newRow("pipe") << "pipe.dcm" << "benannte Pipe";
        QTest::newRow("link to a pipe") << "to-pipe.dcm" << "benannte Pipe";
        QTest::newRow("socket") << "sock.dcm" << "Socket";
        QTest::newRow("link to a device") << "null.dcm" << "Gerätedatei";
        QTest::newRow("link to a regular file") << "to-regular.dcm" << "";
        // Its open fails at once: the card reports it as any unreadable file.
        QTest::newRow("link to nothing") << "dangling.dcm" << "";
    }

    void searchNamesWhatIsNoRegularFile()
    {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        const QString dir = QuorinTest::freshDir(QStringLiteral("special-") + QLatin1String(QTest::currentDataTag()));
        const QString path = dir + QLatin1Char('/') + name;
        const QByteArray raw = QFile::encodeName(path);
        touch(dir + QStringLiteral("/a.dcm"));
        if (name == QLatin1String("pipe.dcm")) {
            QVERIFY(::mkfifo(raw.constData(), 0644) == 0);
        } else if (name == QLatin1String("to-pipe.dcm")) {
            // The fifo itself is named .fifo, which "*.dcm" does not take, so only the link to it
            // is considered.
            QVERIFY(::mkfifo(QFile::encodeName(dir + QStringLiteral("/.fifo")).constData(), 0644) == 0);
            QVERIFY(QFile::link(dir + QStringLiteral("/.fifo"), path));
        } else if (name == QLatin1String("sock.dcm")) {
            // bind creates a socket file at the path, and closing the descriptor leaves that file
            // behind. The size check keeps the path and its terminating NUL inside sun_path.
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            QVERIFY(size_t(raw.size()) < sizeof(addr.sun_path));
            qstrcpy(addr.sun_path, raw.constData());
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QVERIFY(fd >= 0);
            QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0);
            ::close(fd);
        } else if (name == QLatin1String("null.dcm")) {
            // /dev/null is a character device, reached here through a link.
            QVERIFY(QFile::link(QStringLiteral("/dev/null"), path));
        } else if (name == QLatin1String("dangling.dcm")) {
            QVERIFY(QFile::link(dir + QStringLiteral("/gone"), path));
        } else {
            // The target is named "real" in sub/, which "*.dcm" does not take. The expected list
            // therefore holds only a.dcm and the link.
            touch(dir + QStringLiteral("/sub/real"));
            QVERIFY(QFile::link(dir + QStringLiteral("/sub/real"), path));
        }

        QList<KMUnlistedEntry> found;
        const QStringList got = fileSearch(dir, {QStringLiteral("*.dcm")}, {}, true, QDir::Name, nullptr, &found);
        // Without a list for them they are left out all the same.
        QCOMPARE(fileSearch(dir, {QStringLiteral("*.dcm")}, {}, true), got);
        if (kind.isEmpty()) {
            // A link to a regular file and a dangling link are both plain sources, and neither is
            // reported. checkRegularFile agrees with isFile: good for the regular link, bad for
            // the dangling one.
            QCOMPARE(got, (QStringList{dir + QStringLiteral("/a.dcm"), path}));
            QVERIFY(found.isEmpty());
            QCOMPARE(checkRegularFile(path).good(), QFileInfo(path).isFile());
            return;
        }
        // The special file is left out of the sources and reported exactly once. It is marked
        // special and not a folder, and its reason names the path and the kind. The text is the
        // same as checkRegularFile gives for it alone.
        QCOMPARE(got, QStringList{dir + QStringLiteral("/a.dcm")});
        QCOMPARE(found.size(), 1);
        QCOMPARE(found.first().path, path);
        QVERIFY(found.first().special);
        QVERIFY(!found.first().isFolder);
        QVERIFY(found.first().reason.bad());
        QVERIFY2(found.first().reason.text().contains(path), qPrintable(found.first().reason.text()));
        QVERIFY2(found.first().reason.text().contains(kind), qPrintable(found.first().reason.text()));
        QCOMPARE(checkRegularFile(path).text(), found.first().reason.text());
        // The filters still decide: a name they do not take is not named.
        found.clear();
        // "a.*" takes only a.dcm, so the special file is never looked at.
        QCOMPARE(fileSearch(dir, {QStringLiteral("a.*")}, {}, true, QDir::Name, nullptr, &found).size(), 1);
        QVERIFY(found.isEmpty());
    }

    // A killed run leaves its temporary file beside the target; a later run
    // must not take it for a source (a second copy of that image). Only the
    // program's own names are passed over, and each is handed back.
    void searchPassesOverOwnTemporaryFiles_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("own");
        // Rule as the rows show it: a hidden name, a known prefix and six letters or digits, with
        // ".part" after the .quorin- and .copy- forms. Five or seven characters, a missing leading
        // dot, another extension or a punctuation mark make the name an ordinary file.
        QTest::newRow("part file") << ".quorin-Ab3xYz.part" << true;
        QTest::newRow("part file, base 36") << ".quorin-0az9k1.part" << true;
        QTest::newRow("copy batch") << ".copy-Q1w2E3.part" << true;
        QTest::newRow("thumbnail") << ".thumb-abcDEF" << true;
        QTest::newRow("gunzip") << ".gunzip-XyZabc" << true;
        QTest::newRow("zipped frame") << ".unzip-XyZabc" << true;
        QTest::newRow("journal probe") << ".quorin-write-test-aBcDeF" << true;
        QTest::newRow("five characters") << ".quorin-Ab3xY.part" << false;
        QTest::newRow("seven characters") << ".quorin-Ab3xYz1.part" << false;
        QTest::newRow("not hidden") << "quorin-Ab3xYz.part" << false;
        QTest::newRow("other extension") << ".quorin-Ab3xYz.dcm" << false;
        QTest::newRow("a punctuation mark") << ".quorin-Ab3x-z.part" << false;
        QTest::newRow("a user's hidden file") << ".hidden.dcm" << false;
    }

    void searchPassesOverOwnTemporaryFiles()
    {
        QFETCH(QString, name);
        QFETCH(bool, own);
        // The name test is checked on its own first, then the same name is placed in a sub-folder
        // for the search.
        QCOMPARE(isOwnTemporaryName(name), own);
        const QString dir = QuorinTest::freshDir(QStringLiteral("leftover"));
        touch(dir + QStringLiteral("/a.dcm"));
        touch(dir + QStringLiteral("/sub/") + name);
        QStringList leftovers;
        QList<KMUnlistedEntry> unlisted;
        // The last two pointers receive entries that cannot be listed and the program's own
        // leftover temporary files.
        const QStringList got = fileSearch(dir, {}, {}, true, QDir::Name, nullptr, &unlisted, &leftovers);
        const QString path = dir + QStringLiteral("/sub/") + name;
        const QStringList sources{dir + QStringLiteral("/a.dcm"), path};
        // An own temporary name is dropped from the sources and returned in leftovers instead. Any
        // other name is an ordinary source after a.dcm.
        QCOMPARE(got, own ? sources.mid(0, 1) : sources);
        QCOMPARE(leftovers, own ? QStringList{path} : QStringList());
        QVERIFY(unlisted.isEmpty());
        QVERIFY(QFile::exists(path)); // the user decides what becomes of it
        // One the filters do not take is no concern of the run.
        leftovers.clear();
        // With "*.dcm" the .part names are not taken by the filter, so nothing is reported as a
        // leftover.
        fileSearch(dir, {QStringLiteral("*.dcm")}, {}, true, QDir::Name, nullptr, nullptr, &leftovers);
        QVERIFY(leftovers.isEmpty());
    }

    void searchOfMissingFolderIsEmpty()
    {
        // A missing folder and an empty path both give an empty list.
        QVERIFY(fileSearch(tree + QStringLiteral("/missing"), {}, {}, true).isEmpty());
        QVERIFY(fileSearch(QString(), {}, {}, true).isEmpty());
    }

    void wildcard_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("match");
        // The pattern must match the whole text: "000" does not match "0001".
        QTest::newRow("literal") << "000" << "000" << true;
        QTest::newRow("whole text only") << "000" << "0001" << false;
        // A star may match nothing, but a question mark needs exactly one character.
        QTest::newRow("star empty") << "0*" << "0" << true;
        QTest::newRow("star run") << "-*" << "-02" << true;
        QTest::newRow("question") << "a?c" << "abc" << true;
        QTest::newRow("question needs one") << "a?c" << "ac" << false;
        QTest::newRow("case") << "ABC*" << "abcdef" << true;
        QTest::newRow("set") << "[0-9]x" << "7x" << true;
        QTest::newRow("set miss") << "[0-9]x" << "ax" << false;
        QTest::newRow("negated set") << "[!0-9]x" << "ax" << true;
        // A "[" with no closing bracket is matched as itself.
        QTest::newRow("unclosed bracket is literal") << "a[b" << "a[b" << true;
        // Slash and backslash are ordinary characters. For example, "a\\*" matches a, then the
        // backslash, then the star takes "bc".
        QTest::newRow("slash ordinary") << "*/b" << "a/b" << true;
        QTest::newRow("backslash ordinary") << "a\\*" << "a\\bc" << true;
        QTest::newRow("stars backtrack") << "*a*b*c" << "xaybzc" << true;
        // 200 a's and no b must give false. Six stars allow a very large number of ways to split
        // the text, so this row also bounds the running time.
        QTest::newRow("many stars no blow-up") << "*a*a*a*a*a*a*b" << QString(200, QLatin1Char('a')) << false;
    }

    void wildcard()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QFETCH(bool, match);
        QCOMPARE(KMWildcard::match(pattern, text), match);
    }

    void pathHelpers()
    {
        QString name, dir;
        // The folder part keeps its trailing slash. getFileName with false drops only the last
        // extension, so c.tar.gz gives c.tar. The extension comes without its dot and is empty
        // when there is none. splitFilterText splits on runs of spaces and drops the empty pieces.
        splitFileName(QStringLiteral("/a/b/c.dcm"), name, dir);
        QCOMPARE(name, QStringLiteral("c.dcm"));
        QCOMPARE(dir, QStringLiteral("/a/b/"));
        QCOMPARE(getFileName(QStringLiteral("/a/b/c.tar.gz"), false), QStringLiteral("c.tar"));
        QCOMPARE(getFileExtension(QStringLiteral("/a/b/c.dcm")), QStringLiteral("dcm"));
        QCOMPARE(getFileExtension(QStringLiteral("/a/b/c")), QString());
        QCOMPARE(splitFilterText(QStringLiteral(" *.dcm  abc*.* ")), (QStringList{"*.dcm", "abc*.*"}));
    }

    void bytesToText_data()
    {
        QTest::addColumn<qint64>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "0 Bytes";
        QTest::newRow("below a kilobyte") << qint64(1023) << "1023 Bytes";
        // 1536 / 1024 = 1.5, written "1,5 KB" with a decimal comma and one decimal place.
        QTest::newRow("kilobytes") << qint64(1536) << "1,5 KB";
        QTest::newRow("megabytes") << qint64(10 * 1024 * 1024) << "10,0 MB";
        // (5 << 30) + (1 << 29) bytes is 5.5 GiB, which gives "5,5 GB".
        QTest::newRow("gigabytes") << (qint64(5) << 30) + (qint64(1) << 29) << "5,5 GB";
        // 2048 << 40 bytes stays in TB with a dot as thousands separator, so no unit above TB is
        // used.
        QTest::newRow("beyond terabytes") << (qint64(2048) << 40) << "2.048,0 TB";
    }
    void bytesToText()
    {
        QFETCH(qint64, bytes);
        QFETCH(QString, text);
        QCOMPARE(::bytesToText(bytes), text);
    }

    void decodeTextFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("line");         // the first line that does not decode; 0: all do
        QTest::addColumn<QString>("start");    // that line as far as it decodes
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<bool>("replacement"); // stopped at a U+FFFD

        // Writes each UTF-16 unit as two bytes. For example, 'A' (0x0041) becomes 41 00
        // little-endian and 00 41 big-endian. U+1F600 is already two units in a QString, so it
        // comes out as a surrogate pair.
        const auto utf16 = [](const QString &text, bool bigEndian) {
            QByteArray out;
            for (const QChar c : text) {
                const char low = char(c.unicode() & 0xff), high = char(c.unicode() >> 8);
                out.append(bigEndian ? high : low).append(bigEndian ? low : high);
            }
            return out;
        };
        // Writes each code point as four bytes. For example, 0x1F600 gives 00 F6 01 00
        // little-endian and 00 01 F6 00 big-endian.
        const auto utf32 = [](const QList<char32_t> &units, bool bigEndian) {
            QByteArray out;
            for (char32_t u : units) {
                for (int i = 0; i < 4; ++i)
                    out.append(char(u >> (bigEndian ? 24 - 8 * i : 8 * i)));
            }
            return out;
        };
        // ASCII, Latin, CJK and a four-byte emoji, with both CRLF and LF line ends, all of which
        // decoding must keep unchanged.
        const QString mixed = QStringLiteral("A;M\u00dcLLER\r\nWang;\u738b\U0001F600\n");
        const QString none; // no text

        // With a byte order mark, the mark is removed and the rest is decoded in the encoding the
        // mark names.
        QTest::newRow("utf-8 mark")
            << QByteArray("\xef\xbb\xbf" "A;M\xc3\x9cLLER\r\nWang;\xe7\x8e\x8b\xf0\x9f\x98\x80\n") << mixed << 0 << none
            << none << false;
        QTest::newRow("utf-16le mark") << utf16(QChar(0xfeff) + mixed, false) << mixed << 0 << none << none << false;
        QTest::newRow("utf-16be mark") << utf16(QChar(0xfeff) + mixed, true) << mixed << 0 << none << none << false;
        QTest::newRow("utf-32le mark") << utf32({0xfeff, 'A', ';', 0x738b, 0x1f600}, false)
                                       << QStringLiteral("A;\u738b\U0001F600") << 0 << none << none << false;
        QTest::newRow("utf-32be mark") << utf32({0xfeff, 'A', ';', 0x738b, 0x1f600}, true)
                                       << QStringLiteral("A;\u738b\U0001F600") << 0 << none << none << false;
        // Only the first mark is removed. A second one stays in the text as U+FEFF.
        QTest::newRow("a second mark is a character") << QByteArray("\xef\xbb\xbf\xef\xbb\xbf" "A")
                                                      << QStringLiteral("\ufeffA") << 0 << none << none << false;
        // Without a mark, valid UTF-8 is taken as UTF-8. Anything else is read as Latin-1.
        QTest::newRow("no mark, utf-8")
            << QByteArray("OLD1;M\xc3\x9cLLER-1\n") << QStringLiteral("OLD1;M\u00dcLLER-1\n") << 0 << none
            << none << false;
        QTest::newRow("no mark, latin-1") << QByteArray("OLD1;M\xdcLLER-1\n") << QStringLiteral("OLD1;M\u00dcLLER-1\n")
                                          << 0 << none << none << false;
        // Latin-1 gives every byte its own character, never a replacement.
        QTest::newRow("no mark, latin-1 with the bytes of U+FFFD")
            << QByteArray("\xef\xbf\xbd;\xdc\xff") << QStringLiteral("\u00ef\u00bf\u00bd;\u00dc\u00ff") << 0 << none
            << none << false;
        // A sequence cut short is not valid UTF-8, so the whole file falls back to Latin-1: E7 8E
        // become U+00E7 U+008E.
        QTest::newRow("no mark, utf-8 cut off at the end")
            << QByteArray("A;\xe7\x8e") << QStringLiteral("A;\u00e7\u008e") << 0 << none << none << false;

        QTest::newRow("utf-8 mark, latin-1 bytes") << QByteArray("\xef\xbb\xbf" "A;B\r\nOLD1;M\xdcLLER-1\r\n")
                                                   << none << 2 << "OLD1;M" << "UTF-8" << false;
        // An overlong form, an encoded surrogate and a value above U+10FFFF all count as invalid
        // UTF-8.
        QTest::newRow("utf-8 mark, overlong form") << QByteArray("\xef\xbb\xbf" "A;\xc0\xae") << none << 1 << "A;"
                                                   << "UTF-8" << false;
        QTest::newRow("utf-8 mark, surrogate") << QByteArray("\xef\xbb\xbf\n\nX;\xed\xa0\x80") << none << 3 << "X;"
                                               << "UTF-8" << false;
        QTest::newRow("utf-8 mark, above U+10FFFF") << QByteArray("\xef\xbb\xbf" "A;\xf4\x90\x80\x80") << none << 1
                                                    << "A;" << "UTF-8" << false;
        QTest::newRow("utf-8 mark, cut off at the end") << QByteArray("\xef\xbb\xbf" "A;B\nC;\xe7\x8e") << none << 2
                                                        << "C;" << "UTF-8" << false;
        // A U+FFFD in the text also ends decoding, and the replacement flag marks it.
        QTest::newRow("utf-8 mark, replacement character")
            << QByteArray("\xef\xbb\xbf" "OLD1;M\xef\xbf\xbdLLER-1") << none << 1 << "OLD1;M" << "UTF-8" << true;
        // Without a mark, valid UTF-8 that contains U+FFFD is rejected as UTF-8 rather than
        // falling back to Latin-1.
        QTest::newRow("no mark, utf-8 with a replacement character")
            << QByteArray("A;B\nOLD1;M\xef\xbf\xbdLLER-1\n") << none << 2 << "OLD1;M" << "UTF-8" << true;
        QTest::newRow("utf-16le mark, lone high surrogate")
            << utf16(QStringLiteral("\ufeffA;B\r\nC;") + QChar(0xd800) + QLatin1Char('D'), false) << none << 2 << "C;"
            << "UTF-16LE" << false;
        QTest::newRow("utf-16be mark, lone low surrogate") << utf16(QStringLiteral("\ufeffA;") + QChar(0xdc00), true)
                                                           << none << 1 << "A;" << "UTF-16BE" << false;
        QTest::newRow("utf-16le mark, odd last byte") << utf16(QStringLiteral("\ufeffA;B\n"), false) + 'C' << none << 2
                                                      << "" << "UTF-16LE" << false;
        QTest::newRow("utf-16be mark, replacement character")
            << utf16(QStringLiteral("\ufeffA;\ufffd"), true) << none << 1 << "A;" << "UTF-16BE" << true;
        QTest::newRow("utf-32le mark, above U+10FFFF") << utf32({0xfeff, 'A', '\n', 'B', 0x110000}, false) << none << 2
                                                       << "B" << "UTF-32LE" << false;
        QTest::newRow("utf-32be mark, surrogate") << utf32({0xfeff, 'A', 0xdc00}, true) << none << 1 << "A"
                                                  << "UTF-32BE" << false;
        QTest::newRow("utf-32le mark, cut off") << utf32({0xfeff, 'A'}, false) + QByteArray(3, 'x') << none << 1
                                                << "A" << "UTF-32LE" << false;
    }
    void decodeTextFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QFETCH(int, line);
        KMUndecodableLine bad;
        // On success an optional holding the text is returned. On failure it is empty and bad
        // describes where decoding stopped.
        const std::optional<QString> decoded = ::decodeTextFile(bytes, &bad);
        if (line == 0) {
            QVERIFY(decoded);
            QCOMPARE(*decoded, text);
            return;
        }
        QVERIFY(!decoded);
        QCOMPARE(bad.line, line);
        QTEST(bad.start, "start");
        QTEST(bad.encoding, "encoding");
        QTEST(bad.replacement, "replacement");
    }

    // The box names the line up to where it stops, control characters shown.
    void undecodableLineDescribed()
    {
        // The fields in order are encoding, replacement flag, line number and the decoded start:
        // 70 x, then a NUL, then y.
        KMUndecodableLine bad{QStringLiteral("UTF-8"), false, 7, QString(70, QLatin1Char('x')) + QChar(0) + 'y'};
        const QString text = bad.describe(QStringLiteral("/m/map.txt"));
        QVERIFY2(text.contains(QStringLiteral("/m/map.txt")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("Zeile 7 ist kein gültiges UTF-8")), qPrintable(text));
        // The quote keeps only the end of the line: an ellipsis, the last 55 x, the NUL written as
        // \x00, then y. That is 57 of the 72 characters, and no raw NUL remains.
        QVERIFY2(text.contains(QStringLiteral("\"…") + QString(55, QLatin1Char('x')) + QStringLiteral("\\x00y\"")),
                 qPrintable(text));
        QVERIFY(!text.contains(QChar(0)));
    }

    void clearDirectoryRefuses_data()
    {
        QTest::addColumn<QString>("path");
        // Each of these must be refused: empty or blank paths, the root also when reached through
        // "..", the home folder with or without a trailing slash, and a missing folder.
        QTest::newRow("empty") << QString();
        QTest::newRow("blank") << QStringLiteral("  ");
        QTest::newRow("root") << QStringLiteral("/");
        QTest::newRow("root spelled oddly") << QStringLiteral("/tmp/..");
        QTest::newRow("home") << QDir::homePath();
        QTest::newRow("home with slash") << QDir::homePath() + QLatin1Char('/');
        QTest::newRow("missing") << QuorinTest::workDir() + QStringLiteral("/nothere");
    }

    void clearDirectoryRefuses()
    {
        QFETCH(QString, path);
        // A file in the home folder must survive every refused call.
        touch(QDir::homePath() + QStringLiteral("/precious.txt"));
        QVERIFY(clearKormidaDirectory(path, true, true).bad());
        QVERIFY(QFile::exists(QDir::homePath() + QStringLiteral("/precious.txt")));
    }

    void clearDirectoryEmptiesWithoutFollowingLinks()
    {
        const QString outside = QuorinTest::freshDir(QStringLiteral("outside"));
        touch(outside + QStringLiteral("/keep.txt"));
        const QString temp = QuorinTest::freshDir(QStringLiteral("Temp"));
        touch(temp + QStringLiteral("/a.dcm"));
        touch(temp + QStringLiteral("/sub/b.dcm"));
        // The link points outside the folder. Clearing must remove the link without emptying what
        // it points to.
        QFile::link(outside, temp + QStringLiteral("/link"));
        // Names Qt's listing passes over (Latin-1 bytes under UTF-8) go as well.
        const QByteArray raw = QFile::encodeName(temp);
        // A folder with a raw Latin-1 byte in its name. Inside it goes a file renamed in by raw
        // bytes, neither of which Qt's listing can name.
        QVERIFY(::mkdir(raw + "/M\xfcller", 0755) == 0);
        touch(temp + QStringLiteral("/c.dcm"));
        QVERIFY(::rename(raw + "/c.dcm", raw + "/M\xfcller/\xe4.dcm") == 0);
        // The check must see these names before clearing and find none afterwards.
        QVERIFY(hasUnreadableNamesBelow(temp));
        QVERIFY(clearKormidaDirectory(temp, true, true).good());
        QVERIFY(QFileInfo(temp).isDir());
        // The folder itself stays; only its contents go.
        QVERIFY(QDir(temp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty());
        // rmdir succeeds only on a truly empty folder, so it also proves that the raw-named
        // entries Qt cannot list are gone. The folder is created again afterwards.
        QVERIFY(::rmdir(raw.constData()) == 0); // nothing the listing above could not see is left either
        QVERIFY(QDir().mkpath(temp));
        QVERIFY(!hasUnreadableNamesBelow(temp));
        QVERIFY(QFile::exists(outside + QStringLiteral("/keep.txt")));
    }

    void moveNeverReplaces()
    {
        const QString src = QuorinTest::freshDir(QStringLiteral("move-src"));
        const QString done = QuorinTest::freshDir(QStringLiteral("move-done"));
        touch(src + QStringLiteral("/a.raw"));
        QFile old(done + QStringLiteral("/a.raw"));
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older file");
        old.close();
        // The target name exists, so the move gives NotCopied. The source stays and the older file
        // keeps its bytes.
        QCOMPARE(moveFileNoReplace(src + QStringLiteral("/a.raw"), done + QStringLiteral("/a.raw")),
                 KMMoveResult::NotCopied);
        QVERIFY(QFile::exists(src + QStringLiteral("/a.raw")));
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(old.readAll(), QByteArray("older file"));

        // A dangling link of that name is a name taken too.
        QFile::link(done + QStringLiteral("/nowhere"), done + QStringLiteral("/b.raw"));
        touch(src + QStringLiteral("/b.raw"));
        QCOMPARE(moveFileNoReplace(src + QStringLiteral("/b.raw"), done + QStringLiteral("/b.raw")),
                 KMMoveResult::NotCopied);
        QVERIFY(QFile::exists(src + QStringLiteral("/b.raw")));
        QVERIFY(!QFile::exists(done + QStringLiteral("/nowhere")));

        // A missing source also gives NotCopied.
        QCOMPARE(moveFileNoReplace(src + QStringLiteral("/missing"), done + QStringLiteral("/missing")),
                 KMMoveResult::NotCopied);
    }

    // Within one file system and into another (where the copy goes through a
    // temporary file): the target whole, with the source's time, the source gone.
    void moveKeepsContentAndTime_data()
    {
        QTest::addColumn<QString>("doneRoot");
        QTest::newRow("same file system") << QuorinTest::workDir();
        // /dev/shm is used only when writable, as a second file system, so the move has to copy
        // instead of rename.
        if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
            QTest::newRow("other file system") << QStringLiteral("/dev/shm");
    }

    void moveKeepsContentAndTime()
    {
        QFETCH(QString, doneRoot);
        const QString src = QuorinTest::freshDir(QStringLiteral("move-src2"));
        QTemporaryDir done(doneRoot + QStringLiteral("/quorin-move-XXXXXX"));
        QVERIFY(done.isValid());
        // More than 3 MiB plus an odd tail, filled with i*7, which repeats only every 256 bytes. A
        // dropped, repeated or shifted block would change the comparison.
        QByteArray content(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        for (int i = 0; i < content.size(); ++i)
            content[i] = char(i * 7);
        QFile f(src + QStringLiteral("/big.raw"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        // A fixed past modification time that the target must carry after the move.
        const QDateTime mtime = QDateTime(QDate(2011, 3, 4), QTime(5, 6, 7));
        f.setFileTime(mtime, QFileDevice::FileModificationTime);
        f.close();
        const QString target = done.path() + QStringLiteral("/big.raw");
        QCOMPARE(moveFileNoReplace(f.fileName(), target), KMMoveResult::Moved);
        QVERIFY(!QFile::exists(f.fileName()));
        QFile t(target);
        QVERIFY(t.open(QIODevice::ReadOnly));
        QCOMPARE(t.readAll(), content);
        QCOMPARE(QFileInfo(target).lastModified(), mtime);
        // No temporary file stays behind.
        QCOMPARE(QDir(done.path()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("big.raw")});
    }

    void renameRefusesExistingName()
    {
        const QString dir = QuorinTest::freshDir(QStringLiteral("rename"));
        touch(dir + QStringLiteral("/a"));
        touch(dir + QStringLiteral("/b"));
        QString error;
        bool exists = false;
        // A taken name makes the call fail and sets exists, and the source stays. A free name
        // moves the file and clears exists.
        QVERIFY(!renameNoReplace(dir + QStringLiteral("/a"), dir + QStringLiteral("/b"), &error, &exists));
        QVERIFY(exists);
        QVERIFY(QFile::exists(dir + QStringLiteral("/a")));
        QVERIFY(renameNoReplace(dir + QStringLiteral("/a"), dir + QStringLiteral("/c"), &error, &exists));
        QVERIFY(!exists);
        QVERIFY(!QFile::exists(dir + QStringLiteral("/a")));
    }

    // Into the same and into another file system, with unnamed files and
    // with the named temporary files of file systems that have none.
    void copyBatch_data()
    {
        QTest::addColumn<QString>("targetRoot");
        QTest::addColumn<bool>("unnamed");
        // Up to four rows: each way of writing, into the work folder and, when writable, into
        // /dev/shm.
        for (bool unnamed : {true, false}) {
            const char *way = unnamed ? "unnamed" : "named temporary";
            QTest::newRow(qPrintable(QStringLiteral("same file system, %1").arg(QLatin1String(way))))
                << QuorinTest::workDir() << unnamed;
            if (QFileInfo(QStringLiteral("/dev/shm")).isWritable())
                QTest::newRow(qPrintable(QStringLiteral("other file system, %1").arg(QLatin1String(way))))
                    << QStringLiteral("/dev/shm") << unnamed;
        }
    }

    void copyBatch()
    {
        QFETCH(QString, targetRoot);
        QFETCH(bool, unnamed);
        // The switch applies to the whole process. It is set back to true at the end of the test.
        KMCopyBatch::setUnnamedFiles(unnamed);
        const QString src = QuorinTest::freshDir(QStringLiteral("copy-src"));
        QTemporaryDir target(targetRoot + QStringLiteral("/quorin-copy-XXXXXX"));
        QVERIFY(target.isValid());
        const QString t = target.path();
        // Just over 2 MiB filled with i*13, so a misplaced block would change the comparison.
        QByteArray big(2 * 1024 * 1024 + 5, Qt::Uninitialized);
        for (int i = 0; i < big.size(); ++i)
            big[i] = char(i * 13);
        QVERIFY(QuorinTest::writeFile(src + QStringLiteral("/a.dat"), "first a"));
        QVERIFY(QuorinTest::writeFile(src + QStringLiteral("/sub-a.dat"), "second a"));
        QVERIFY(QuorinTest::writeFile(src + QStringLiteral("/big.dat"), big));
        QVERIFY(QuorinTest::writeFile(src + QStringLiteral("/empty.dat"), QByteArray()));
        QVERIFY(QuorinTest::writeFile(src + QStringLiteral("/kept.dat"), "new kept"));
        // The target already holds kept.dat, and link.dat is a dangling link there. On the source
        // side, big.dat gets mode 0640 to be carried over, and pipe is a fifo with no writer.
        QVERIFY(QuorinTest::writeFile(t + QStringLiteral("/kept.dat"), "old kept"));
        QVERIFY(QFile::link(t + QStringLiteral("/nowhere"), t + QStringLiteral("/link.dat")));
        QVERIFY(QuorinTest::writeFile(src + QStringLiteral("/link.dat"), "link"));
        QVERIFY(::chmod(QFile::encodeName(src + QStringLiteral("/big.dat")).constData(), 0640) == 0);
        QVERIFY(::mkfifo(QFile::encodeName(src + QStringLiteral("/pipe")).constData(), 0600) == 0);

        // The target listing before the batch. The final listing must be this plus exactly the
        // three copies that succeed.
        const QStringList before = QDir(t).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden
                                                     | QDir::System);
        {
            KMCopyBatch copies;
            copies.add(src + QStringLiteral("/a.dat"), t + QStringLiteral("/a.dat"));
            // The earlier add in this batch already claims a.dat, although nothing exists on disk
            // yet, so this copy must fail.
            copies.add(src + QStringLiteral("/sub-a.dat"), t + QStringLiteral("/a.dat")); // the name is taken by then
            copies.add(src + QStringLiteral("/missing.dat"), t + QStringLiteral("/missing.dat"));
            copies.add(src + QStringLiteral("/big.dat"), t + QStringLiteral("/big.dat"));
            copies.add(src + QStringLiteral("/kept.dat"), t + QStringLiteral("/kept.dat"));
            copies.add(src + QStringLiteral("/link.dat"), t + QStringLiteral("/link.dat"));
            // A fifo with no writer would block an open for reading. The batch must refuse it
            // without waiting.
            copies.add(src + QStringLiteral("/pipe"), t + QStringLiteral("/pipe")); // must not block
            copies.add(src + QStringLiteral("/empty.dat"), t + QStringLiteral("/empty.dat"));
            // pending counts every add, including the ones that will fail.
            QCOMPARE(copies.pending(), 8);
            // Nothing has a name before the commit.
            QVERIFY(!QFile::exists(t + QStringLiteral("/a.dat")));
            QVERIFY(!QFile::exists(t + QStringLiteral("/big.dat")));

            // One result per add, in the order of the adds. a, big and empty succeed. sub-a and
            // kept fail with "file exists", and the missing source, the dangling link name and the
            // pipe fail too. The error is empty exactly when ok is set.
            const QVector<KMCopyBatch::Result> results = copies.commit();
            QCOMPARE(copies.pending(), 0);
            QList<bool> ok;
            for (const KMCopyBatch::Result &r : results) {
                ok << r.ok;
                QCOMPARE(r.error.isEmpty(), r.ok);
            }
            QCOMPARE(ok, (QList<bool>{true, false, false, true, false, false, false, true}));
            QCOMPARE(results.at(1).error, QStringLiteral("file exists"));
            QCOMPARE(results.at(4).error, QStringLiteral("file exists"));

            // Copies dropped without a commit leave nothing behind.
            copies.add(src + QStringLiteral("/a.dat"), t + QStringLiteral("/dropped.dat"));
        }
        // The batch was destroyed with dropped.dat added but not committed. The final listing must
        // show neither that name nor any temporary file.
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/a.dat")), QByteArray("first a"));
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/big.dat")), big);
        QVERIFY(QFileInfo(t + QStringLiteral("/empty.dat")).isFile());
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/empty.dat")), QByteArray());
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/kept.dat")), QByteArray("old kept"));
        // The dangling link was not followed, so its target was never created.
        QVERIFY(!QFile::exists(t + QStringLiteral("/nowhere")));
        // In Qt's permission flags, 0x0777 masks the user, group and other bits. 0x0640 is
        // ReadUser|WriteUser|ReadGroup, which is mode 0640 carried over from the source.
        QCOMPARE(QFileInfo(t + QStringLiteral("/big.dat")).permissions() & 0x0777, QFileDevice::Permissions(0x0640));
        QStringList expected = before + QStringList{QStringLiteral("a.dat"), QStringLiteral("big.dat"),
                                                    QStringLiteral("empty.dat")};
        expected.sort();
        QCOMPARE(QDir(t).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                                   QDir::Name),
                 expected);
        // Restores the process-wide switch for the tests that follow.
        KMCopyBatch::setUnnamedFiles(true);
    }

    void copyBatchIsDueWhenFull()
    {
        const QString src = QuorinTest::freshDir(QStringLiteral("copy-due"));
        touch(src + QStringLiteral("/x"));
        KMCopyBatch copies;
        QVERIFY(!copies.isDue());
        // maxFiles - 1 adds leave the batch not due, and the maxFiles-th add makes it due. Commit
        // returns one result per add and empties the batch.
        for (int i = 0; i < KMCopyBatch::maxFiles - 1; ++i)
            copies.add(src + QStringLiteral("/x"), src + QStringLiteral("/copy%1").arg(i));
        QVERIFY(!copies.isDue());
        copies.add(src + QStringLiteral("/x"), src + QStringLiteral("/last"));
        QVERIFY(copies.isDue());
        QCOMPARE(copies.commit().size(), KMCopyBatch::maxFiles);
        QVERIFY(!copies.isDue());
    }

    // A group handed to the worker is named while the next one is written;
    // each group's results come in the order of its adds, and a name the
    // group in flight takes fails in the next group rather than being replaced.
    void copyBatchCommitsOneGroupWhileTheNextIsWritten()
    {
        const QString src = QuorinTest::freshDir(QStringLiteral("copy-halves"));
        const QString t = QuorinTest::freshDir(QStringLiteral("copy-halves-target"));
        for (const char *name : {"a", "b", "c"}) {
            QFile f(src + QLatin1Char('/') + QLatin1String(name));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("content ") + name);
        }
        KMCopyBatch copies;
        // With no group in flight, finishCommit returns nothing.
        QVERIFY(copies.finishCommit().isEmpty());
        copies.add(src + QStringLiteral("/a"), t + QStringLiteral("/a"));
        copies.add(src + QStringLiteral("/b"), t + QStringLiteral("/b"));
        // startCommit hands the current group to the worker. The batch counts as committing and
        // starts again with no pending copies.
        copies.startCommit();
        QVERIFY(copies.committing());
        QCOMPARE(copies.pending(), 0);
        // The group in flight claims /b, so this copy must fail in the second group instead of
        // replacing it.
        copies.add(src + QStringLiteral("/c"), t + QStringLiteral("/b"));
        copies.add(src + QStringLiteral("/c"), t + QStringLiteral("/c"));
        // The first group's results: both of its copies succeed.
        const QVector<KMCopyBatch::Result> first = copies.finishCommit();
        QVERIFY(!copies.committing());
        QCOMPARE(first.size(), 2);
        QVERIFY(first.at(0).ok && first.at(1).ok);
        // The second group: /b is refused with "file exists" and keeps the first group's content,
        // while /c succeeds.
        const QVector<KMCopyBatch::Result> second = copies.commit();
        QCOMPARE(second.size(), 2);
        QVERIFY(!second.at(0).ok);
        QCOMPARE(second.at(0).error, QStringLiteral("file exists"));
        QVERIFY(second.at(1).ok);
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/b")), QByteArray("content b"));
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/c")), QByteArray("content c"));

        // A group still with the worker when the batch goes is named all the same.
        {
            KMCopyBatch last;
            last.add(src + QStringLiteral("/a"), t + QStringLiteral("/late"));
            // The batch goes out of scope with this group handed over but not finished. /late must
            // still get its name.
            last.startCommit();
        }
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/late")), QByteArray("content a"));
    }

    // Several groups with workers at once name their copies in the order
    // they were handed over; the folder's names, read once, do not decide
    // alone: a name that came later is refused, one that went is copied.
    void copyBatchGroupsInFlightAndTheFolderChanging()
    {
        const QString src = QuorinTest::freshDir(QStringLiteral("copy-flight"));
        const QString t = QuorinTest::freshDir(QStringLiteral("copy-flight-target"));
        for (int i = 0; i < 4; ++i)
            QVERIFY(QuorinTest::writeFile(src + QStringLiteral("/%1").arg(i), QByteArray("content ") + QByteArray::number(i)));
        QVERIFY(QuorinTest::writeFile(t + QStringLiteral("/gone"), "old"));

        KMCopyBatch copies;
        copies.add(src + QStringLiteral("/0"), t + QStringLiteral("/x")); // reads the folder
        // After the folder was read, one name appears and another disappears behind the batch.
        QVERIFY(QuorinTest::writeFile(t + QStringLiteral("/late"), "someone else's"));
        QVERIFY(QFile::remove(t + QStringLiteral("/gone")));
        copies.startCommit();
        // The second group: /late now exists on disk and is refused, even though the folder read
        // said it was free. /gone was removed and is copied.
        copies.add(src + QStringLiteral("/1"), t + QStringLiteral("/late"));
        copies.add(src + QStringLiteral("/1"), t + QStringLiteral("/gone"));
        copies.startCommit();
        // The third group: /x was claimed by the first group, so it fails. /y succeeds.
        copies.add(src + QStringLiteral("/2"), t + QStringLiteral("/x"));
        copies.add(src + QStringLiteral("/3"), t + QStringLiteral("/y"));
        copies.startCommit();
        // All three groups are with workers at once.
        QCOMPARE(copies.groupsCommitting(), 3);

        QList<QList<bool>> ok;
        // finishCommit returns one group's results per call, in the order the groups were handed
        // over, until none is left.
        while (copies.committing()) {
            QList<bool> group;
            for (const KMCopyBatch::Result &r : copies.finishCommit())
                group << r.ok;
            ok << group;
        }
        QCOMPARE(ok, (QList<QList<bool>>{{true}, {false, true}, {false, true}}));
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/x")), QByteArray("content 0"));
        // The name that appeared after the folder read keeps the other program's content.
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/late")), QByteArray("someone else's"));
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/gone")), QByteArray("content 1"));
        QCOMPARE(QuorinTest::readFile(t + QStringLiteral("/y")), QByteArray("content 3"));
    }
};

QUORIN_TEST_MAIN(TestFiles)
#include "tst_files.moc"

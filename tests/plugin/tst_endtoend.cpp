// The tool end to end with the real plug-in: each row runs the built
// tarnelTool on a fresh fixture file and checks its exit status, its exact
// standard error, its empty standard output, and the file afterwards as the
// reference engine (encrypted) or Debian's sqlite3 shell (plain) reads it.
// The tool runs in the locale TARNEL_TOOL_LOCALE names (C.UTF-8 without
// it): its whole line is the same in every locale, as it loads no
// translation, but for the system's own words (strerror's).

#include "support.h"
#include "testplatform.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <utility>

namespace {

// Rowids with a gap and a header value: a key operation keeps both.
const QStringList kContentSql = {
    QStringLiteral("CREATE TABLE t(a, b)"),
    QStringLiteral("INSERT INTO t(rowid, a, b) VALUES(1, 1, 'one'), (3, NULL, x'00ff')"),
    QStringLiteral("PRAGMA user_version=7"),
};
// Everything a case must preserve is folded into one string, so a single comparison covers the
// rowids, the values with their types and the header. quote() keeps NULL, text and blobs apart,
// which a plain conversion to text would blur.
const QString kContentQuery = QStringLiteral(
    "SELECT (SELECT group_concat(rowid || '=' || quote(a) || ',' || quote(b), ';') FROM t)"
    " || '|' || (SELECT user_version FROM pragma_user_version)");
// Row 1 gives 1=1,'one' and row 3 gives 3=NULL,X'00FF', joined by a semicolon. The user_version 7
// follows after the bar. The missing 2 shows that the rows were not renumbered.
const QString kContent = QStringLiteral("1=1,'one';3=NULL,X'00FF'|7");
// An empty database has no table t, so kContentQuery would fail on it. Counting the schema entries
// works on any database and must give 0 here.
const QString kEmptyQuery = QStringLiteral("SELECT count(*) FROM sqlite_schema");

// The x'...' form with 64 hex digits is what SQLCipher takes as the 32-byte key itself, with no
// derivation from a password. The tool has to hand it on untouched for the reference engine to
// agree.
const QString kRawKey = QStringLiteral("x'2dd29ca851e7b56e4697b0e1f08507293d761a05ce4d1b628663f411a8086d99'");

} // namespace

// Qt Test calls the private slots in the order of their declaration and pairs commands() with the
// rows of commands_data() by name. The cases share only m_dir, where commands() takes a numbered
// directory for each row and the command-line test uses a file of its own.
class EndToEndTest : public QObject
{
    Q_OBJECT

private slots:
    // Runs once before the other slots. If a check in it fails, Qt Test runs none of them, so a
    // broken setup shows as one failure and not as one for each row.
    void initTestCase();
    void commands_data();
    void commands();
    void passwordsLeaveTheCommandLine();

private:
    // Returns void because QVERIFY and QCOMPARE leave the function with a bare return when they
    // fail.
    void makeFixture(const QString &kind, const QString &key, const QString &path);
    // Removes itself with its contents when the test object goes, so the cases need no clean-up of
    // their own.
    QTemporaryDir m_dir;
};

void EndToEndTest::initTestCase()
{
    // An invalid temporary directory would give every case a useless path, so this is checked
    // before anything is built on it.
    QVERIFY(m_dir.isValid());
    QVERIFY2(support::hasToolLocale(), qPrintable(QStringLiteral("the locale %1 is not installed (scripts/install-deps.sh "
                                                                 "makes it)").arg(support::toolLocale())));
    // A tool that runs as another user reaches the case directories.
    QString whyNot;
    // QTemporaryDir makes its directory for the owner alone, and without search permission here
    // another user could not get to a file below it, whatever that file's own mode. Where the
    // platform has no such modes nothing is done, and the rows that depend on them skip themselves
    // later.
    if (testplatform::hasLinksModesOwners(&whyNot))
        QVERIFY(testplatform::setMode(m_dir.path(), 0755));
    // Fixtures "encrypted here" are made through the plug-in in this process.
    QCoreApplication::addLibraryPath(support::pluginParent());
    // Has to come after addLibraryPath(), as Qt looks for driver plug-ins only in the library
    // paths it knows.
    QVERIFY(QSqlDatabase::isDriverAvailable(QStringLiteral("SQLITECIPHER")));
    QVERIFY2(QFileInfo::exists(QStringLiteral(TARNEL_ORACLE)), "the reference engine's script is missing");
}

void EndToEndTest::makeFixture(const QString &kind, const QString &key, const QString &path)
{
    // "<kind>, linked": the file also has a second name, other.db;
    // "<kind>, cut short": its last page lost its end; "<kind>, directory
    // flush fails", "<kind>, writes refused", "<kind>, locked", "<kind>,
    // mode 000", "<kind>, mode 200": see commands().
    const QString modifier = kind.section(QLatin1String(", "), 1);
    // The part after the first ", " is the modifier. For "here, linked" the kind is "here" and the
    // modifier "linked"; a bare "here" gives an empty modifier and goes straight to the cases
    // below.
    if (!modifier.isEmpty()) {
        // The recursive call makes the complete base file first, because a modifier changes or
        // later restricts a finished file. It passes on only the part before the comma, so it does
        // not recurse again.
        makeFixture(kind.section(QLatin1String(", "), 0, 0), key, path);
        if (modifier == QLatin1String("linked")) {
            const QString other = QFileInfo(path).absolutePath() + QStringLiteral("/other.db");
            QVERIFY(testplatform::makeHardLink(path, other));
        } else if (modifier == QLatin1String("cut short")) {
            // The header keeps its page count while the file loses part of its last page. With two
            // pages of 4096 bytes, 8192 bytes become 7192, which no longer matches what the header
            // states.
            QVERIFY(QFile::resize(path, QFileInfo(path).size() - 1000));
        } else {
            // These modifiers change nothing here, since they concern how the tool is run, and
            // commands() reads them from the fixture's name again. The check makes a misspelt
            // modifier fail, where it would otherwise pass as an ordinary file.
            QVERIFY2(modifier == QLatin1String("directory flush fails") || modifier == QLatin1String("writes refused")
                         || modifier == QLatin1String("locked") || modifier.startsWith(QLatin1String("mode ")),
                     qPrintable(modifier));
        }
        return;
    }
    if (kind == QLatin1String("plain")) {
        const support::Rows made = support::plainSqlite(path, {kContentSql.join(QLatin1String(";"))});
        QVERIFY2(made.ok, qPrintable(made.error));
    } else if (kind == QLatin1String("reference")) {
        const support::Rows made = support::reference(path, key, kContentSql);
        QVERIFY2(made.ok, qPrintable(made.error));
    } else if (kind == QLatin1String("here") || kind == QLatin1String("told")) {
        // "told": settings other than the defaults, which only the connect
        // options can tell (fewer key derivation iterations).
        {
            // The inner block ends the life of the query and then of the database handle before
            // removeDatabase() is called. Qt warns that a connection is still in use if a handle
            // outlives that call.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), QStringLiteral("fixture"));
            db.setDatabaseName(path);
            db.setPassword(key);
            // The iteration count is not found by opening the file: whoever opens it must be told
            // the same number. The tool gets no such option, so even the right password fails on
            // this fixture, and the "told settings" rows expect the wrong-password text.
            if (kind == QLatin1String("told"))
                db.setConnectOptions(QStringLiteral("QSQLITE_KDF_ITER=1000"));
            QVERIFY2(db.open(), qPrintable(db.lastError().text()));
            QSqlQuery q(db);
            for (const QString &sql : kContentSql)
                QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("fixture"));
    } else if (kind == QLatin1String("empty")) {
        // A file of zero bytes is a valid empty database to SQLite, but holds nothing that could
        // be decrypted. The commands therefore differ on it: encrypt succeeds, while decrypt and
        // mod_psd refuse.
        QVERIFY(support::writeFile(path, QByteArray()));
    } else if (kind == QLatin1String("junk")) {
        // 6000 bytes is well above the 511 of the longest "short" fixture, so this file is refused
        // for its contents and not for its length.
        QByteArray junk(6000, '\0');
        // A fixed seed gives the same bytes in each run, so a failure can be repeated. The seed
        // must not be zero, as the shifts and exclusive ors below would then yield zeros for ever.
        quint32 x = 2463534242u;
        for (char &c : junk) {
            // One step of a 32-bit xorshift generator. The commas put the three updates in order,
            // each working on the result of the one before, and bits shifted out of the unsigned
            // value are simply dropped.
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            c = char(x);
        }
        QVERIFY(support::writeFile(path, junk));
    } else if (kind.startsWith(QLatin1String("short "))) {
        // Shorter than the smallest page: junk, after the start of a plain
        // header for "short N plain header".
        const int size = kind.mid(6).section(QLatin1Char(' '), 0, 0).toInt();
        // The explicit length of 16 keeps the closing NUL, which belongs to SQLite's header
        // string. For "short 100 plain header" the size read above is 100, so 84 more bytes follow
        // this start.
        QByteArray bytes = kind.endsWith(QLatin1String("plain header")) ? QByteArray("SQLite format 3\0", 16)
                                                                        : QByteArray();
        // Starts at the current length, so a header already there is kept. Without one the first
        // byte is 11 and not the "S" of a plain header, which keeps the two sorts of short file
        // distinct.
        for (int i = bytes.size(); i < size; ++i)
            bytes += char(i * 37 + 11);
        QVERIFY(support::writeFile(path, bytes));
    } else if (kind == QLatin1String("directory")) {
        // The directory gets the very path at which the tool expects a database file.
        QVERIFY(QDir().mkpath(path));
    } else {
        // Nothing is created for "missing". Any other name that reaches this point is a mistake in
        // a row and fails the comparison.
        QCOMPARE(kind, QStringLiteral("missing"));
    }
}

void EndToEndTest::commands_data()
{
    // Each row must stream its values in the order of these columns and with their types. A string
    // literal is stored as a QString, so it fits the text columns as it stands.
    QTest::addColumn<QString>("fixture");      // plain, here, told, reference, empty, junk, short N, directory, missing;
                                               // ", linked"
    QTest::addColumn<QString>("fixtureKey");   // key of an encrypted fixture
    // The markers stand in for paths that do not exist yet while the rows are built. commands()
    // replaces them once it has made the case's directory.
    QTest::addColumn<QStringList>("arguments"); // "@db" stands for the path; "@link" for a symbolic link
                                                // to it, "@dirlink" for it through a linked directory
    QTest::addColumn<int>("exitCode");
    // The markers for system errors are needed because strerror's words depend on the tool's
    // locale, so they cannot be written into the table.
    QTest::addColumn<QString>("stderrLine");   // without its newline; empty: nothing written; "@EPERM",
                                               // "@EIO": the system's text for these
    QTest::addColumn<QString>("after");        // unchanged, plain, encrypted
    // Read only for rows whose file ends up encrypted, where the reference engine must open the
    // file with this key.
    QTest::addColumn<QString>("afterKey");     // key the file has afterwards
    // An empty value leaves the check out, as for a file that was plain before or one re-keyed to
    // the same password.
    QTest::addColumn<QString>("goneKey");      // key that must no longer open it

    const QString db = QStringLiteral("@db");
    // Stands for "nothing" in several columns: no key, no line on standard error, or no key that
    // must have stopped working.
    const QString none;
    const QString pw1 = QStringLiteral("pw one");
    const QString quotes = QStringLiteral("it's \"quoted\"");
    // Files encrypted already and junk share this text, as neither starts with a plain SQLite
    // header. That is why the line says only that the file may be encrypted.
    const QString notPlain = QStringLiteral("操作失败: cannot encrypt @db: not a plain SQLite database (it may be encrypted already)");
    // One text serves a wrong password, other cipher settings and plain junk. All three show up
    // alike, as a first page that does not decrypt, so the rows for each of them expect it.
    const QString wrong = QStringLiteral("wrong password, or the file uses settings other than SQLCipher's defaults; if so, tell them with the connect options QSQLITE_CIPHER_COMPATIBILITY, QSQLITE_CIPHER_PAGE_SIZE, QSQLITE_KDF_ITER, QSQLITE_CIPHER_HMAC_ALGORITHM, QSQLITE_CIPHER_KDF_ALGORITHM, QSQLITE_CIPHER_USE_HMAC, QSQLITE_CIPHER_PLAINTEXT_HEADER_SIZE, QSQLITE_CIPHER_SALT");
    const QString wrongDecrypt = QStringLiteral("操作失败: cannot decrypt @db: ") + wrong;
    // A failed open: SQLite's text, then the driver's, which names the file.
    const QString wrongOpen = QStringLiteral("改密码失败: file is not a database (") + wrong + QStringLiteral(") Error opening database");
    // Has neither of the two "failed" prefixes and is the same for all three commands.
    const QString missing = QStringLiteral("数据库文件不存在: @db");
    const QString links = QStringLiteral("the file has 2 hard links, and the other name would keep its old contents");
    // By this point the new file is already in place. The rows that use this text therefore expect
    // exit status 1 together with a changed file.
    const QString dirFlush = QStringLiteral("but flushing its directory failed (@EIO), so a crash may still "
                                            "bring back the old file");
    // Builds the list as command, path, passwords. The path comes last among the parameters so
    // that most rows can leave it to its default, and only the rows about links name another.
    auto args = [&](const char *command, std::initializer_list<QString> passwords, const QString &path = QStringLiteral("@db")) {
        QStringList list{QString::fromLatin1(command), path};
        for (const QString &p : passwords)
            list << p;
        return list;
    };

    // encrypt
    QTest::newRow("encrypt plain") << "plain" << none << args("encrypt", {pw1}) << 0 << none << "encrypted" << pw1 << none;
    // Both sorts of quote are in this password, so it would break or change if it were put into an
    // SQL statement without proper quoting.
    QTest::newRow("encrypt, quotes") << "plain" << none << args("encrypt", {quotes}) << 0 << none << "encrypted" << quotes << none;
    // QString::arg() would replace a "%1" in a text it fills in, so a password of just that shows
    // whether it ever passes through such a template.
    QTest::newRow("encrypt, place marker") << "plain" << none << args("encrypt", {"%1"}) << 0 << none << "encrypted" << "%1" << none;
    // The trimmed password must not open the result. Without that second check, a tool that strips
    // blanks could only be noticed by the first key failing.
    QTest::newRow("encrypt, blanks") << "plain" << none << args("encrypt", {" two  blanks "}) << 0 << none << "encrypted"
                                     << " two  blanks " << "two  blanks";
    QTest::newRow("encrypt, Chinese") << "plain" << none << args("encrypt", {"中文密码"}) << 0 << none << "encrypted" << "中文密码" << none;
    // The reference engine opens the result with the same x'...' text, so both sides must take it
    // as a raw key and not as a password.
    QTest::newRow("encrypt, raw key") << "plain" << none << args("encrypt", {kRawKey}) << 0 << none << "encrypted" << kRawKey << none;
    // Success here means a real encrypted database with no tables, which commands() reads with
    // kEmptyQuery.
    QTest::newRow("encrypt empty file") << "empty" << none << args("encrypt", {pw1}) << 0 << none << "encrypted" << pw1 << none;
    // The password is the one the file already has, and the command is still refused: encrypting
    // twice is an error, not a silent success.
    QTest::newRow("encrypt encrypted here") << "here" << pw1 << args("encrypt", {pw1}) << 1 << notPlain << "unchanged" << none << none;
    QTest::newRow("encrypt encrypted by reference") << "reference" << pw1 << args("encrypt", {pw1}) << 1 << notPlain << "unchanged"
                                                     << none << none;
    QTest::newRow("encrypt junk") << "junk" << none << args("encrypt", {pw1}) << 1 << notPlain << "unchanged" << none << none;
    QTest::newRow("encrypt directory") << "directory" << none << args("encrypt", {pw1}) << 1
                                       << "操作失败: cannot encrypt @db: it is a directory" << "unchanged" << none << none;
    QTest::newRow("encrypt missing") << "missing" << none << args("encrypt", {pw1}) << 1 << missing << "unchanged" << none << none;
    // Refused before anything is written, so a damaged file is not turned into an encrypted copy
    // of its damage.
    QTest::newRow("encrypt plain cut short") << "plain, cut short" << none << args("encrypt", {pw1}) << 1
                                             << "操作失败: cannot encrypt @db: the file is shorter than its header says"
                                             << "unchanged" << none << none;
    // The exit status is 1 although the file is encrypted, and the password must open it. A caller
    // that sees the failure must not assume that the old file is still there.
    QTest::newRow("encrypt, directory flush fails") << "plain, directory flush fails" << none << args("encrypt", {pw1}) << 1
                                                    << "操作失败: cannot encrypt @db: the file was encrypted, " + dirFlush
                                                    << "encrypted" << pw1 << none;
    // Replacing the file under one name would leave the plain contents readable under the other,
    // so the file has to stay as it was.
    QTest::newRow("encrypt, second hard link") << "plain, linked" << none << args("encrypt", {pw1}) << 1
                                               << "操作失败: cannot encrypt @db: " + links << "unchanged" << none << none;

    // decrypt
    QTest::newRow("decrypt encrypted here") << "here" << pw1 << args("decrypt", {pw1}) << 0 << none << "plain" << none << none;
    QTest::newRow("decrypt here, quotes and place marker") << "here" << "%1 it's" << args("decrypt", {"%1 it's"}) << 0 << none
                                                           << "plain" << none << none;
    // The fixtures made by the reference engine test the other direction: a file this plug-in did
    // not write must be readable by it too.
    QTest::newRow("decrypt encrypted by reference") << "reference" << "ref key" << args("decrypt", {"ref key"}) << 0 << none
                                                     << "plain" << none << none;
    QTest::newRow("decrypt reference, Chinese and blanks") << "reference" << " 密 码 " << args("decrypt", {" 密 码 "}) << 0
                                                           << none << "plain" << none << none;
    QTest::newRow("decrypt reference, raw key") << "reference" << kRawKey << args("decrypt", {kRawKey}) << 0 << none << "plain"
                                                << none << none;
    // Differs from the right password only in the case of one letter, so a comparison that ignores
    // case would be caught.
    QTest::newRow("decrypt, wrong password") << "here" << pw1 << args("decrypt", {"pw One"}) << 1 << wrongDecrypt << "unchanged"
                                             << none << none;
    // Differs only by a blank at the end, which catches trimming on the way in: a trimmed password
    // would be right and the command would succeed.
    QTest::newRow("decrypt reference, wrong password") << "reference" << "ref key" << args("decrypt", {"ref key "}) << 1
                                                       << wrongDecrypt << "unchanged" << none << none;
    QTest::newRow("decrypt plain") << "plain" << none << args("decrypt", {pw1}) << 1
                                   << "操作失败: cannot decrypt @db: the database is not encrypted" << "unchanged" << none << none;
    // Junk cannot be told from a database encrypted with another key, hence the wrong-password
    // text here.
    QTest::newRow("decrypt junk") << "junk" << none << args("decrypt", {pw1}) << 1 << wrongDecrypt << "unchanged" << none << none;
    QTest::newRow("decrypt empty file") << "empty" << none << args("decrypt", {pw1}) << 1
                                        << "操作失败: cannot decrypt @db: the file is empty, not an encrypted database"
                                        << "unchanged" << none << none;
    QTest::newRow("decrypt directory") << "directory" << none << args("decrypt", {pw1}) << 1
                                       << "操作失败: cannot decrypt @db: it is a directory" << "unchanged" << none << none;
    QTest::newRow("decrypt missing") << "missing" << none << args("decrypt", {pw1}) << 1 << missing << "unchanged" << none << none;
    QTest::newRow("decrypt, second hard link") << "here, linked" << pw1 << args("decrypt", {pw1}) << 1
                                               << "操作失败: cannot decrypt @db: " + links << "unchanged" << none << none;

    // mod_psd
    QTest::newRow("re-key encrypted here") << "here" << pw1 << args("mod_psd", {pw1, "pw two"}) << 0 << none << "encrypted"
                                           << "pw two" << pw1;
    // The doubled quote is part of the password. If the tool or the driver turned it into a single
    // one, the reference engine could not open the file with the text given here.
    QTest::newRow("re-key reference, quotes in new") << "reference" << "ref key" << args("mod_psd", {"ref key", "it''s 'x'"})
                                                     << 0 << none << "encrypted" << "it''s 'x'" << "ref key";
    QTest::newRow("re-key, place markers and blanks") << "here" << pw1 << args("mod_psd", {pw1, "%1 %2 "}) << 0 << none
                                                      << "encrypted" << "%1 %2 " << pw1;
    QTest::newRow("re-key reference, Chinese") << "reference" << "旧密码" << args("mod_psd", {"旧密码", "新 密码"}) << 0 << none
                                               << "encrypted" << "新 密码" << "旧密码";
    QTest::newRow("re-key to raw key") << "here" << pw1 << args("mod_psd", {pw1, kRawKey}) << 0 << none << "encrypted"
                                       << kRawKey << pw1;
    QTest::newRow("re-key from raw key") << "reference" << kRawKey << args("mod_psd", {kRawKey, quotes}) << 0 << none
                                         << "encrypted" << quotes << kRawKey;
    // No key may be listed as gone, since the old password is the new one and must go on working.
    QTest::newRow("re-key to the same password") << "here" << pw1 << args("mod_psd", {pw1, pw1}) << 0 << none << "encrypted"
                                                 << pw1 << none;
    QTest::newRow("re-key, wrong old password") << "here" << pw1 << args("mod_psd", {"pw1", "pw two"}) << 1 << wrongOpen
                                                << "unchanged" << none << none;
    QTest::newRow("re-key reference, wrong old password") << "reference" << "ref key" << args("mod_psd", {"REF KEY", "x"})
                                                          << 1 << wrongOpen << "unchanged" << none << none;
    // The driver already refuses the open, so the line has the driver's form and not the "cannot
    // re-key @db" form of a failure in the re-key itself.
    QTest::newRow("re-key plain") << "plain" << none << args("mod_psd", {pw1, "pw two"}) << 1
                                  << "改密码失败: file is not a database (the database is not encrypted) Error opening database" << "unchanged"
                                  << none << none;
    QTest::newRow("re-key junk") << "junk" << none << args("mod_psd", {pw1, "pw two"}) << 1 << wrongOpen << "unchanged" << none
                                 << none;
    // The driver opens an empty file without complaint, so the refusal comes one step later, from
    // the re-key. That is why this line names the file, unlike the one for junk.
    QTest::newRow("re-key empty file") << "empty" << none << args("mod_psd", {pw1, "pw two"}) << 1
                                       << "改密码失败: cannot re-key @db: the file is empty, not an encrypted database"
                                       << "unchanged" << none << none;
    QTest::newRow("re-key directory") << "directory" << none << args("mod_psd", {pw1, "pw two"}) << 1
                                      << "改密码失败: unable to open database file Error opening database" << "unchanged" << none << none;
    QTest::newRow("re-key missing") << "missing" << none << args("mod_psd", {pw1, "pw two"}) << 1 << missing << "unchanged"
                                    << none << none;

    // files too short to hold a page: refused by every command, unchanged
    for (const int size : {1, 100, 511}) {
        // With size 100 this gives the fixture "short 100" and the ending "(100 bytes)". 511 is
        // one byte below SQLite's smallest page of 512, and so tests the edge of the limit.
        const QString fixture = QStringLiteral("short %1").arg(size);
        const QString why = QStringLiteral(": the file is too short to be a database (%1 bytes)").arg(size);
        QTest::newRow(qPrintable(QStringLiteral("encrypt, %1 bytes").arg(size)))
            << fixture << none << args("encrypt", {pw1}) << 1 << "操作失败: cannot encrypt @db" + why << "unchanged" << none
            << none;
        QTest::newRow(qPrintable(QStringLiteral("decrypt, %1 bytes").arg(size)))
            << fixture << none << args("decrypt", {pw1}) << 1 << "操作失败: cannot decrypt @db" + why << "unchanged" << none
            << none;
        // mod_psd opens the file through the driver first, which refuses
        // it as too short for a page; on Linux it takes a file of one byte
        // for an empty database, and the re-key refuses it
#ifdef Q_OS_WIN
        const bool reachesRekey = false;
#else
        const bool reachesRekey = size == 1;
#endif
        // The driver's form of the same cause: the explanation stands inside brackets between
        // SQLite's text and the driver's, and the path does not appear.
        const QString tooShort = QStringLiteral("改密码失败: file is not a database (the file is too short to be a "
                                                "database (%1 bytes)) Error opening database")
                                     .arg(size);
        QTest::newRow(qPrintable(QStringLiteral("re-key, %1 bytes").arg(size)))
            << fixture << none << args("mod_psd", {pw1, "pw two"}) << 1
            << (reachesRekey ? "改密码失败: cannot re-key @db" + why : tooShort) << "unchanged" << none << none;
    }
    // Sixteen bytes of genuine header and then filler. It shows which test comes first where a
    // file is both too short and apparently plain.
    const QString shortPlain = QStringLiteral("short 100 plain header");
    const QString shortWhy = QStringLiteral(": the file is too short to be a database (100 bytes)");
    // The length decides here: although the header looks right, the text is the same as for 100
    // bytes of junk.
    QTest::newRow("encrypt, 100 bytes, plain header") << shortPlain << none << args("encrypt", {pw1}) << 1
                                                      << "操作失败: cannot encrypt @db" + shortWhy << "unchanged" << none << none;
    QTest::newRow("decrypt, 100 bytes, plain header") << shortPlain << none << args("decrypt", {pw1}) << 1
                                                      << "操作失败: cannot decrypt @db" + shortWhy << "unchanged" << none << none;
    // Here the plain header decides: the driver reports a database that is not encrypted, not a
    // short file, so this row differs from "re-key, 100 bytes".
    QTest::newRow("re-key, 100 bytes, plain header")
        << shortPlain << none << args("mod_psd", {pw1, "pw two"}) << 1
        << "改密码失败: file is not a database (the database is not encrypted) Error opening database" << "unchanged"
        << none << none;

    // through symbolic links: the link stays, the file it names changes
    const QString link = QStringLiteral("@link");
    const QString dirLink = QStringLiteral("@dirlink");
    // Only the path argument differs from the plain row. The checks after the run read the real
    // file and then make sure that the link is still a link.
    QTest::newRow("encrypt through a link") << "plain" << none << args("encrypt", {pw1}, link) << 0 << none << "encrypted"
                                            << pw1 << none;
    // The last part of the path is an ordinary file and only its directory is a link, so code that
    // looks at the last part alone would not notice it.
    QTest::newRow("encrypt through a linked directory") << "plain" << none << args("encrypt", {pw1}, dirLink) << 0 << none
                                                        << "encrypted" << pw1 << none;
    QTest::newRow("decrypt through a link") << "reference" << pw1 << args("decrypt", {pw1}, link) << 0 << none << "plain"
                                            << none << none;
    QTest::newRow("decrypt through a linked directory") << "here" << pw1 << args("decrypt", {pw1}, dirLink) << 0 << none
                                                        << "plain" << none << none;
    QTest::newRow("re-key through a link") << "here" << pw1 << args("mod_psd", {pw1, "pw two"}, link) << 0 << none
                                           << "encrypted" << "pw two" << pw1;
    QTest::newRow("re-key through a linked directory") << "reference" << pw1 << args("mod_psd", {pw1, "pw two"}, dirLink)
                                                       << 0 << none << "encrypted" << "pw two" << pw1;
    QTest::newRow("re-key through a link, wrong old password") << "here" << pw1 << args("mod_psd", {"pw1", "x"}, link) << 1
                                                               << wrongOpen << "unchanged" << none << none;
    // As with encrypt, the failure comes after the change: the new password must open the file and
    // the old one must not.
    QTest::newRow("re-key, directory flush fails") << "here, directory flush fails" << pw1 << args("mod_psd", {pw1, "pw two"})
                                                   << 1 << "改密码失败: cannot re-key @db: the file was re-keyed, " + dirFlush
                                                   << "encrypted" << "pw two" << pw1;
    QTest::newRow("re-key, second hard link") << "here, linked" << pw1 << args("mod_psd", {pw1, "pw two"}) << 1
                                              << "改密码失败: cannot re-key @db: " + links << "unchanged" << none << none;

    // What a user meets, the whole line: each cause in the same words from
    // every command that meets it.
    QTest::newRow("decrypt, told settings") << "told" << pw1 << args("decrypt", {pw1}) << 1 << wrongDecrypt << "unchanged"
                                            << none << none;
    QTest::newRow("re-key, told settings") << "told" << pw1 << args("mod_psd", {pw1, "pw two"}) << 1 << wrongOpen
                                           << "unchanged" << none << none;
    // One cause met by all three commands, on a plain file for encrypt and
    // on one encrypted here for the others: what each one says after its
    // "operation failed" or "password change failed".
    auto allCommands = [&](const QString &cause, const QString &encryptText, const QString &decryptText,
                           const QString &rekeyText) {
        // The cause serves twice, in the row's name and as the fixture's modifier. "locked" gives
        // the row "encrypt, locked" on the fixture "plain, locked", so its spelling must be one
        // that makeFixture() accepts.
        QTest::newRow(qPrintable("encrypt, " + cause)) << "plain, " + cause << none << args("encrypt", {pw1}) << 1
                                                       << "操作失败: " + encryptText << "unchanged" << none << none;
        // The fixture is encrypted with the password given, so the cause is the only thing that
        // can make the command fail.
        QTest::newRow(qPrintable("decrypt, " + cause)) << "here, " + cause << pw1 << args("decrypt", {pw1}) << 1
                                                       << "操作失败: " + decryptText << "unchanged" << none << none;
        QTest::newRow(qPrintable("re-key, " + cause)) << "here, " + cause << pw1 << args("mod_psd", {pw1, "pw two"})
                                                      << 1 << "改密码失败: " + rekeyText << "unchanged" << none << none;
    };
    const QString locked = QStringLiteral("the database is locked by another connection");
    // The re-key text has no "cannot re-key @db", because the lock already stops the driver's
    // open.
    allCommands(QStringLiteral("locked"), "cannot encrypt @db: " + locked, "cannot decrypt @db: " + locked,
                locked + " Error opening database");
    // The file's mode bits keep the tool's user from it: mode 000 from
    // both, 200 (the user's own file) from reading; SQLite opens one of mode
    // 444 read-only, and the driver then refuses the re-key.
    for (const auto &[mode, denied] :
         {std::pair<QString, QString>{"mode 000", "permission denied: this user may neither read nor write the file"},
          {"mode 200", "permission denied: this user may not read the file"}}) {
        // SQLite can only say that it could not open the file. The driver adds the reason in
        // brackets, in the same words that encrypt and decrypt use.
        allCommands(mode, "cannot encrypt @db: " + denied, "cannot decrypt @db: " + denied,
                    "unable to open database file (" + denied + ") Error opening database");
    }
    const QString readOnly = QStringLiteral("the file is read-only");
    // The re-key wording speaks of the database and not of the file, as the open has succeeded by
    // then and only the change is refused.
    allCommands(QStringLiteral("mode 444"), "cannot encrypt @db: " + readOnly, "cannot decrypt @db: " + readOnly,
                QStringLiteral("the database is open read-only"));
    const QString refused = QStringLiteral("cannot write the new file: @EPERM");
    // All three commands get as far as writing the new file, so all three name the database. The
    // old file must come through untouched.
    allCommands(QStringLiteral("writes refused"), "cannot encrypt @db: " + refused, "cannot decrypt @db: " + refused,
                "cannot re-key @db: " + refused);
}

void EndToEndTest::commands()
{
    QFETCH(QString, fixture);
    QFETCH(QString, fixtureKey);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, stderrLine);
    QFETCH(QString, after);
    QFETCH(QString, afterKey);
    QFETCH(QString, goneKey);

    // One directory a case, so that anything left beside the file shows.
    static int serial = 0;
    // The counter is static because commands() is called anew for each row. The first case uses
    // directory 1, the next one 2, and no case sees another's files.
    const QString caseDir = m_dir.filePath(QString::number(++serial));
    QVERIFY(QDir().mkpath(caseDir));
    const QString path = caseDir + QStringLiteral("/data.db");
    makeFixture(fixture, fixtureKey, path);
    // Taken before locks, modes and links come into play, so that an unchanged file can be
    // compared byte for byte after the run.
    const QByteArray before = support::readFile(path);
    // Hidden entries are included, so a temporary file whose name begins with a dot would count as
    // well. The list holds whatever the fixture made, such as other.db, and is empty for
    // "missing".
    const QStringList entriesBefore = QDir(caseDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);

    // The path as typed: the file itself, a link to it, or the file
    // through a linked directory (links live outside the case directory).
    QString typed = path;
    // Asked before any link is made, so a platform without links skips the row and does not fail
    // it.
    if (arguments.contains(QLatin1String("@link")) || arguments.contains(QLatin1String("@dirlink"))) {
        QString whyNot;
        if (!testplatform::hasLinksModesOwners(&whyNot))
            QSKIP(qPrintable(whyNot));
    }
    if (arguments.contains(QLatin1String("@link"))) {
        // For case 12 the link is named 12-link.db and stands beside the directory 12. Inside it,
        // the link would itself count as an entry that the fixture did not have.
        typed = caseDir + QStringLiteral("-link.db");
        QVERIFY(QFile::link(path, typed));
    } else if (arguments.contains(QLatin1String("@dirlink"))) {
        // The link names the whole case directory, so 12-dir/data.db and 12/data.db are the same
        // file.
        QVERIFY(QFile::link(caseDir, caseDir + QStringLiteral("-dir")));
        typed = caseDir + QStringLiteral("-dir/data.db");
    }
    // The loop takes a reference, as it changes the list that is passed to the tool. The link
    // markers must be the whole argument, while "@db" is replaced wherever it occurs.
    for (QString &argument : arguments) {
        if (argument == QLatin1String("@link") || argument == QLatin1String("@dirlink"))
            argument = typed;
        argument.replace(QLatin1String("@db"), path);
    }
    const QString tool = QStringLiteral(TARNELTOOL_PATH);
    QString program = tool;
    QStringList environment = support::toolEnvironment();
    // Every flush of a directory fails in the tool's process; or every
    // write to a file.
    if (fixture.endsWith(QLatin1String(", directory flush fails")) || fixture.endsWith(QLatin1String(", writes refused"))) {
        // An empty list of faults means that this platform cannot produce them. The row is then
        // skipped with the reason, since a run without the fault would succeed and look like an
        // error.
        QString whyNot;
        const QStringList faults = fixture.endsWith(QLatin1String(", writes refused"))
                                       ? testplatform::refusedWrites(&whyNot)
                                       : testplatform::failingDirectoryFlushes(&whyNot);
        if (faults.isEmpty())
            QSKIP(qPrintable(whyNot));
        environment << faults;
    }
    // The file's mode bits deny the tool, which runs as a user they apply
    // to: mode 000 (nothing, whoever owns the file), 444 (reading only) or
    // 200 (writing only, for the tool's user as owner).
    const bool modes = fixture.contains(QLatin1String(", mode "));
    // Looks for the comma as well, so only a modifier counts and not some kind that happens to
    // contain the word.
    if (modes) {
        QString whyNot;
        // Filled in by asUnprivileged(). They are needed further down to give the "mode 200" file
        // to that user.
        int uid = -1, gid = -1;
        if (!testplatform::asUnprivileged(&program, &arguments, &uid, &gid, &whyNot))
            QSKIP(qPrintable(whyNot));
        // That user must reach the tool's libraries (a Qt under /root, say,
        // it does not).
        QString probe = tool;
        // The trial run has no command, so a tool that starts properly must complain of exactly
        // that. Anything else on standard error means that it could not start as this user, which
        // says nothing about the row under test.
        QStringList none;
        testplatform::asUnprivileged(&probe, &none, &uid, &gid, &whyNot);
        const support::Run started = testutil::runProcess(probe, none, environment, QFileInfo(tool).absolutePath());
        if (!started.err.startsWith(support::toolLine(QStringLiteral("缺少命令"))))
            QSKIP(qPrintable(QStringLiteral("the tool does not start as user %1: %2").arg(uid).arg(QString::fromLocal8Bit(started.err))));
        // The directory is opened to everyone so that it cannot be the obstacle: the file's own
        // mode bits must be what stops the tool.
        QVERIFY(testplatform::setMode(caseDir, 0777));
        // In mode 200 only the owner's write bit is set. To any other user the file would look
        // like mode 000, and the expected text, which speaks of reading alone, would not match.
        if (fixture.endsWith(QLatin1String(", mode 200")))
            QVERIFY(testplatform::setOwner(path, uid, gid));
        // Read in base 8: "here, mode 444" gives "444", which is 0444. Read as a decimal number it
        // would set quite different bits.
        QVERIFY(testplatform::setMode(path, fixture.section(QLatin1String("mode "), 1).toInt(nullptr, 8)));
    }
    // Another connection holds the file's lock while the tool runs.
    std::unique_ptr<QSqlDatabase> holder;
    // Declared after the holder so that it is destroyed first when a check leaves the function
    // early; a query must not outlive its connection.
    std::unique_ptr<QSqlQuery> lock;
    if (fixture.endsWith(QLatin1String(", locked"))) {
        // Kept on the heap so that the handle can be dropped by hand before removeDatabase(), in a
        // function that goes on to do more.
        holder = std::make_unique<QSqlDatabase>(QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), QStringLiteral("holder")));
        holder->setDatabaseName(path);
        holder->setPassword(fixtureKey);
        QVERIFY2(holder->open(), qPrintable(holder->lastError().text()));
        lock = std::make_unique<QSqlQuery>(*holder);
        // The exclusive transaction stays open across the tool's whole run, so the tool waits in
        // vain and must report the lock.
        QVERIFY2(lock->exec(QStringLiteral("BEGIN EXCLUSIVE")), qPrintable(lock->lastError().text()));
    }
    const support::Run run = testutil::runProcess(program, arguments, environment, QFileInfo(tool).absolutePath());
    // The lock goes before the file is read again. The query is dropped first, then the handle,
    // then the registered name, which the next locked row uses again.
    if (lock) {
        QVERIFY(lock->exec(QStringLiteral("ROLLBACK")));
        lock.reset();
        holder.reset();
        QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    }
    // Gives read access back before the checks below, which open the file from this process and
    // from the reading helpers.
    if (modes)
        QVERIFY(testplatform::setMode(path, 0600));

    // The path is put in as it was typed, so a message about a link must name the link and not the
    // file behind it.
    const QByteArray expectedErr =
        stderrLine.isEmpty() ? QByteArray()
                             : support::toolLine(QString(stderrLine)
                                                     .replace(QLatin1String("@db"), typed)
                                                     .replace(QLatin1String("@EPERM"), support::toolSystemText(EPERM))
                                                     .replace(QLatin1String("@EIO"), support::toolSystemText(EIO)));
    // Compared before the exit status because the first failed comparison ends the case, and the
    // tool's own words explain more than a number.
    QCOMPARE(run.err, expectedErr);
    QCOMPARE(run.out, QByteArray());
    QCOMPARE(run.exitCode, exitCode);

    // Exactly "empty", the one fixture without table t that a command can turn into a readable
    // database.
    const bool empty = fixture == QLatin1String("empty");
    const QString contentQuery = empty ? kEmptyQuery : kContentQuery;
    const QString content = empty ? QStringLiteral("0") : kContent;
    if (after == QLatin1String("unchanged")) {
        QVERIFY(support::readFile(path) == before);
        // A directory has no contents of its own to compare, so its kind is checked as well. For
        // all other fixtures this also rules out that a directory has appeared at the path.
        QCOMPARE(QFileInfo(path).isDir(), fixture == QLatin1String("directory"));
    } else if (after == QLatin1String("plain")) {
        QVERIFY(support::hasPlainHeader(path));
        // The integrity check comes first and must answer with the single row "ok". A file can
        // return the right rows and still have a damaged page elsewhere.
        const support::Rows read = support::plainSqlite(path, {QStringLiteral("PRAGMA integrity_check"), contentQuery});
        QVERIFY2(read.ok, qPrintable(read.error));
        QCOMPARE(read.results, (QList<QStringList>{{QStringLiteral("ok")}, {content}}));
    } else {
        QCOMPARE(after, QStringLiteral("encrypted"));
        QVERIFY(!support::hasPlainHeader(path));
        // Reading the result with the reference engine shows that another SQLCipher can use the
        // file, not just the plug-in that wrote it.
        const support::Rows read = support::reference(path, afterKey, {QStringLiteral("PRAGMA cipher_integrity_check"), contentQuery});
        QVERIFY2(read.ok, qPrintable(read.error));
        // cipher_integrity_check returns a row for each fault it finds, so the empty first list is
        // the good result.
        QCOMPARE(read.results, (QList<QStringList>{{}, {content}}));
        // That the new key works does not show that the old one has stopped working, so the old
        // one is tried too.
        if (!goneKey.isEmpty())
            QVERIFY(!support::reference(path, goneKey, {contentQuery}).ok);
    }
    // Equal lists mean that no journal or temporary file was left behind, that the database kept
    // its name, and that a missing file was not created.
    QCOMPARE(QDir(caseDir).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), entriesBefore);
    // A file put in place by renaming it over the typed path would replace the link itself. For
    // the linked directory it is the directory's own link that is checked.
    if (typed != path)
        QVERIFY(QFileInfo(typed == caseDir + QStringLiteral("-link.db") ? typed : caseDir + QStringLiteral("-dir")).isSymLink());
}

// While the tool runs, its arguments are readable by every user of the
// machine (ps, /proc/<pid>/cmdline): the passwords must be gone from there
// once the tool has taken them. The tool is held up on the open by a lock
// that this process holds, and does its work once the lock goes.
void EndToEndTest::passwordsLeaveTheCommandLine()
{
#ifndef Q_OS_LINUX
    QSKIP("another process's arguments are read through /proc (Linux)");
#endif
    const QString path = m_dir.filePath(QStringLiteral("cmdline.db"));
    makeFixture(QStringLiteral("here"), QStringLiteral("old secret 1"), path);
    // Held as bytes, since /proc gives the arguments as raw bytes and the search below compares
    // them directly.
    const QByteArray oldPassword = "old secret 1";
    const QByteArray newPassword = "new secret 2";

    // Declared outside the block so that the checks can wait until the tool has ended and the
    // connection is gone.
    QByteArray cmdline;
    bool stillRunning = false;
    {
        // The block closes the query and the handle before removeDatabase(), as in makeFixture().
        QSqlDatabase holder = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), QStringLiteral("holder"));
        holder.setDatabaseName(path);
        holder.setPassword(QString::fromUtf8(oldPassword));
        QVERIFY2(holder.open(), qPrintable(holder.lastError().text()));
        QSqlQuery lock(holder);
        // Must be held before the tool starts. Otherwise a fast tool could finish before its
        // command line is read even once.
        QVERIFY2(lock.exec(QStringLiteral("BEGIN EXCLUSIVE")), qPrintable(lock.lastError().text()));

        QProcess tool;
        tool.start(QStringLiteral(TARNELTOOL_PATH), {QStringLiteral("mod_psd"), path, QString::fromUtf8(oldPassword),
                                                     QString::fromUtf8(newPassword)});
        QVERIFY(tool.waitForStarted());
        const QString proc = QStringLiteral("/proc/%1/cmdline").arg(tool.processId());
        // The tool blanks its passwords before it opens the file, and then
        // waits for the lock as long as the driver's default busy timeout
        // (5000 ms, QSQLITE's): its command line must have lost both within
        // that time, however slowly the tool started.
        constexpr int kToolLockWaitMs = 5000;
        QElapsedTimer timer;
        timer.start();
        // Reads at least once and stops as soon as neither password is seen. While either one
        // remains it tries again every 20 ms, up to the limit, and the checks after the block then
        // report what was left.
        do {
            QTest::qSleep(20);
            cmdline = support::readFile(proc);
        } while ((cmdline.contains(oldPassword) || cmdline.contains(newPassword)) && timer.elapsed() < kToolLockWaitMs);
        // Noted before the lock is released, because from the COMMIT on the tool is free to finish
        // at any moment.
        stillRunning = tool.state() == QProcess::Running;
        QVERIFY(lock.exec(QStringLiteral("COMMIT")));
        lock.finish();
        holder.close();
        // The tool now has the whole re-key to do, so the limit is generous and serves only to end
        // a run that hangs.
        QVERIFY(tool.waitForFinished(30000));
        QCOMPARE(tool.readAllStandardError(), QByteArray());
        QCOMPARE(tool.exitCode(), 0);
    }
    QSqlDatabase::removeDatabase(QStringLiteral("holder"));
    // Checked only now, so that a failure does not leave the tool waiting for the lock or the
    // connection registered.
    QVERIFY(stillRunning);
    // The arguments stand in /proc with a NUL after each one. This proves that the tool's command
    // line was really read: an empty result would pass the two checks below without showing
    // anything.
    QVERIFY2(cmdline.startsWith(QByteArray(TARNELTOOL_PATH) + '\0' + "mod_psd" + '\0' + path.toUtf8() + '\0'),
             cmdline.constData());
    // The message needs blanks for the NULs, or it would end after the program's name. The
    // replacement alters cmdline itself, so these checks follow the one that relies on the NULs.
    QVERIFY2(!cmdline.contains(oldPassword), cmdline.replace('\0', ' ').constData());
    QVERIFY2(!cmdline.contains(newPassword), cmdline.replace('\0', ' ').constData());
    // The new password must open the file, so the tool kept its own copies of both passwords
    // before it blanked the arguments.
    const support::Rows read = support::reference(path, QString::fromUtf8(newPassword), {kContentQuery});
    QVERIFY2(read.ok, qPrintable(read.error));
    QCOMPARE(read.results, (QList<QStringList>{{kContent}}));
}

// Creates a QCoreApplication, which the library paths and the driver plug-ins need, but no
// graphical one, so the test also runs on a machine without a display.
QTEST_GUILESS_MAIN(EndToEndTest)
#include "tst_endtoend.moc"

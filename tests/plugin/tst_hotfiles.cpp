// What a killed writer leaves (a hot journal whose pages spilled into the
// file, or a WAL with commits not yet checkpointed), written by the
// reference engine, Debian's sqlcipher 3.4.1 shell, this driver and the
// engine's own writer, each really killed, and
// then opened by every route that may fail to key the file: the tool's
// decrypt, mod_psd and encrypt, and the driver's open. An open that cannot
// key the file leaves the database and its side file byte for byte as they
// were, with the text the user can act on; the first open with the right
// key recovers the committed state. And the same side files damaged: a WAL
// ends where SQLite's rules end it, as the reference engine reads it; a hot
// journal with a record that does not authenticate stops the recovery with
// an error, both files left as they are.
#include "support.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <csignal>
#include <cstring>

using testutil::fileHash;
using testutil::listing;
using testutil::runProcess;

namespace {

const QString kKey = QStringLiteral("x'%1'").arg(QStringLiteral("5a").repeated(32));
const QString kWrongKey = QStringLiteral("x'%1'").arg(QStringLiteral("a5").repeated(32));
const QString kNewKey = QStringLiteral("x'%1'").arg(QStringLiteral("3c").repeated(32));
const QString kWrongPassword =
    QStringLiteral("wrong password, or the file uses settings other than SQLCipher's defaults");

// The state the files hold, in one line: rows, rows of the committed WAL
// transaction, rows as they were first written. The killed transaction
// turns every value into a blob.
const QString kDigest = QStringLiteral("SELECT count(*), sum(substr(v, 1, 1) = 'w'), sum(typeof(v) = 'text') FROM t");
const QString kCommittedJournal = QStringLiteral("300\t0\t300");
const QString kCommittedWal = QStringLiteral("300\t100\t300");

// A file's settings, and how each engine makes them.
struct Settings {
    QString name;
    QStringList referenceNew;  // options of oracle.cjs for a new file
    QStringList referenceOpen; // and to open it
    QStringList tnsql;         // options of tnsql
    QString firstSql;          // a setting pragma told after the key
    QString driverOptions;     // the connect options that tell the settings
    bool plain = false;
    bool found = true;         // found from the password alone
    QString key = kKey;        // the right password
};

QList<Settings> allSettings()
{
    return {
        {QStringLiteral("profile 4"), {}, {}, {}, {}, {}, false, true},
        {QStringLiteral("profile 3 at 1024"), {QStringLiteral("--default-compat"), QStringLiteral("3")},
         {QStringLiteral("--compat"), QStringLiteral("3")}, {QStringLiteral("-p"), QStringLiteral("3")}, {}, {},
         false, true},
        {QStringLiteral("profile 1"), {QStringLiteral("--default-compat"), QStringLiteral("1")},
         {QStringLiteral("--compat"), QStringLiteral("1")}, {QStringLiteral("-p"), QStringLiteral("1")}, {}, {},
         false, true},
        // A key derivation of its own: the probe needs a passphrase.
        {QStringLiteral("told kdf_iter"), {}, {}, {QStringLiteral("-i"), QStringLiteral("10000")},
         QStringLiteral("PRAGMA kdf_iter = 10000"), QStringLiteral("QSQLITE_KDF_ITER=10000"), false, false,
         QStringLiteral("hot pw")},
        {QStringLiteral("plain"), {}, {}, {}, {}, {}, true, true},
    };
}

Settings settingsNamed(const QString &name)
{
    for (const Settings &s : allSettings())
        if (s.name == name)
            return s;
    return {};
}

QString sideOf(const QString &path, bool wal)
{
    return path + (wal ? QStringLiteral("-wal") : QStringLiteral("-journal"));
}

const QString kReference = QStringLiteral("reference");
const QString kShell = QStringLiteral("sqlcipher 3.4.1");
const QString kOurs = QStringLiteral("ours");
const QString kDriver = QStringLiteral("our driver");

// The connect options that make or open a file of these settings.
QString driverWriteOptions(const Settings &s)
{
    if (s.tnsql.size() < 2)
        return QString();
    return (s.tnsql.first() == QLatin1String("-p") ? QStringLiteral("QSQLITE_CIPHER_COMPATIBILITY=")
                                                     : QStringLiteral("QSQLITE_KDF_ITER="))
           + s.tnsql.at(1);
}

// Runs sql through Debian's sqlcipher shell; with "!crash" last, the shell
// is killed once it has run the rest.
bool shell(const Settings &s, const QString &path, QStringList sql)
{
    const bool crash = sql.last() == QLatin1String("!crash");
    if (crash)
        sql.removeLast();
    const QString key = s.key.startsWith(QLatin1String("x'")) ? QLatin1Char('"') + s.key + QLatin1Char('"')
                                                               : QLatin1Char('\'') + s.key + QLatin1Char('\'');
    sql.prepend(QStringLiteral("PRAGMA key = %1").arg(key));
    sql << QStringLiteral("SELECT 'ready'");
    QProcess p;
    p.start(QStringLiteral("sqlcipher"), {QStringLiteral("-bail"), path});
    p.write((sql.join(QStringLiteral(";\n")) + QStringLiteral(";\n")).toUtf8());
    if (!crash)
        p.closeWriteChannel();
    QByteArray out;
    while (!out.contains("ready") && p.waitForReadyRead(20000))
        out += p.readAllStandardOutput();
    if (crash)
        p.kill();
    p.waitForFinished();
    return out.contains("ready");
}

// Runs sql through a writer: the engine's (tnsql), the driver (this program
// as a child, see main()), the reference engine or the sqlcipher shell.
bool write(const QString &writer, const Settings &s, bool fresh, const QString &path, QStringList sql)
{
    const QString key = s.plain ? QString() : s.key;
    if (!s.firstSql.isEmpty() && (writer != kOurs || fresh))
        sql.prepend(s.firstSql);
    if (writer == kShell)
        return shell(s, path, sql);
    if (writer == kDriver)
        return runProcess(QCoreApplication::applicationFilePath(),
                          QStringList{QStringLiteral("--writer"), path, key, driverWriteOptions(s)} + sql)
                       .exitCode
                   == 0
               || sql.contains(QStringLiteral("!crash"));
    if (writer == kReference) {
        QString error;
        testutil::oracle(path, key, sql, &error, fresh ? s.referenceNew : s.referenceOpen);
        return error.isEmpty() || sql.contains(QStringLiteral("!crash"));
    }
    QStringList args = s.tnsql;
    if (!s.plain)
        args << QStringLiteral("-k") << key;
    return runProcess(QStringLiteral(TARNEL_TNSQL), args << path << sql).exitCode == 0
           || sql.contains(QStringLiteral("!crash"));
}

// A database of 300 rows, and a writer killed inside a transaction that
// rewrote them all with a cache of two pages, so that its pages spilled into
// the file (rollback journal) or into the WAL after one committed
// transaction; false when the fixture did not come out so. The killed
// transaction may begin with another statement.
bool makeKilledWriter(const QString &writer, const Settings &s, bool wal, const QString &path,
                      const QString &first = QString())
{
    QStringList setup;
    if (wal)
        setup << QStringLiteral("PRAGMA journal_mode=WAL");
    setup << QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v)")
          << testutil::fillRows(300, QStringLiteral("INSERT INTO t SELECT n, printf('%0150d', n) FROM c"));
    if (!write(writer, s, true, path, setup))
        return false;
    const QByteArray before = fileHash(path);
    QStringList killed{QStringLiteral("PRAGMA cache_size=2")};
    if (wal)
        killed << QStringLiteral("PRAGMA wal_autocheckpoint=0")
               << QStringLiteral("UPDATE t SET v = printf('w%0149d', id) WHERE id % 3 = 0");
    killed << QStringLiteral("BEGIN");
    if (!first.isEmpty())
        killed << first;
    killed << QStringLiteral("UPDATE t SET v = randomblob(150)") << QStringLiteral("!crash");
    write(writer, s, false, path, killed);
    const QFileInfo side(sideOf(path, wal));
    // A hot journal beside a file the killed transaction wrote; a WAL
    // holding more than its header.
    return side.exists() && side.size() > 32 && (wal || fileHash(path) != before);
}

void copyFiles(const QString &from, const QString &to)
{
    for (const QString &name : listing(from))
        QFile::copy(from + QLatin1Char('/') + name, to + QLatin1Char('/') + name);
}

// The hashes of every file in dir, by name.
QStringList fingerprint(const QString &dir)
{
    QStringList out;
    for (const QString &name : listing(dir))
        out << name + QLatin1Char(' ') + QString::fromLatin1(fileHash(dir + QLatin1Char('/') + name));
    return out;
}

struct Opened {
    bool ok = false;
    QString error;
    QString digest;
    QString integrity;
};

// Opens path through the driver and reads the digest.
Opened driverOpen(const QString &path, const QString &password, const QString &options)
{
    static int serial = 0;
    const QString name = QStringLiteral("hot%1").arg(++serial);
    Opened result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), name);
        db.setDatabaseName(path);
        db.setPassword(password);
        QStringList all;
        if (!password.isEmpty())
            all << QStringLiteral("QSQLITE_USE_CIPHER=sqlcipher");
        if (!options.isEmpty())
            all << options;
        db.setConnectOptions(all.join(QStringLiteral("; ")));
        result.ok = db.open();
        result.error = db.lastError().text();
        if (result.ok) {
            QSqlQuery q(db);
            if (q.exec(kDigest) && q.next()) {
                result.digest = QStringLiteral("%1\t%2\t%3").arg(q.value(0).toString(), q.value(1).toString(),
                                                                 q.value(2).toString());
            } else {
                // Without a password the open reads nothing: the first
                // statement is where an encrypted file is refused.
                if (password.isEmpty())
                    result.ok = false;
                result.error = q.lastError().text();
            }
            if (q.exec(QStringLiteral("PRAGMA integrity_check")) && q.next())
                result.integrity = q.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

// The digest of path through the engine (tnsql), with integrity_check.
QString engineDigest(const QString &path, const QString &key, const QStringList &options = {})
{
    QStringList args = options;
    if (!key.isEmpty())
        args << QStringLiteral("-k") << key;
    const testutil::Run r = runProcess(QStringLiteral(TARNEL_TNSQL), args << path << kDigest
                                                                          << QStringLiteral("PRAGMA integrity_check"));
    return QString::fromUtf8(r.exitCode == 0 ? r.out : r.err).trimmed();
}

} // namespace

class HotFilesTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void failedKeyingChangesNothing_data();
    void failedKeyingChangesNothing();
    void damagedSideFiles_data();
    void damagedSideFiles();
    void tornFirstTransaction();

private:
    QString fixture(const QString &writer, const QString &settings, bool wal);
    QTemporaryDir m_dir;
    QHash<QString, QString> m_fixtures;
    int m_serial = 0;
};

void HotFilesTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QCoreApplication::addLibraryPath(support::pluginParent());
    QVERIFY(QSqlDatabase::isDriverAvailable(QStringLiteral("SQLITECIPHER")));
}

// The directory of one killed writer's files, made once.
QString HotFilesTest::fixture(const QString &writer, const QString &settings, bool wal)
{
    const QString id = QStringLiteral("%1-%2-%3").arg(writer, settings).arg(wal);
    if (!m_fixtures.contains(id)) {
        const QString dir = m_dir.filePath(QStringLiteral("fixture%1").arg(m_fixtures.size()));
        QDir().mkpath(dir);
        if (!makeKilledWriter(writer, settingsNamed(settings), wal, dir + QStringLiteral("/f.db")))
            return QString();
        m_fixtures.insert(id, dir);
    }
    return m_fixtures.value(id);
}

void HotFilesTest::failedKeyingChangesNothing_data()
{
    QTest::addColumn<QString>("writer");
    QTest::addColumn<QString>("settings");
    QTest::addColumn<bool>("wal");
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("rightPassword");
    const QStringList routes{QStringLiteral("decrypt"), QStringLiteral("mod_psd"), QStringLiteral("encrypt"),
                             QStringLiteral("driver"), QStringLiteral("driver read-only"),
                             QStringLiteral("driver without password")};
    for (const QString &writer : {kReference, kShell, kOurs, kDriver})
        for (const Settings &s : allSettings())
            for (const bool wal : {false, true})
                for (const QString &route : routes)
                    for (const bool right : {false, true}) {
                        // A plain file has no right password; its right
                        // open is the driver's without one.
                        if (s.plain && right && route != QLatin1String("driver"))
                            continue;
                        if (route == QLatin1String("driver read-only") && right)
                            continue;
                        // An encrypted file opened as a plain one.
                        if (route == QLatin1String("driver without password") && (right || s.plain))
                            continue;
                        // The 3.x shell writes the profile 3 files (and
                        // takes a kdf_iter of their own).
                        if (writer == kShell && s.name != QLatin1String("profile 3 at 1024")
                            && s.name != QLatin1String("told kdf_iter"))
                            continue;
                        QTest::addRow("%s, %s, %s, %s, %s", qPrintable(writer), qPrintable(s.name),
                                      wal ? "WAL" : "hot journal", qPrintable(route),
                                      right ? (s.plain ? "no password" : "right password without settings")
                                            : (s.plain ? "a password" : "wrong password"))
                            << writer << s.name << wal << route << right;
                    }
}

// What a route does with a file of these settings: succeed from the
// committed state (an empty text), or refuse with this text.
static QString expectedRefusal(const Settings &s, const QString &route, bool rightPassword)
{
    if (route == QLatin1String("driver without password"))
        return QStringLiteral("file is not a database");
    if (route == QLatin1String("encrypt"))
        return s.plain ? QString() : QStringLiteral("not a plain SQLite database");
    if (s.plain)
        return rightPassword ? QString() : QStringLiteral("not encrypted");
    return rightPassword && s.found ? QString() : kWrongPassword;
}

void HotFilesTest::failedKeyingChangesNothing()
{
    QFETCH(QString, writer);
    QFETCH(QString, settings);
    QFETCH(bool, wal);
    QFETCH(QString, route);
    QFETCH(bool, rightPassword);
    const Settings s = settingsNamed(settings);
    const QString source = fixture(writer, settings, wal);
    QVERIFY2(!source.isEmpty(), "the killed writer left no hot journal or WAL");
    const QString dir = m_dir.filePath(QStringLiteral("case%1").arg(++m_serial));
    QVERIFY(QDir().mkpath(dir));
    copyFiles(source, dir);
    const QString path = dir + QStringLiteral("/f.db");
    const QStringList before = fingerprint(dir);
    const QString committed = wal ? kCommittedWal : kCommittedJournal;
    const QString password = rightPassword ? (s.plain ? QString() : s.key) : kWrongKey;

    const QString refusal = expectedRefusal(s, route, rightPassword);
    bool ok = false;
    QString error;
    Opened opened;
    if (route.startsWith(QLatin1String("driver"))) {
        const QString options = route.endsWith(QLatin1String("read-only")) ? QStringLiteral("QSQLITE_OPEN_READONLY")
                                                                             : QString();
        opened = driverOpen(path, route.endsWith(QLatin1String("without password")) ? QString() : password,
                            options);
        ok = opened.ok;
        error = opened.error;
    } else {
        QStringList args{route, path, password};
        if (route == QLatin1String("mod_psd"))
            args << kNewKey;
        const testutil::Run r = runProcess(QStringLiteral(TARNELTOOL_PATH), args, support::toolEnvironment());
        ok = r.exitCode == 0;
        error = QString::fromUtf8(r.err).trimmed();
    }
    QVERIFY2(!error.contains(QLatin1String("disk I/O error")) && !error.contains(QLatin1String("not aligned")),
             qPrintable(error));

    if (!refusal.isEmpty()) {
        QVERIFY2(!ok, "the open or the command succeeded");
        QVERIFY2(error.contains(refusal), qPrintable(error));
        QCOMPARE(fingerprint(dir), before);
        // The first open with the right key and settings recovers the
        // committed state.
        const Opened right = driverOpen(path, s.plain ? QString() : s.key, s.driverOptions);
        QVERIFY2(right.ok, qPrintable(right.error));
        QCOMPARE(right.digest, committed);
        QCOMPARE(right.integrity, QStringLiteral("ok"));
        return;
    }
    QVERIFY2(ok, qPrintable(error));
    // The result holds the committed state, and nothing else is left.
    if (route == QLatin1String("decrypt"))
        QCOMPARE(engineDigest(path, QString()), committed + QStringLiteral("\nok"));
    else if (route == QLatin1String("mod_psd"))
        QCOMPARE(engineDigest(path, kNewKey), committed + QStringLiteral("\nok"));
    else if (route == QLatin1String("encrypt"))
        QCOMPARE(engineDigest(path, password), committed + QStringLiteral("\nok"));
    else {
        QCOMPARE(opened.digest, committed);
        QCOMPARE(opened.integrity, QStringLiteral("ok"));
    }
    if (route != QLatin1String("driver"))
        QCOMPARE(listing(dir), QStringList{QStringLiteral("f.db")});
}

void HotFilesTest::damagedSideFiles_data()
{
    // The WAL: one transaction of one frame (row 1), then one of many
    // (every third row becomes a blob). A damaged frame ends the WAL
    // before it.
    QTest::addColumn<bool>("wal");
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("expected"); // the digest, or empty: the recovery is refused
    QTest::newRow("WAL: checksum of the first frame bit-flipped") << true << "flip 48" << "300\t0\t300";
    QTest::newRow("WAL: a frame of the last commit bit-flipped") << true << "flip frame2+200" << "300\t1\t300";
    QTest::newRow("WAL: a frame of the last commit zeroed") << true << "zero frame2" << "300\t1\t300";
    QTest::newRow("WAL: cut short in its last frame") << true << "cut 100" << "300\t1\t300";
    // Page 1 torn in the file (as by a checkpoint) while the WAL holds a
    // newer one: the settings are found from the WAL's page 1.
    QTest::newRow("WAL beside a torn page 1, profile 3") << true << "tear page1 v3" << "300\t1\t200";
    // The hot journal of a killed writer: any record of its synced part
    // that does not authenticate stops the recovery.
    QTest::newRow("journal: a record's image bit-flipped") << false << "flip record2+300" << "";
    QTest::newRow("journal: a record's image zeroed") << false << "zero record2image" << "";
    QTest::newRow("journal: a record zeroed with its page number") << false << "zero record2" << "";
    QTest::newRow("journal: cut short in its last synced record") << false << "cut synced" << "";
    // Page 1 of the database torn (a sector of it lost) beside its hot
    // journal, the killed transaction having changed the schema first: the
    // journal's first record proves the key, and its playback puts the
    // page back.
    QTest::newRow("journal beside a torn page 1") << false << "tear page1" << kCommittedJournal;
    // At version 3's page size, found from the journal's image of page 1.
    QTest::newRow("journal beside a torn page 1, profile 3") << false << "tear page1 v3" << kCommittedJournal;
}

void HotFilesTest::damagedSideFiles()
{
    QFETCH(bool, wal);
    QFETCH(QString, damage);
    QFETCH(QString, expected);
    const QString dir = m_dir.filePath(QStringLiteral("damage%1").arg(++m_serial));
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + QStringLiteral("/f.db");
    const Settings s = settingsNamed(damage.endsWith(QLatin1String(" v3")) ? QStringLiteral("profile 3 at 1024")
                                                                           : QStringLiteral("profile 4"));
    if (wal) {
        QVERIFY(write(kOurs, s, true, path,
                      {QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"),
                       testutil::fillRows(300, QStringLiteral("INSERT INTO t SELECT n, printf('%0150d', n) FROM c")),
                       QStringLiteral("PRAGMA journal_mode=WAL")}));
        write(kOurs, s, false, path,
              {QStringLiteral("PRAGMA wal_autocheckpoint=0"),
               damage.startsWith(QLatin1String("tear")) ? QStringLiteral("CREATE TABLE u(x)") : QStringLiteral("SELECT 1"),
               QStringLiteral("UPDATE t SET v = printf('w%0149d', id) WHERE id = 1"),
               QStringLiteral("UPDATE t SET v = randomblob(150) WHERE id % 3 = 0"), QStringLiteral("!crash")});
    } else {
        QVERIFY(makeKilledWriter(kOurs, s, false, path,
                                 damage.startsWith(QLatin1String("tear")) ? QStringLiteral("CREATE TABLE u(x)")
                                                                          : QString()));
    }
    const QString side = sideOf(path, wal);
    QByteArray bytes = testutil::readFile(side);
    const int kPage = s.tnsql.isEmpty() ? 4096 : 1024;
    const int frame = 24 + kPage;
    // The journal's records that its headers count (each header on a
    // sector boundary after the records before it).
    const int record = kPage + 8;
    QList<int> records;
    if (!wal) {
        const int sector = int(qFromBigEndian<quint32>(bytes.constData() + 20));
        for (int header = 0; header + sector <= bytes.size() && bytes.mid(header, 8) == bytes.left(8);) {
            const int count = int(qFromBigEndian<quint32>(bytes.constData() + header + 8));
            for (int i = 0; i < count; ++i)
                records << header + sector + i * record;
            header = ((header + sector + count * record - 1) / sector + 1) * sector;
        }
    }
    QVERIFY(wal ? bytes.size() >= 32 + 3 * frame : records.size() >= 2 && bytes.size() >= records.last() + record);
    const auto at = [&](const QString &where) {
        if (where.startsWith(QLatin1String("frame2")))
            return 32 + frame + where.section('+', 1).toInt();
        if (where.startsWith(QLatin1String("record2")))
            return records.at(1) + where.section('+', 1).toInt();
        return where.toInt();
    };
    const QString what = damage.section(' ', 0, 0), where = damage.section(' ', 1, 1);
    QStringList reading; // the reference engine's options
    if (what == QLatin1String("tear")) {
        if (!wal) // page 1 was journaled first
            QCOMPARE(qFromBigEndian<quint32>(bytes.constData() + records.first()), 1u);
        QByteArray db = testutil::readFile(path);
        db.replace(512, 512, QByteArray(512, '\0'));
        QVERIFY(testutil::writeFile(path, db));
        reading = s.referenceOpen;
    } else if (what == QLatin1String("flip")) {
        bytes[at(where)] = char(bytes[at(where)] ^ 0x10);
    } else if (where == QLatin1String("frame2")) {
        bytes.replace(at(where), frame, QByteArray(frame, '\0'));
    } else if (where == QLatin1String("record2image")) {
        bytes.replace(at(QStringLiteral("record2+4")), kPage, QByteArray(kPage, '\0'));
    } else if (where == QLatin1String("record2")) {
        bytes.replace(at(where), record, QByteArray(record, '\0'));
    } else if (where == QLatin1String("synced")) {
        bytes.truncate(records.last() + record - 100);
    } else {
        bytes.chop(where.toInt());
    }
    if (what != QLatin1String("tear"))
        QVERIFY(testutil::writeFile(side, bytes));
    const QString copy = m_dir.filePath(QStringLiteral("damage%1-reference").arg(m_serial));
    QVERIFY(QDir().mkpath(copy));
    copyFiles(dir, copy);
    const QStringList before = fingerprint(dir);

    const QString ours = engineDigest(path, kKey); // settings found from the key alone
    if (expected.isEmpty()) {
        QVERIFY2(ours.contains(QLatin1String("database disk image is malformed (the journal of an interrupted "
                                             "transaction is damaged")),
                 qPrintable(ours));
        QCOMPARE(fingerprint(dir), before);
        // The tool and the driver refuse it alike, and leave it.
        const testutil::Run r = runProcess(QStringLiteral(TARNELTOOL_PATH), {QStringLiteral("decrypt"), path, kKey},
                                           support::toolEnvironment());
        QCOMPARE(r.exitCode, 1);
        QVERIFY2(r.err.contains("is damaged"), r.err.constData());
        const Opened opened = driverOpen(path, kKey, QString());
        QVERIFY(!opened.ok);
        QVERIFY2(opened.error.contains(QLatin1String("is damaged")), qPrintable(opened.error));
        QCOMPARE(fingerprint(dir), before);
        return;
    }
    QCOMPARE(ours, expected + QStringLiteral("\nok"));
    // The reference engine reads the same damaged files alike.
    const QJsonArray theirs = testutil::oracle(copy + QStringLiteral("/f.db"), kKey, {kDigest}, nullptr,
                                               reading << QStringLiteral("--arrays"));
    QStringList cells;
    for (const QJsonValue &v : theirs.at(0).toArray().at(0).toArray())
        cells << QString::number(v.toInteger());
    QCOMPARE(cells.join('\t'), expected);
}

// A writer killed in the first transaction of a new file, whose page 1 is
// then torn: the journal holds no page, and its playback (under any key)
// only empties the file again, which is all that was committed.
void HotFilesTest::tornFirstTransaction()
{
    const QString dir = m_dir.filePath(QStringLiteral("first%1").arg(++m_serial));
    QVERIFY(QDir().mkpath(dir));
    const QString path = dir + QStringLiteral("/f.db");
    runProcess(QStringLiteral(TARNEL_TNSQL),
               {QStringLiteral("-k"), kKey, path, QStringLiteral("PRAGMA cache_size=2"), QStringLiteral("BEGIN"),
                QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v)"),
                testutil::fillRows(300, QStringLiteral("INSERT INTO t SELECT n, printf('%0150d', n) FROM c")),
                QStringLiteral("!crash")});
    QByteArray db = testutil::readFile(path);
    QVERIFY(db.size() > 4096 && QFileInfo::exists(sideOf(path, false)));
    db.replace(512, 512, QByteArray(512, '\0'));
    QVERIFY(testutil::writeFile(path, db));
    const Opened opened = driverOpen(path, kKey, QString());
    QVERIFY2(opened.ok, qPrintable(opened.error));
    QCOMPARE(QFileInfo(path).size(), 0);
    QCOMPARE(listing(dir), QStringList{QStringLiteral("f.db")});
}

// The driver as a writer in a process of its own:
//   tst_hotfiles --writer <db> <password> <connect options> <sql>...
// runs each SQL text on one connection; "!crash" kills the process there.
static int driverWriter(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::addLibraryPath(support::pluginParent());
    const QStringList args = QCoreApplication::arguments();
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"));
    db.setDatabaseName(args.at(2));
    db.setPassword(args.at(3));
    QStringList options{args.at(4)};
    if (!args.at(3).isEmpty())
        options.prepend(QStringLiteral("QSQLITE_USE_CIPHER=sqlcipher"));
    options.removeAll(QString());
    db.setConnectOptions(options.join(QStringLiteral("; ")));
    if (!db.open())
        return 1;
    QSqlQuery q(db);
    for (const QString &sql : args.mid(5)) {
        if (sql == QLatin1String("!crash"))
            ::raise(SIGKILL);
        if (!q.exec(sql))
            return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    if (argc >= 5 && std::strcmp(argv[1], "--writer") == 0)
        return driverWriter(argc, argv);
    QCoreApplication app(argc, argv);
    HotFilesTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_hotfiles.moc"

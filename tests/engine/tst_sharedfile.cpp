// A connection keeps the database open while others change the file: other
// connections of this process, other processes through this engine, the
// reference engine, and raw writes over page 1. Its next query sees every
// committed change, and a page 1 that no longer authenticates is an error,
// never the rows it held before.
#include "testutil.h"

#include <QTemporaryDir>

using namespace testutil;

namespace {

// A raw key: what is looked at is the file changing, not the derivation.
const QString kKey = rawKey(0x53);
const QString kRead = QStringLiteral("SELECT group_concat(v, ',') FROM (SELECT v FROM t ORDER BY id)");

enum class Writer { SameProcess, OurProcess, Reference };

} // namespace

class TestSharedFile : public QObject {
    Q_OBJECT

private slots:
    void othersWrite_data();
    void othersWrite();
    void page1Overwritten_data();
    void page1Overwritten();

private:
    // Runs sql on path as writer does; the error text, empty on success.
    QString write(Writer writer, const QString &path, const QString &sql);
};

QString TestSharedFile::write(Writer writer, const QString &path, const QString &sql)
{
    switch (writer) {
    case Writer::SameProcess: {
        Db db;
        if (tarnel::Error e = Db::open(path, kKey, &db); e.failed())
            return QString::fromStdString(e.message);
        QString error;
        db.run(sql, &error);
        return error;
    }
    case Writer::OurProcess: {
        const Run r = runProcess(QStringLiteral(TARNEL_TNSQL), {QStringLiteral("-k"), kKey, path, sql});
        return r.exitCode == 0 ? QString() : QString::fromUtf8(r.err + " (exit " + QByteArray::number(r.exitCode) + ")");
    }
    case Writer::Reference: {
        // One statement per argument (no step has a ';' inside a literal).
        QStringList statements = sql.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        for (QString &s : statements)
            s = s.trimmed();
        QString error;
        oracle(path, kKey, statements, &error);
        return error;
    }
    }
    return QStringLiteral("no writer");
}

void TestSharedFile::othersWrite_data()
{
    QTest::addColumn<int>("writer");
    QTest::addColumn<QString>("journalMode");
    const struct {
        const char *name;
        Writer writer;
    } writers[] = {{"this process", Writer::SameProcess},
                   {"another process", Writer::OurProcess},
                   {"the reference engine", Writer::Reference}};
    for (const auto &w : writers) {
        for (const char *mode : {"delete", "wal"})
            QTest::addRow("%s, %s", w.name, mode) << int(w.writer) << QString::fromLatin1(mode);
    }
}

// Each change is one the reader's cache would hide if it went unnoticed:
// a value in place, a row added, the schema changed, the whole file
// rebuilt, a commit in a WAL checkpointed into the file.
void TestSharedFile::othersWrite()
{
    QFETCH(int, writer);
    QFETCH(QString, journalMode);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shared.db"));
    Db reader;
    QVERIFY(Db::open(path, kKey, &reader).ok());
    reader.run(QStringLiteral("PRAGMA journal_mode=%1; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                              "INSERT INTO t VALUES (1, 'a'), (2, 'b');").arg(journalMode));
    QCOMPARE(reader.one(kRead), QStringLiteral("a,b"));
    // The reader's next transaction starts from a warm cache each time.
    QCOMPARE(reader.one(kRead), QStringLiteral("a,b"));

    const struct {
        const char *sql;
        const char *after;
    } steps[] = {
        {"UPDATE t SET v = 'c' WHERE id = 1", "c,b"},
        {"INSERT INTO t VALUES (3, 'd')", "c,b,d"},
        {"UPDATE t SET v = 'e' WHERE id = 1", "e,b,d"},
        {"CREATE TABLE u(x); INSERT INTO u VALUES (1); UPDATE t SET v = 'f' WHERE id = 2", "e,f,d"},
        {"DELETE FROM t WHERE id = 3; VACUUM", "e,f"},
        {"UPDATE t SET v = 'g' WHERE id = 2; PRAGMA wal_checkpoint(TRUNCATE)", "e,g"},
    };
    for (const auto &step : steps) {
        const QString error = write(Writer(writer), path, QString::fromLatin1(step.sql));
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(reader.one(kRead), QString::fromLatin1(step.after));
        QCOMPARE(reader.one(kRead), QString::fromLatin1(step.after));
    }
    QCOMPARE(reader.one(QStringLiteral("SELECT count(*) FROM u")), QStringLiteral("1"));
    // And the reader's own writes are seen by the others.
    reader.run(QStringLiteral("UPDATE t SET v = 'h' WHERE id = 1"));
    QCOMPARE(oracle(path, kKey, {kRead}, nullptr, {QStringLiteral("--arrays")}).at(0).toArray().at(0).toArray().at(0).toString(),
             QStringLiteral("h,g"));
}

void TestSharedFile::page1Overwritten_data()
{
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("garbage");
    QTest::addColumn<QString>("expect");
    // Page 1 is salt[16] | cipher text | IV[16] | HMAC[64] with 4096-byte
    // pages. Bytes come from the page 1 before the change, or are garbage.
    // A page that does not authenticate is an error. One that carries an
    // older page's IV and HMAC is either an error or is taken for that
    // older page, as a replay of that page would be (the format does not
    // bind a page to a version): then the reader shows a committed state.
    // The salt is not part of the HMAC, and the keys are derived already.
    const QString error = QStringLiteral("error");
    const QString committed = QStringLiteral("a or b");
    QTest::newRow("cipher text, older") << 16 << 4096 - 80 - 16 << false << error;
    QTest::newRow("cipher text, garbage") << 16 << 4096 - 80 - 16 << true << error;
    QTest::newRow("one byte of cipher text") << 40 << 1 << true << error;
    QTest::newRow("IV and HMAC, garbage") << 4096 - 80 << 80 << true << error;
    QTest::newRow("last byte of the HMAC") << 4096 - 1 << 1 << true << error;
    QTest::newRow("IV and HMAC, older") << 4096 - 80 << 80 << false << committed;
    QTest::newRow("whole page, older") << 0 << 4096 << false << committed;
    QTest::newRow("whole page, garbage") << 0 << 4096 << true << error;
    QTest::newRow("salt, garbage") << 0 << 16 << true << QStringLiteral("b");
}

// Another process commits a change, then bytes of page 1 are overwritten
// behind the reader, which keeps the file open: its next query must not
// answer from what it read before as if nothing had happened.
void TestSharedFile::page1Overwritten()
{
    QFETCH(int, from);
    QFETCH(int, size);
    QFETCH(bool, garbage);
    QFETCH(QString, expect);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("shared.db"));
    Db reader;
    QVERIFY(Db::open(path, kKey, &reader).ok());
    reader.run(QStringLiteral("CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (1, 'a');"));
    QCOMPARE(reader.one(kRead), QStringLiteral("a"));
    QCOMPARE(reader.one(kRead), QStringLiteral("a"));

    const QByteArray before = readFile(path).left(4096);
    const QString error = write(Writer::OurProcess, path, QStringLiteral("UPDATE t SET v = 'b'"));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    const QByteArray after = readFile(path).left(4096);
    QByteArray bytes = before.mid(from, size);
    if (garbage) {
        for (int i = 0; i < size; ++i)
            bytes[i] = char(after[from + i] ^ (0x5a + i));
    }
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(from));
    QCOMPARE(file.write(bytes), qint64(size));
    file.close();

    QString queryError;
    const QStringList rows = reader.run(kRead, &queryError);
    if (expect == QLatin1String("error")) {
        QVERIFY2(!queryError.isEmpty(), qPrintable("rows: " + rows.join(QLatin1Char('|'))));
        QVERIFY2(queryError.contains(QLatin1String("page 1")), qPrintable(queryError));
    } else if (expect == QLatin1String("a or b")) {
        if (queryError.isEmpty())
            QVERIFY2(rows == QStringList{QStringLiteral("a")} || rows == QStringList{QStringLiteral("b")},
                     qPrintable(rows.join(QLatin1Char('|'))));
    } else {
        QCOMPARE(queryError, QString());
        QCOMPARE(rows, QStringList{expect});
    }
}

QTEST_GUILESS_MAIN(TestSharedFile)
#include "tst_sharedfile.moc"

// A small console Qt application as an application developer writes one: it
// uses the SQLITECIPHER driver that lies in the sqldrivers/ folder beside
// it, with nothing else installed. It writes an encrypted database, reads it
// back in a new connection, checks that the file holds no plain SQLite
// header and that a wrong key is refused. Prints one line a step; exits 0
// when every step went as expected.
//
// Usage: deployed_app <database file>
#include <QCoreApplication>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QTextStream>

#include <cstdio>

namespace {

// A raw key (64 hex digits): key derivation is not what is tried here.
const QString kKey = QStringLiteral("x'2b7e151628aed2a6abf7158809cf4f3c762e7160f38b4da56a784d9045190cfe'");
const QString kWrongKey = QStringLiteral("x'000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f'");
const QString kText = QStringLiteral("加密的数据 encrypted");

void say(const QString &line)
{
    std::fprintf(stdout, "%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

bool fail(const QString &line)
{
    say(QStringLiteral("FAILED: ") + line);
    return false;
}

// Opens path with key on a new connection; the caller removes it.
QSqlDatabase open(const QString &name, const QString &path, const QString &key)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("SQLITECIPHER"), name);
    db.setDatabaseName(path);
    db.setPassword(key);
    db.open();
    return db;
}

bool run(const QString &path)
{
    const QStringList drivers = QSqlDatabase::drivers();
    say(QStringLiteral("drivers: ") + drivers.join(QLatin1Char(' ')));
    // Without the driver, the open below fails as Qt reports it.
    if (!drivers.contains(QStringLiteral("SQLITECIPHER")))
        say(QStringLiteral("no SQLITECIPHER driver"));
    QFile::remove(path);
    {
        QSqlDatabase db = open(QStringLiteral("write"), path, kKey);
        if (!db.isOpen())
            return fail(QStringLiteral("open for writing: ") + db.lastError().text());
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("CREATE TABLE notes(id INTEGER PRIMARY KEY, body TEXT)")))
            return fail(QStringLiteral("create: ") + q.lastError().text());
        q.prepare(QStringLiteral("INSERT INTO notes(body) VALUES(?)"));
        q.addBindValue(kText);
        if (!q.exec())
            return fail(QStringLiteral("insert: ") + q.lastError().text());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("write"));
    say(QStringLiteral("written"));

    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("cannot read the file back"));
    if (file.read(16) == QByteArray("SQLite format 3", 16))
        return fail(QStringLiteral("the file is not encrypted"));
    file.close();
    say(QStringLiteral("encrypted on disk"));

    {
        QSqlDatabase db = open(QStringLiteral("read"), path, kKey);
        if (!db.isOpen())
            return fail(QStringLiteral("open for reading: ") + db.lastError().text());
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT body FROM notes")) || !q.next())
            return fail(QStringLiteral("select: ") + q.lastError().text());
        if (q.value(0).toString() != kText)
            return fail(QStringLiteral("read back: ") + q.value(0).toString());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("read"));
    say(QStringLiteral("read back"));

    {
        QSqlDatabase db = open(QStringLiteral("wrong"), path, kWrongKey);
        QSqlQuery q(db);
        if (db.isOpen() && q.exec(QStringLiteral("SELECT count(*) FROM notes")))
            return fail(QStringLiteral("a wrong key was taken"));
        say(QStringLiteral("wrong key refused: ") + (db.isOpen() ? q.lastError() : db.lastError()).text());
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("wrong"));
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 2) {
        std::fprintf(stderr, "usage: deployed_app <database file>\n");
        return 2;
    }
    return run(args.at(1)) ? 0 : 1;
}

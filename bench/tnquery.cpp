// tnquery: the everyday query workloads of bench/run.sh through Qt SQL.
//
//   tnquery DRIVER DB WORKLOAD [PASSWORD]
//
// DRIVER is SQLITECIPHER (our plug-in, from the build directory's
// sqldrivers/) or QSQLITE (Qt's own, on a plain file). The database is
// opened first (with the key derivation, untimed); then the workload runs
// and "<seconds>" is printed. bench/queries.cjs runs the same workloads on
// the reference engine; both draw the same pseudo-random ids.
//
//   point-warm   100,000 point selects by primary key on t, cache warmed
//   point-cold   100,000 point selects by primary key on item, cache_size=-2000
//   insert       200,000 rows into a new table in one transaction
//   bulk         1,000,000 rows into a new table in one transaction
//   wal          2,000 single-row transactions, WAL, synchronous=NORMAL
//   rollback     2,000 single-row transactions, rollback journal, synchronous=FULL
//   scan         a full scan of item
//   update       20,000 updates by primary key on t in one transaction
//   vacuum       VACUUM
//   connect      7 more connections to the file, one after the other, each
//                opened (with the password) to its first row while the
//                first stays open: the median seconds of one
//   connect7     the same 7 opened at once, one thread each: the seconds
//                until the last has its first row
//
// The page cache is 2,000 KiB (SQLite's default) in all but point-warm
// (64 MiB), on every side alike.
//
// An environment variable TNQUERY_COUNT overrides the number of
// statements (for a quick run).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void die(const QString &text)
{
    std::fprintf(stderr, "tnquery: %s\n", qPrintable(text));
    std::exit(1);
}

void exec(QSqlQuery &q, const QString &sql)
{
    if (!q.exec(sql))
        die(sql + ": " + q.lastError().text());
}

void run(QSqlQuery &q)
{
    if (!q.exec())
        die(q.lastQuery() + ": " + q.lastError().text());
}

qint64 scalar(QSqlQuery &q, const QString &sql)
{
    exec(q, sql);
    if (!q.next())
        die(sql + ": no row");
    return q.value(0).toLongLong();
}

// The same sequence as queries.cjs: a 32-bit LCG.
struct Ids {
    quint32 x = 12345;
    qint64 next(qint64 rows)
    {
        x = x * 1664525u + 1013904223u;
        return 1 + qint64(x >> 8) % rows;
    }
};

// Opens one more connection named name to the database of first, with its
// password, and reads its first row; the connection stays open.
void openAnother(const QSqlDatabase &first, const QString &name)
{
    QSqlDatabase db = QSqlDatabase::cloneDatabase(first, name);
    if (!db.open())
        die("cannot open another connection: " + db.lastError().text());
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("SELECT count(*) FROM sqlite_schema")) || !q.next())
        die("no first row on another connection: " + q.lastError().text());
}

void closeAll(const QStringList &names)
{
    for (const QString &name : names) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

int count(int standard)
{
    const QByteArray c = qgetenv("TNQUERY_COUNT");
    return c.isEmpty() ? standard : c.toInt();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc < 4 || argc > 5)
        die("usage: tnquery SQLITECIPHER|QSQLITE DB WORKLOAD [PASSWORD]");
    const QString driver = QString::fromLocal8Bit(argv[1]);
    const QString path = QString::fromLocal8Bit(argv[2]);
    const QString workload = QString::fromLocal8Bit(argv[3]);
    // Our plug-in lies in the build directory's sqldrivers/.
    QCoreApplication::addLibraryPath(QStringLiteral(TNQUERY_PLUGIN_PARENT));

    QSqlDatabase db = QSqlDatabase::addDatabase(driver);
    if (!db.isValid())
        die("no driver " + driver);
    db.setDatabaseName(path);
    if (argc == 5)
        db.setPassword(QString::fromLocal8Bit(argv[4]));
    if (!db.open())
        die("cannot open " + path + ": " + db.lastError().text());
    QSqlQuery q(db);
    // The first read proves the key; it is not part of any workload.
    scalar(q, QStringLiteral("SELECT count(*) FROM sqlite_schema"));
    // SQLite's own default; builds differ in theirs (the reference's is 16 MB).
    exec(q, QStringLiteral("PRAGMA cache_size=-2000"));

    QElapsedTimer timer;
    Ids ids;
    if (workload == QLatin1String("point-warm") || workload == QLatin1String("point-cold")) {
        const bool warm = workload == QLatin1String("point-warm");
        const QString table = warm ? QStringLiteral("t") : QStringLiteral("item");
        const QString column = warm ? QStringLiteral("v") : QStringLiteral("name");
        exec(q, warm ? QStringLiteral("PRAGMA cache_size=-65536") : QStringLiteral("PRAGMA cache_size=-2000"));
        const qint64 rows = scalar(q, "SELECT max(id) FROM " + table);
        if (warm)
            scalar(q, QStringLiteral("SELECT sum(length(v)) FROM t"));
        q.finish();
        QSqlQuery select(db);
        select.setForwardOnly(true);
        if (!select.prepare("SELECT " + column + " FROM " + table + " WHERE id = ?"))
            die(select.lastError().text());
        const int n = count(100000);
        qint64 found = 0;
        timer.start();
        for (int i = 0; i < n; ++i) {
            select.bindValue(0, ids.next(rows));
            run(select);
            if (select.next())
                found += select.value(0).toString().size() > 0;
            select.finish();
        }
        const double s = timer.nsecsElapsed() / 1e9;
        if (found != n)
            die("point selects found " + QString::number(found) + " of " + QString::number(n));
        std::printf("%.6f\n", s);
    } else if (workload == QLatin1String("insert") || workload == QLatin1String("bulk")) {
        exec(q, QStringLiteral("CREATE TABLE IF NOT EXISTS ins(id INTEGER PRIMARY KEY, a TEXT, b INTEGER)"));
        QSqlQuery insert(db);
        if (!insert.prepare(QStringLiteral("INSERT INTO ins(a, b) VALUES (?, ?)")))
            die(insert.lastError().text());
        const int n = count(workload == QLatin1String("bulk") ? 1000000 : 200000);
        timer.start();
        if (!db.transaction())
            die(db.lastError().text());
        for (int i = 0; i < n; ++i) {
            insert.bindValue(0, QStringLiteral("row %1 of the insert workload").arg(i));
            insert.bindValue(1, ids.next(1000000000));
            run(insert);
        }
        if (!db.commit())
            die(db.lastError().text());
        std::printf("%.6f\n", timer.nsecsElapsed() / 1e9);
    } else if (workload == QLatin1String("wal") || workload == QLatin1String("rollback")) {
        const QString mode = workload == QLatin1String("wal") ? QStringLiteral("wal") : QStringLiteral("delete");
        exec(q, "PRAGMA journal_mode=" + mode);
        // The same on every side (builds differ in their WAL default): in WAL
        // mode NORMAL, which flushes at checkpoints, so that the disk's flush
        // times do not hide the work per commit; FULL for the journal.
        exec(q, mode == QLatin1String("wal") ? QStringLiteral("PRAGMA synchronous=NORMAL")
                                             : QStringLiteral("PRAGMA synchronous=FULL"));
        exec(q, QStringLiteral("CREATE TABLE IF NOT EXISTS tx(id INTEGER PRIMARY KEY, a TEXT, b INTEGER)"));
        q.finish();
        QSqlQuery insert(db);
        if (!insert.prepare(QStringLiteral("INSERT INTO tx(a, b) VALUES (?, ?)")))
            die(insert.lastError().text());
        const int n = count(2000);
        timer.start();
        for (int i = 0; i < n; ++i) {
            insert.bindValue(0, QStringLiteral("transaction %1").arg(i));
            insert.bindValue(1, ids.next(1000000000));
            run(insert);
        }
        std::printf("%.6f\n", timer.nsecsElapsed() / 1e9);
    } else if (workload == QLatin1String("scan")) {
        timer.start();
        const qint64 total = scalar(q, QStringLiteral("SELECT sum(length(payload)) + sum(length(name)) FROM item"));
        const double s = timer.nsecsElapsed() / 1e9;
        if (total <= 0)
            die("empty scan");
        std::printf("%.6f\n", s);
    } else if (workload == QLatin1String("update")) {
        const qint64 rows = scalar(q, QStringLiteral("SELECT max(id) FROM t"));
        q.finish();
        QSqlQuery update(db);
        if (!update.prepare(QStringLiteral("UPDATE t SET n = n + 1 WHERE id = ?")))
            die(update.lastError().text());
        const int n = count(20000);
        timer.start();
        if (!db.transaction())
            die(db.lastError().text());
        for (int i = 0; i < n; ++i) {
            update.bindValue(0, ids.next(rows));
            run(update);
        }
        if (!db.commit())
            die(db.lastError().text());
        std::printf("%.6f\n", timer.nsecsElapsed() / 1e9);
    } else if (workload == QLatin1String("connect")) {
        constexpr int kMore = 7;
        std::vector<double> times;
        QStringList names;
        for (int i = 0; i < kMore; ++i) {
            names << QStringLiteral("more%1").arg(i);
            timer.start();
            openAnother(db, names.last());
            times.push_back(timer.nsecsElapsed() / 1e9);
        }
        closeAll(names);
        std::sort(times.begin(), times.end());
        std::printf("%.6f\n", times[times.size() / 2]);
    } else if (workload == QLatin1String("connect7")) {
        constexpr int kMore = 7;
        QStringList names;
        for (int i = 0; i < kMore; ++i)
            names << QStringLiteral("thread%1").arg(i);
        // A connection is used by the thread that opened it, and closed there.
        std::atomic<int> opened{0};
        std::atomic<bool> release{false};
        std::vector<std::thread> threads;
        timer.start();
        for (int i = 0; i < kMore; ++i) {
            threads.emplace_back([&, i] {
                openAnother(db, names[i]);
                ++opened;
                while (!release)
                    std::this_thread::yield();
                closeAll({names[i]});
            });
        }
        while (opened < kMore)
            std::this_thread::yield();
        const double s = timer.nsecsElapsed() / 1e9;
        release = true;
        for (std::thread &t : threads)
            t.join();
        std::printf("%.6f\n", s);
    } else if (workload == QLatin1String("vacuum")) {
        timer.start();
        exec(q, QStringLiteral("VACUUM"));
        std::printf("%.6f\n", timer.nsecsElapsed() / 1e9);
    } else {
        die("unknown workload " + workload);
    }
    q.finish();
    db.close();
    return 0;
}

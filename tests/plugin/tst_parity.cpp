// The SQLITECIPHER driver against Qt's own QSQLITE driver: each case runs
// the same Qt SQL code twice, once on QSQLITE with a plain file and once on
// SQLITECIPHER with an encrypted file, and writes down everything it can
// observe (values and their types, record and field metadata, errors,
// feature answers, signals, model contents after each edit). The two
// transcripts must be equal line by line.
//
// What is meant to differ (the password, the key options and statements,
// a failed open naming its file) is left out, or written down in the form
// both drivers share.

#include "support.h"

#include "qtversion.h"

#include <QCoreApplication>
#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QResource>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlIndex>
#include <QSqlQuery>
#include <QSqlQueryModel>
#include <QSqlRecord>
#include <QSqlRelationalTableModel>
#include <QSqlResult>
#include <QSqlTableModel>
#include <QTemporaryDir>
#include <QThread>
#include <QTime>
#include <QTimeZone>
#include <QUuid>
#include <QtTest>

#include <sqlite3.h>

#include <functional>
#include <limits>
#include <vector>

namespace {

// The two names serve both as the driver keys given to addDatabase() and as the test for which
// side a run is on, so cipher() compares against the same constant that parity() stores in
// Run::driver.
const QString kCipher = QStringLiteral("SQLITECIPHER");
const QString kQt = QStringLiteral("QSQLITE");
// A raw key (no key derivation): what is compared is the driver's
// behaviour, not the key.
const QString kPassword = testutil::rawKey(0x9a);

// One run of a case: the connection, its files' directory, and the
// transcript being written.
struct Run {
    // Set by parity() together with dir before the case function runs. A case reads it to name its
    // connections, and leaves out or rewrites whatever would show the name in the transcript.
    QString driver;
    // Both runs of a case use the same file names, such as main.db, so they need separate
    // directories. neutral() later replaces this path in logged texts, because it holds the
    // driver's name and would differ between the transcripts.
    QString dir;
    QStringList log;
    // Numbers the connection names within the run. Qt replaces an existing connection when
    // addDatabase() is given its name again, so two connections that must live side by side need
    // different numbers.
    int connections = 0;
    bool plain = false; // SQLITECIPHER without a password too

    // True for the SQLITECIPHER run even when plain is set. Whether a password is given depends on
    // both, as connect() shows.
    bool cipher() const { return driver == kCipher; }
    QString path(const QString &file) const { return dir + QLatin1Char('/') + file; }

    // A connection of this run's driver: encrypted for SQLITECIPHER.
    QSqlDatabase connect(const QString &file = QStringLiteral("main.db"), const QString &options = QString())
    {
        // The counter is raised before it is used, so the first two connections of a run are
        // called SQLITECIPHER-1 and SQLITECIPHER-2. Calling open() twice for main.db thus gives
        // two independent connections on one file.
        const QString name = driver + QLatin1Char('-') + QString::number(++connections);
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
        db.setDatabaseName(path(file));
        if (cipher() && !plain)
            db.setPassword(kPassword);
        // Options and password have to be in place before open(), since the driver takes them when
        // it opens the file. That is why connect() hands back a connection that is configured but
        // still closed.
        db.setConnectOptions(options);
        return db;
    }
    // A failed open is logged and the closed connection is returned all the same, because a
    // refusal is itself something to compare. A case that expects refusals tests isOpen() before
    // it goes on.
    QSqlDatabase open(const QString &file = QStringLiteral("main.db"), const QString &options = QString())
    {
        QSqlDatabase db = connect(file, options);
        const bool ok = db.open();
        // A bool put through arg() comes out as 1 or 0, here and in the other log lines.
        add(QStringLiteral("open %1").arg(ok));
        if (!ok)
            add(QStringLiteral("open error ") + error(db.lastError()));
        return db;
    }

    void add(const QString &line) { log << line; }

    // Texts that name this run's files name them the same way in both runs.
    QString neutral(QString text) const { return text.replace(dir, QStringLiteral("@dir")); }

    // Writes an error with its type, native code and three texts, so a difference in a single one
    // of them makes the lines differ. The four strings go into one arg() call, which fills their
    // places at once: a percent sign and digit inside an error text is then not taken for the next
    // placeholder.
    QString error(const QSqlError &e) const
    {
        return QStringLiteral("{type %1, code '%2', db '%3', driver '%4', text '%5'}")
            .arg(int(e.type()))
            .arg(e.nativeErrorCode(), neutral(e.databaseText()), neutral(e.driverText()), neutral(e.text()));
    }
};

// Turns a variant into its metatype name, a null mark and its text. An int 7 becomes "int:7" and
// an invalid variant "invalid(null):". With the type in the line, an integer 1 from one driver and
// a string "1" from the other do not pass as equal.
QString value(const QVariant &v)
{
    QString text;
    switch (v.typeId()) {
    case QMetaType::QByteArray:
        // Hex keeps zero bytes and bytes that are not text visible: the two bytes 00 and ff are
        // written x'00ff'.
        text = QLatin1String("x'") + QString::fromLatin1(v.toByteArray().toHex()) + QLatin1Char('\'');
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        // Seventeen significant digits are enough to tell two different doubles apart, so a
        // last-bit difference between the drivers shows. The value 0.1 is written as
        // 0.10000000000000001.
        text = QString::number(v.toDouble(), 'g', 17);
        break;
    case QMetaType::QDateTime:
        // This form keeps the milliseconds and the UTC or offset mark, which the plain ISO form or
        // a locale's form would lose or vary.
        text = v.toDateTime().toString(Qt::ISODateWithMs);
        break;
    default:
        // Types without a conversion to string give an empty text here, and the comparison then
        // rests on the type name and the null mark.
        text = v.toString();
    }
    return QStringLiteral("%1%2:%3").arg(QString::fromLatin1(v.metaType().name() ? v.metaType().name() : "invalid"),
                                         v.isNull() ? QStringLiteral("(null)") : QString(), text);
}

// Date-times in UTC and at a fixed offset from it, made the same way on
// every Qt (the time-spec constructors are deprecated from 6.8).
QDateTime utc(QDate date, QTime time)
{
    // The closing toUTC() leaves a value whose time spec is UTC, whatever spec the constructor
    // gives a value made with a time zone object.
    return QDateTime(date, time, QTimeZone::utc()).toUTC();
}

QDateTime atOffset(QDate date, QTime time, int seconds)
{
    // Takes date and time as the clock reading at the offset. For 01:02:03 and 3600 seconds it
    // reads 01:02:03 as UTC, goes back an hour to 00:02:03 UTC, and shows that instant at the
    // offset, which is 01:02:03+01:00 again.
    return QDateTime(date, time, QTimeZone::utc()).addSecs(-seconds).toOffsetFromUtc(seconds);
}

// One line for a field's metadata and its value. The default and the value can hold arbitrary
// text, so they are filled in last and in a single arg() call, after which no placeholder is left
// that a percent sign in them could be mistaken for.
QString field(const QSqlField &f)
{
    // typeID(): what QSQLITE sets there differs between Qt versions (and
    // 6.8 deprecates it), the same for both drivers on each.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const int typeId = f.typeID();
    QT_WARNING_POP
    return QStringLiteral("field '%1' type %2 table '%3' required %4 auto %5 generated %6 readonly %7 "
                          "length %8 precision %9 sqltype %10 default %11 value %12")
        .arg(f.name())
        .arg(QString::fromLatin1(f.metaType().name() ? f.metaType().name() : "invalid"), f.tableName())
        .arg(int(f.requiredStatus()))
        .arg(f.isAutoValue())
        .arg(f.isGenerated())
        .arg(f.isReadOnly())
        .arg(f.length())
        .arg(f.precision())
        .arg(typeId)
        .arg(value(f.defaultValue()), value(f.value()));
}

// The count comes first, so a record without fields, as for a table that does not exist, still
// leaves a line to compare.
void record(Run &run, const QString &what, const QSqlRecord &rec)
{
    run.add(QStringLiteral("%1: %2 fields").arg(what).arg(rec.count()));
    for (int i = 0; i < rec.count(); ++i)
        run.add(QStringLiteral("  ") + field(rec.field(i)));
}

// Asks a query for everything it can say about itself, also when it has failed or has not run,
// since the answers of an inactive query are compared too. It calls numRowsAffected(), so it must
// not be used on a query whose connection is closed; the end of statementErrors() avoids it for
// that reason.
void state(Run &run, const QString &what, QSqlQuery &q)
{
    run.add(QStringLiteral("%1: active %2 select %3 valid %4 at %5 size %6 affected %7 insertid %8 forward %9 error %10")
                .arg(what)
                .arg(q.isActive())
                .arg(q.isSelect())
                .arg(q.isValid())
                .arg(q.at())
                .arg(q.size())
                .arg(q.numRowsAffected())
                .arg(value(q.lastInsertId()))
                .arg(q.isForwardOnly())
                .arg(run.error(q.lastError())));
}

void row(Run &run, QSqlQuery &q)
{
    QStringList values;
    // The loop goes one column past the last, so what the driver answers for a column that does
    // not exist is compared in each row as well. "/N" marks the columns for which isNull() says
    // true, next to the null mark that value() takes from the variant itself.
    for (int c = 0; c < q.record().count() + 1; ++c)
        values << value(q.value(c)) + (q.isNull(c) ? QStringLiteral("/N") : QString());
    run.add(QStringLiteral("  row at %1: ").arg(q.at()) + values.join(QStringLiteral(" | ")));
}

// Runs sql and writes down the state and every row.
void exec(Run &run, QSqlQuery &q, const QString &sql)
{
    // The query belongs to the caller and stays as the statement leaves it. Cases that look at a
    // query across several statements use this overload.
    const bool ok = q.exec(sql);
    run.add(QStringLiteral("exec %1 -> %2").arg(sql).arg(ok));
    // Written for a failed statement too: the error text is part of this line, and for a failure
    // it is the last one logged.
    state(run, QStringLiteral("  after exec"), q);
    if (ok && q.isSelect()) {
        record(run, QStringLiteral("  record"), q.record());
        while (q.next())
            row(run, q);
        // After the loop next() has returned false, either at the end of the rows or because a
        // step failed. The error in this line tells the two apart.
        state(run, QStringLiteral("  at end"), q);
    }
}

// Uses a query of its own that ends with the call, so no statement stays open on the connection to
// hold a read lock or get in the way of a later commit.
void exec(Run &run, QSqlDatabase &db, const QString &sql)
{
    QSqlQuery q(db);
    exec(run, q, sql);
}

// Writes the model as a view would see it, and loads nothing: with more rows waiting, rowCount()
// covers just those fetched so far and canFetchMore says so. For a table model it adds which cells
// hold unsaved edits.
void model(Run &run, const QString &what, QSqlQueryModel &m)
{
    run.add(QStringLiteral("%1: rows %2 columns %3 canFetchMore %4 error %5")
                .arg(what)
                .arg(m.rowCount())
                .arg(m.columnCount())
                .arg(m.canFetchMore())
                .arg(run.error(m.lastError())));
    QStringList header;
    for (int c = 0; c < m.columnCount(); ++c)
        header << m.headerData(c, Qt::Horizontal).toString();
    run.add(QStringLiteral("  header: ") + header.join(QStringLiteral(" | ")));
    // Null for a plain QSqlQueryModel, which cannot be edited and therefore has no dirty cells to
    // mark.
    auto *table = qobject_cast<QSqlTableModel *>(&m);
    for (int r = 0; r < m.rowCount(); ++r) {
        QStringList cells;
        for (int c = 0; c < m.columnCount(); ++c) {
            const QModelIndex index = m.index(r, c);
            QString cell = value(m.data(index));
            if (table && table->isDirty(index))
                cell += QStringLiteral(" (dirty)");
            cells << cell;
        }
        // The vertical header is logged with the row because a table model uses it to flag pending
        // work: "*" stands for an inserted row and "!" for one marked for deletion.
        run.add(QStringLiteral("  %1 %2: ").arg(r).arg(m.headerData(r, Qt::Vertical).toString()) + cells.join(QStringLiteral(" | ")));
    }
    if (table)
        run.add(QStringLiteral("  dirty %1").arg(table->isDirty()));
}

// What the table holds, read with SQL: each value with its SQLite type.
void contents(Run &run, QSqlDatabase &db, const QString &table)
{
    QSqlQuery q(db);
    // The column names come from the driver under test, so a column missing from record() is
    // missing from this listing too.
    QSqlRecord rec = db.record(table);
    QStringList columns;
    // A column is shown as its storage class and its SQL literal, for instance text:'a' or
    // integer:5. quote() turns NULL into the text NULL; without it a single NULL would make the
    // whole concatenated row NULL.
    for (int i = 0; i < rec.count(); ++i)
        columns << QStringLiteral("typeof(%1) || ':' || quote(%1)").arg(db.driver()->escapeIdentifier(rec.fieldName(i), QSqlDriver::FieldName));
    // With no columns the select list still has to be valid SQL. For a table that does not exist
    // the statement then fails because of the table, and that error is what gets logged.
    if (columns.isEmpty())
        columns << QStringLiteral("'no columns'");
    // Needs a table with a rowid, both for the first column and for an order that does not depend
    // on the query plan. A WITHOUT ROWID table would end in the error branch below.
    const QString sql = QStringLiteral("SELECT rowid, %1 FROM %2 ORDER BY rowid")
                            .arg(columns.join(QStringLiteral(" || ' ' || ")), db.driver()->escapeIdentifier(table, QSqlDriver::TableName));
    if (!q.exec(sql)) {
        run.add(QStringLiteral("contents of %1: ").arg(table) + run.error(q.lastError()));
        return;
    }
    run.add(QStringLiteral("contents of %1:").arg(table));
    while (q.next())
        run.add(QStringLiteral("  %1: %2").arg(q.value(0).toString(), q.value(1).toString()));
}

// ---- the cases ----------------------------------------------------------

void features(Run &run)
{
    QSqlDatabase db = run.open();
    const QSqlDriver *d = db.driver();
    // Runs over the numeric values of the enum from its first feature to its last, so the features
    // are compared by number and each gets its own line.
    for (int f = QSqlDriver::Transactions; f <= QSqlDriver::CancelQuery; ++f)
        run.add(QStringLiteral("feature %1: %2").arg(f).arg(d->hasFeature(QSqlDriver::DriverFeature(f))));
    // (Not dbmsType(): a plug-in can set it only through Qt's private API,
    // which binds it to one Qt patch release.)
    run.add(QStringLiteral("handle %1").arg(QString::fromLatin1(d->handle().typeName())));
    // The query has to have run before its handle is asked for, since the statement handle exists
    // once a statement has been prepared.
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT 1"));
    run.add(QStringLiteral("result handle %1").arg(QString::fromLatin1(q.result()->handle().typeName())));
    run.add(QStringLiteral("maximum identifier length %1").arg(d->maximumIdentifierLength(QSqlDriver::TableName)));
    run.add(QStringLiteral("precision %1").arg(int(d->numericalPrecisionPolicy())));
    // Read from the SQLite library this test links, not through the driver, so it is the same in
    // both runs. It tells a reader of a kept transcript which version the test was using.
    run.add(QStringLiteral("sqlite %1").arg(QString::fromLatin1(sqlite3_libversion())));
}

// Looks at how a declared column type maps to a Qt type, first from the schema and an empty
// result, then from rows. The spellings differ in case, length suffix and quoting, because the
// mapping works on the text of the declaration.
void declaredTypes(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral(
        "CREATE TABLE types(a int, b integer, c INTEGER, d INT, e bigint, f smallint, g tinyint, h int8, "
        "i text, j varchar(20), k char, l clob, m blob, n BLOB, o real, p double, q \"double precision\", r float, "
        "s numeric, t numeric(10,2), u decimal(5,1), v boolean, w bool, x date, y datetime, z time, "
        "aa, ab \"unsigned big int\", ac timestamp, ad Integer, ae nvarchar(3), af json)"));
    record(run, QStringLiteral("driver record"), db.record(QStringLiteral("types")));
    // Selected while the table is empty, so the field types can come from the declarations alone;
    // the same select runs again at the end with values present.
    exec(run, db, QStringLiteral("SELECT * FROM types"));
    exec(run, db, QStringLiteral(
        "INSERT INTO types VALUES(1, 2, 3, 4, 5, 6, 7, 8, 'i', 'j', 'k', 'l', x'6d', x'', 1.5, 2.5, 3.5, 4.5, "
        "5, 6.25, 7.5, 1, 0, '2024-01-02', '2024-01-02T03:04:05', '03:04:05', 'untyped', 9, 10, 11, 'ae', '{}')"));
    // Puts values where the declaration does not fit. 'text in int' cannot be read as a number and
    // stays text in the int column, 12 is stored as the text '12' in the text column, and 3.25
    // stays a real in the column without a type.
    exec(run, db, QStringLiteral("INSERT INTO types(a, i, aa) VALUES('text in int', 12, 3.25)"));
    exec(run, db, QStringLiteral("INSERT INTO types(a) VALUES(NULL)"));
    exec(run, db, QStringLiteral("SELECT * FROM types"));
}

// Expressions, aggregates and literals have no declared column type, so the driver has to find the
// field's type in the value at hand. The statements vary whether there is a row, whether its value
// is NULL and whether later rows have another type.
void computedTypes(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE n(i integer, r real, t text, b blob, u)"));
    // An aggregate over an empty table still returns one row: count(*) gives 0 and total() gives
    // 0.0, while sum, avg, max, min and group_concat give NULL.
    exec(run, db, QStringLiteral("SELECT count(*), sum(i), total(i), avg(i), max(t), min(r), group_concat(t) FROM n"));
    exec(run, db, QStringLiteral("INSERT INTO n VALUES(1, 1.5, 'a', x'01', 2), (2, 2.5, 'b', x'02', 'x')"));
    exec(run, db, QStringLiteral("SELECT count(*), sum(i), total(i), avg(i), max(t), min(r), group_concat(t), sum(r) FROM n"));
    exec(run, db, QStringLiteral("SELECT 1, 1.5, 'x', x'00', NULL, 1 + 1, i * 2, i || '', typeof(i), CAST(i AS text), "
                                 "CAST(t AS integer), coalesce(NULL, i), u, i AS \"quoted name\", \"i\" FROM n ORDER BY i"));
    // Descending order puts the row with the text 'x' in front of the one with the integer 2, so a
    // type taken from the first row differs from what ascending order would give.
    exec(run, db, QStringLiteral("SELECT u FROM n ORDER BY i DESC"));
    // The first row is NULL and the second an integer, so the type of the first row says nothing
    // about the second.
    exec(run, db, QStringLiteral("SELECT NULL UNION ALL SELECT 1"));
    // The counterpart to the next statement: count(*) with a false condition gives one row holding
    // 0, a plain column gives no row.
    exec(run, db, QStringLiteral("SELECT count(*) FROM n WHERE 0"));
    exec(run, db, QStringLiteral("SELECT i FROM n WHERE 0"));
    // The ends of the 64-bit integer range, a large real, the first integer that no longer fits 32
    // signed bits (2147483648), and text outside ASCII.
    exec(run, db, QStringLiteral("SELECT 9223372036854775807, -9223372036854775808, 1e308, 2147483648, 'é中'"));
    exec(run, db, QStringLiteral("SELECT n.i, m.t FROM n JOIN n AS m ON m.i = n.i ORDER BY 1"));
    exec(run, db, QStringLiteral("CREATE VIEW v AS SELECT i, r + 1 AS r1 FROM n"));
    exec(run, db, QStringLiteral("SELECT * FROM v ORDER BY i"));
    record(run, QStringLiteral("view record"), db.record(QStringLiteral("v")));
    exec(run, db, QStringLiteral("PRAGMA table_info(n)"));
    exec(run, db, QStringLiteral("PRAGMA user_version"));
}

void defaultsAndKeys(Run &run)
{
    QSqlDatabase db = run.open();
    // Each column shows another form of default: quoted text, a doubled quote, the empty string,
    // numbers with and without sign, NULL, a keyword, an expression, a blob and a double-quoted
    // word. What is compared is how the driver turns the schema's text into a default value.
    exec(run, db, QStringLiteral(
        "CREATE TABLE d(id INTEGER PRIMARY KEY, s text DEFAULT 'defaultVal', q text DEFAULT 'it''s', "
        "e text DEFAULT '', n int DEFAULT 42, m real DEFAULT -1.5, z DEFAULT NULL, "
        "ts DEFAULT CURRENT_TIMESTAMP, ex int DEFAULT (1 + 2), bl blob DEFAULT x'00ff', "
        "nn text NOT NULL DEFAULT \"dq\", u int UNIQUE)"));
    // The same table asked for by its plain, quoted and schema-qualified name, then a table that
    // does not exist. The first lines show which spellings the driver resolves, the last what it
    // gives for an unknown one.
    record(run, QStringLiteral("record d"), db.record(QStringLiteral("d")));
    record(run, QStringLiteral("record \"d\""), db.record(QStringLiteral("\"d\"")));
    record(run, QStringLiteral("record main.d"), db.record(QStringLiteral("main.d")));
    record(run, QStringLiteral("record missing"), db.record(QStringLiteral("missing")));
    // The key lists b before a, the reverse of the column order, so the order of the fields in
    // primaryIndex() shows which of the two the driver follows.
    exec(run, db, QStringLiteral("CREATE TABLE k(a int, b text, c integer, PRIMARY KEY(b, a))"));
    // INT PRIMARY KEY is an ordinary column with a unique index in SQLite; INTEGER PRIMARY KEY, as
    // in table d, is an alias of the rowid. The two kinds of key stand side by side here.
    exec(run, db, QStringLiteral("CREATE TABLE p(a INT PRIMARY KEY, b)"));
    exec(run, db, QStringLiteral("CREATE TABLE w(a integer PRIMARY KEY DESC, b) WITHOUT ROWID"));
    exec(run, db, QStringLiteral("CREATE TABLE ai(id integer PRIMARY KEY AUTOINCREMENT, b)"));
    for (const QString &table : {QStringLiteral("d"), QStringLiteral("k"), QStringLiteral("p"), QStringLiteral("w"),
                                 QStringLiteral("ai"), QStringLiteral("missing")}) {
        // For the unknown table this is an empty index, which is logged like the others, with its
        // name and whether it is empty.
        const QSqlIndex index = db.primaryIndex(table);
        run.add(QStringLiteral("primary index of %1: name '%2' cursor '%3' empty %4").arg(table, index.name(), index.cursorName()).arg(index.isEmpty()));
        for (int i = 0; i < index.count(); ++i)
            run.add(QStringLiteral("  %1 desc %2").arg(field(index.field(i))).arg(index.isDescending(i)));
        record(run, QStringLiteral("record ") + table, db.record(table));
    }
}

// Generated columns and a virtual table's hidden columns, which Qt 6.11's
// QSQLITE lists in record() and primaryIndex() (PRAGMA table_xinfo) and
// older ones leave out; a table model shows what record() lists.
void hiddenColumns(Run &run)
{
    QSqlDatabase db = run.open();
    // A VIRTUAL column is computed when read and a STORED one is kept in the file. After the
    // insert below, b = 1 gives c = 2 and d = 'x1', and b = 2 gives c = 4 and d = 'x2'.
    exec(run, db, QStringLiteral("CREATE TABLE g(a INTEGER PRIMARY KEY, b INT, c INT GENERATED ALWAYS AS (b * 2) VIRTUAL, "
                                 "d TEXT GENERATED ALWAYS AS ('x' || b) STORED)"));
    // Names b alone because SQLite refuses a value for a generated column, and the key is assigned
    // by SQLite.
    exec(run, db, QStringLiteral("INSERT INTO g(b) VALUES(1), (2)"));
    exec(run, db, QStringLiteral("CREATE TABLE gk(k TEXT PRIMARY KEY, b INT, c INT AS (b + 1)) WITHOUT ROWID"));
    // An FTS5 table has hidden columns next to body and title: one with the table's own name and
    // one called rank. If a library was built without FTS5, the failure is logged like other
    // errors.
    exec(run, db, QStringLiteral("CREATE VIRTUAL TABLE ft USING fts5(body, title)"));
    exec(run, db, QStringLiteral("INSERT INTO ft VALUES('some text', 'one')"));
    for (const QString &table : {QStringLiteral("g"), QStringLiteral("gk"), QStringLiteral("ft")}) {
        record(run, QStringLiteral("record ") + table, db.record(table));
        record(run, QStringLiteral("primary index ") + table, db.primaryIndex(table));
    }
    QSqlTableModel m(nullptr, db);
    m.setTable(QStringLiteral("g"));
    // Chained arg() calls are evaluated from left to right in C++17, so select() has run before
    // columnCount() and lastError() are asked. Many log lines below depend on this order.
    run.add(QStringLiteral("select %1 columns %2 %3").arg(m.select()).arg(m.columnCount()).arg(run.error(m.lastError())));
    model(run, QStringLiteral("g"), m);
}

// Names are the subject here: how a name with a dot, a quote or a schema in front is escaped,
// recognised as escaped, stripped, and resolved to a table. The first part makes the objects, then
// come the driver's name functions, and last the same names used through record() and a table
// model.
void tablesAndNames(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE plain(a)"));
    exec(run, db, QStringLiteral("CREATE TABLE \"my.table\"(a integer PRIMARY KEY, b text)"));
    exec(run, db, QStringLiteral("INSERT INTO \"my.table\"(b) VALUES('dot')"));
    exec(run, db, QStringLiteral("CREATE TABLE \"q\"\"uote\"(a)"));
    // AUTOINCREMENT makes SQLite keep its own table sqlite_sequence, so the lists below have an
    // internal table to show or to leave out.
    exec(run, db, QStringLiteral("CREATE TABLE seq(id integer PRIMARY KEY AUTOINCREMENT)"));
    exec(run, db, QStringLiteral("INSERT INTO seq DEFAULT VALUES"));
    exec(run, db, QStringLiteral("CREATE VIEW vw AS SELECT a FROM plain"));
    // A temporary table lives in the temp schema and is not in the main schema's list, so it shows
    // whether tables() looks there too.
    exec(run, db, QStringLiteral("CREATE TEMP TABLE tmp(a)"));
    exec(run, db, QStringLiteral("CREATE INDEX ix ON plain(a)"));
    // The last two entries are a combination of two flags and 0, which selects no kind of table.
    // tables() returns a list whose order is compared as well, because it is joined as it comes.
    for (int type : {int(QSql::Tables), int(QSql::Views), int(QSql::SystemTables), int(QSql::AllTables),
                     int(QSql::Tables | QSql::SystemTables), 0})
        run.add(QStringLiteral("tables(%1): %2").arg(type).arg(db.tables(QSql::TableType(type)).join(QLatin1Char(','))));
    const QSqlDriver *d = db.driver();
    QStringList names = {QStringLiteral("plain"), QStringLiteral("my.table"), QStringLiteral("\"my.table\""),
                         QStringLiteral("main.plain"), QStringLiteral("[br]"), QStringLiteral("x[1]"),
                         QStringLiteral(""), QStringLiteral("\"a\"\"b\""), QStringLiteral("中文")};
    // Names with a double quote that does not enclose them: Qt 6.8's
    // QSQLITE quotes them without doubling it, which makes them other SQL
    // than one identifier; SQLITECIPHER doubles it on every Qt (tst_driver).
    const QStringList quoteInside = {QStringLiteral("a\"b"), QStringLiteral("\"open"), QStringLiteral("close\""),
                                     QStringLiteral("\""), QStringLiteral("\"\"")};
    // The constant is chosen by Qt version in qtversion.h. Where it is true these names are left
    // out of both runs, so the transcripts stay equal in length.
    if (!tarnelsql::qtversion::kIdentifiersByPart)
        names += quoteInside;
    for (const QString &name : names) {
        // Table and field names are asked separately because the rules can differ: a dot may
        // divide a schema from a table, whereas in a field name it can be part of the name.
        for (int type : {int(QSqlDriver::TableName), int(QSqlDriver::FieldName)}) {
            const auto t = QSqlDriver::IdentifierType(type);
            run.add(QStringLiteral("name <%1> type %2: escape <%3> escaped %4 strip <%5>")
                        .arg(name)
                        .arg(type)
                        .arg(d->escapeIdentifier(name, t))
                        .arg(d->isIdentifierEscaped(name, t))
                        .arg(d->stripDelimiters(name, t)));
        }
    }
    QStringList tables = {QStringLiteral("my.table"), QStringLiteral("\"my.table\""), QStringLiteral("\"q\"\"uote\""),
                          QStringLiteral("main.plain"), QStringLiteral("temp.tmp"), QStringLiteral("tmp"),
                          QStringLiteral("vw"), QStringLiteral("sqlite_master"), QStringLiteral("main.\"my.table\""),
                          QStringLiteral("[my.table]"), QStringLiteral("main.[my.table]"),
                          QStringLiteral("\"main\".plain"), QStringLiteral("[main].[plain]"),
                          QStringLiteral("`main`.`plain`")};
    // Position 2 is after the two spellings of my.table and before the quoted form of the same
    // table, so the unquoted and quoted names are logged next to each other.
    if (!tarnelsql::qtversion::kIdentifiersByPart)
        tables.insert(2, QStringLiteral("q\"uote"));
    for (const QString &name : tables) {
        record(run, QStringLiteral("record <%1>").arg(name), db.record(name));
        // The model lives for one name. Its query ends with it, so no read is left open when the
        // next name is tried.
        QSqlTableModel m(nullptr, db);
        m.setTable(name);
        const bool ok = m.select();
        // lastQuery() is the SELECT that was built from the driver's record and escaping, so the
        // line shows how the name was quoted even when the select failed.
        run.add(QStringLiteral("model select %1 statement %2").arg(ok).arg(m.query().lastQuery()));
        model(run, QStringLiteral("model <%1>").arg(name), m);
    }
    for (int type = QSqlDriver::WhereStatement; type <= QSqlDriver::DeleteStatement; ++type) {
        // Taken anew for each kind of statement and filled through positions 0 and 1, the columns
        // a and b of my.table. Two forms are logged: with the values written into the SQL and with
        // placeholders for them.
        QSqlRecord rec = db.record(QStringLiteral("my.table"));
        rec.setValue(0, 1);
        rec.setValue(1, QStringLiteral("v"));
        run.add(QStringLiteral("statement %1: %2 | prepared: %3")
                    .arg(type)
                    .arg(d->sqlStatement(QSqlDriver::StatementType(type), QStringLiteral("my.table"), rec, false),
                         d->sqlStatement(QSqlDriver::StatementType(type), QStringLiteral("my.table"), rec, true)));
    }
}

void formatting(Run &run)
{
    QSqlDatabase db = run.open();
    const QSqlDriver *d = db.driver();
    // The list holds the edges of what formatValue() can meet: an invalid variant beside a typed
    // null, an integer above the signed 64-bit range, values that are not finite, a null string
    // beside an empty one, and bytes whose first is zero, which is why that array is given its
    // length.
    const QVariantList values = {
        QVariant(), QVariant(QMetaType::fromType<int>()), 0, -7, 3000000000LL, qulonglong(18446744073709551615ULL), true,
        false, 1.5, 0.1, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), 1e300,
        float(2.25f), QStringLiteral("it's"), QString(), QString(QLatin1String("")), QStringLiteral("  pad  "),
        QByteArray("\x00\x01\xfe", 3), QByteArray(), QByteArray(""), QDate(2024, 2, 29), QTime(13, 14, 15, 16),
        utc(QDate(2024, 2, 29), QTime(13, 14, 15, 16)), QDateTime(), QUuid(), QStringList{QStringLiteral("a")}};
    for (const QVariant &v : values) {
        // The field takes the metatype of the value itself, so formatting is chosen by the type
        // being tried. For the first entry that type is invalid.
        QSqlField f(QStringLiteral("f"), v.metaType());
        f.setValue(v);
        // The second form asks for trimming, which drops trailing white space and leaves leading
        // space: '  pad  ' becomes '  pad'.
        run.add(QStringLiteral("format %1 -> <%2> trimmed <%3>").arg(value(v), d->formatValue(f, false), d->formatValue(f, true)));
    }
}

// Opens one file again and again with different option strings and runs the same statements each
// time, so the transcript shows what an option changes. The second part tries files that are
// links, missing or directories.
void connectOptions(Run &run)
{
    // Made once as the run's kind of file.
    {
        // Leaving the block ends this handle and not the connection: Qt's list of connections
        // keeps it open under its name until cleanup() removes it. The same holds for the
        // connections opened in the loops below.
        QSqlDatabase db = run.open(QStringLiteral("opts.db"));
        exec(run, db, QStringLiteral("CREATE TABLE t(a)"));
        exec(run, db, QStringLiteral("INSERT INTO t VALUES('abc'), ('xyz'), ('a.c')"));
    }
    // Besides single options, the strings vary the syntax: spaces around "=" and ";", empty parts
    // between semicolons, an option given a value where none is expected, and timeouts of zero and
    // below zero.
    const QStringList options = {
        QString(),
        QStringLiteral("QSQLITE_BUSY_TIMEOUT=1234"),
        QStringLiteral("QSQLITE_BUSY_TIMEOUT = 77 ; QSQLITE_OPEN_READONLY"),
        QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"),
        QStringLiteral("QSQLITE_BUSY_TIMEOUT=-5"),
        QStringLiteral("QSQLITE_OPEN_READONLY"),
        QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE"),
        QStringLiteral("QSQLITE_ENABLE_REGEXP"),
        QStringLiteral("QSQLITE_ENABLE_REGEXP=2"),
        QStringLiteral("QSQLITE_ENABLE_REGEXP = 0"),
        QStringLiteral("QSQLITE_NO_USE_EXTENDED_RESULT_CODES"),
        QStringLiteral("QSQLITE_OPEN_NOFOLLOW"),
        QStringLiteral("QSQLITE_OPEN_URI"),
        QStringLiteral(" QSQLITE_OPEN_READONLY ;; QSQLITE_ENABLE_REGEXP ; "),
    };
    for (const QString &o : options) {
        run.add(QStringLiteral("options <%1>").arg(o));
        QSqlDatabase db = run.open(QStringLiteral("opts.db"), o);
        // An option string can be refused at open. The refusal has been logged by Run::open(), and
        // the statements below would add nothing to it.
        if (!db.isOpen())
            continue;
        QSqlQuery q(db);
        // Reads the timeout back from SQLite, which shows what the driver made of the option, for
        // example of 1234 or of -5.
        exec(run, q, QStringLiteral("PRAGMA busy_timeout"));
        exec(run, q, QStringLiteral("PRAGMA query_only"));
        // Tells a read-only connection from a writable one. The row is deleted again at the end of
        // the round, so the next option string starts with the same three rows.
        exec(run, q, QStringLiteral("INSERT INTO t VALUES('new')"));
        exec(run, q, QStringLiteral("INSERT INTO nowhere VALUES(1)"));
        exec(run, q, QStringLiteral("CREATE TABLE IF NOT EXISTS u(a UNIQUE)"));
        exec(run, q, QStringLiteral("INSERT INTO u VALUES(1)"));
        // The second insert of the same value breaks the UNIQUE rule. With extended result codes
        // SQLite reports 2067 for it, without them the plain constraint code 19, so this line
        // shows which of the two is switched on.
        exec(run, q, QStringLiteral("INSERT INTO u VALUES(1)"));
        // SQLite has the REGEXP operator but no function behind it, so without the option this is
        // an error. X REGEXP Y calls regexp(Y, X): the pattern is the first argument, as the
        // direct calls below also have it.
        exec(run, q, QStringLiteral("SELECT a, a REGEXP '^a', 'zz' REGEXP 'z{2}' FROM t ORDER BY rowid"));
        // An unclosed parenthesis is no valid pattern, so this shows how the function deals with
        // one.
        exec(run, q, QStringLiteral("SELECT 'x' REGEXP '('"));
        exec(run, q, QStringLiteral("SELECT regexp('b', 'abc'), regexp('q', 'abc'), regexp(NULL, 'abc')"));
        // Undoes what the round wrote, together with the DROP below. On a read-only connection
        // both statements fail, and there is then nothing to undo either.
        exec(run, q, QStringLiteral("DELETE FROM t WHERE a = 'new'"));
        exec(run, q, QStringLiteral("DROP TABLE IF EXISTS u"));
    }
    // URIs, read-only and links.
    // (QSQLITE_OPEN_NOFOLLOW on the link: Qt 6.4's driver ignores the
    // option; see noFollow.) Where QFile::link makes a shortcut instead of a
    // symbolic link (Windows), there is no link to open.
    std::vector<std::pair<QString, QString>> files{{QStringLiteral("opts.db"), QStringLiteral("QSQLITE_OPEN_NOFOLLOW")},
                                                   {QStringLiteral("missing.db"), QStringLiteral("QSQLITE_OPEN_READONLY")},
                                                   {QStringLiteral("no/such/dir.db"), QString()},
                                                   {QStringLiteral("."), QString()}};
    // A link that could not be made is left out of the list for this run. Otherwise it goes in
    // after the first entry and is opened without the no-follow option, so the driver is expected
    // to reach the file behind it.
    if (QFile::link(run.path(QStringLiteral("opts.db")), run.path(QStringLiteral("link.db")))
        && QFileInfo(run.path(QStringLiteral("link.db"))).isSymbolicLink())
        files.insert(files.begin() + 1, {QStringLiteral("link.db"), QString()});
    for (const auto &[file, o] : files) {
        run.add(QStringLiteral("file %1 options <%2>").arg(file, o));
        // A missing file opened read-only, a path through a directory that does not exist, and a
        // directory itself: the result and the error text are logged by Run::open(), with the
        // run's directory replaced.
        QSqlDatabase db = run.open(file, o);
        if (db.isOpen())
            exec(run, db, QStringLiteral("SELECT count(*) FROM t"));
    }
    // Opening read-only must not create the file, and the failed open alone would not show whether
    // it had.
    run.add(QStringLiteral("missing.db exists %1").arg(QFile::exists(run.path(QStringLiteral("missing.db")))));
}

// Qt 6.8's options (qtversion.h): the file through Qt's file engine, a
// file on disk and one in a Qt resource, and lower()/upper() by Qt's case
// mapping.
void qtFileEngine(Run &run)
{
    // The name of the option is kept apart because it is combined with others below, and compared
    // as a whole in the resource part.
    const QString options = QStringLiteral("QSQLITE_USE_QT_VFS");
    {
        QSqlDatabase db = run.open(QStringLiteral("qtvfs.db"), options);
        exec(run, db, QStringLiteral("CREATE TABLE t(a text)"));
        // Letters outside ASCII in both cases, a letter whose upper case is two letters, and a
        // NULL. The same rows serve the later blocks and the resource file.
        exec(run, db, QStringLiteral("INSERT INTO t VALUES('Äb'), ('straße'), ('ÉCOLE'), (NULL)"));
        // A transaction that is rolled back makes SQLite write and play back a journal, so that
        // the journal goes through Qt's file engine as well.
        exec(run, db, QStringLiteral("BEGIN"));
        exec(run, db, QStringLiteral("INSERT INTO t VALUES('rolled back')"));
        exec(run, db, QStringLiteral("ROLLBACK"));
        // Without the case folding option SQLite's own functions change ASCII letters alone:
        // lower('ÉCOLE') leaves the É and gives 'École'.
        exec(run, db, QStringLiteral("SELECT a, lower(a), upper(a) FROM t ORDER BY rowid"));
        // The statement returns the journal mode in force afterwards, so the line shows whether
        // the file engine allowed the change.
        exec(run, db, QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(run, db, QStringLiteral("SELECT a FROM t ORDER BY a COLLATE NOCASE"));
    }
    {
        // (A NULL is left out: Qt 6.8's driver makes lower(NULL) '',
        // SQLITECIPHER keeps NULL, see tst_driver.)
        QSqlDatabase db = run.open(QStringLiteral("qtvfs.db"), options + QStringLiteral(";QSQLITE_ENABLE_NON_ASCII_CASE_FOLDING"));
        // With the option, Qt's mapping applies: upper('straße') becomes 'STRASSE'. typeof() shows
        // that the function's result is still text in SQL.
        exec(run, db, QStringLiteral("SELECT a, lower(a), upper(a), typeof(lower(a)) FROM t WHERE a IS NOT NULL ORDER BY rowid"));
        // An integer and a blob as arguments, then Greek sigma in two positions and a letter that
        // stands for two characters, where case mapping is not one letter for one.
        exec(run, db, QStringLiteral("SELECT lower(12), upper(x'41'), lower('ΣΑΣ'), upper('ǆ')"));
        // Uses the function inside a condition. 'ÉCOLE' matches when É is folded, so the count is
        // 1 with Qt's mapping and would be 0 with SQLite's.
        exec(run, db, QStringLiteral("SELECT count(*) FROM t WHERE lower(a) = 'école'"));
    }
    {
        // The same file without Qt's file engine.
        QSqlDatabase db = run.open(QStringLiteral("qtvfs.db"));
        exec(run, db, QStringLiteral("SELECT count(*) FROM t"));
    }
    for (const QString &file : {QStringLiteral("missing.db"), QStringLiteral("no/such/dir.db")}) {
        run.add(QStringLiteral("file %1").arg(file));
        // The returned connection is not needed; the result and error that open() logs are what
        // this compares.
        run.open(file, options + QStringLiteral(";QSQLITE_OPEN_READONLY"));
    }
#ifdef TARNEL_RCC
    // The file in a Qt resource, made by rcc from this run's file.
    const QString qrc = run.path(QStringLiteral("parity.qrc"));
    const QString rcc = run.path(QStringLiteral("parity.rcc"));
    // The alias gives the resource a fixed name, :/parity/r.db, whatever the run's directory is
    // called. In the SQLITECIPHER run the file put in is the encrypted one.
    support::writeFile(qrc, QStringLiteral("<RCC><qresource prefix=\"/parity\"><file alias=\"r.db\">%1</file>"
                                           "</qresource></RCC>\n")
                                .arg(run.path(QStringLiteral("qtvfs.db")))
                                .toUtf8());
    QProcess tool;
    // Without compression the resource holds the database's bytes as they are. The tool has to
    // finish before the file it writes is registered.
    tool.start(QStringLiteral(TARNEL_RCC), {QStringLiteral("--binary"), QStringLiteral("--no-compress"),
                                            QStringLiteral("-o"), rcc, qrc});
    QVERIFY(tool.waitForFinished(60000));
    QCOMPARE(tool.exitCode(), 0);
    QVERIFY(QResource::registerResource(rcc));
    // Three ways to open the resource: read-only as it must be, writable, and without Qt's file
    // engine, where the name is not treated as a resource by that engine.
    for (const QString &o : {options + QStringLiteral(";QSQLITE_OPEN_READONLY"), options, QString()}) {
        run.add(QStringLiteral("resource options <%1>").arg(o));
        // Run::open() would put the run's directory in front of the name, so the connection is set
        // up by hand. The same connection name is used in each round, and Qt replaces the previous
        // connection by the new one.
        QSqlDatabase db = QSqlDatabase::addDatabase(run.driver, run.driver + QStringLiteral("-resource"));
        db.setDatabaseName(QStringLiteral(":/parity/r.db"));
        if (run.cipher())
            db.setPassword(kPassword);
        db.setConnectOptions(o);
        const bool ok = db.open();
        run.add(QStringLiteral("open %1").arg(ok));
        if (!ok) {
            QSqlError e = db.lastError();
            // Opened for writing, a resource is refused as SQLite refuses
            // it; with a password the cause follows SQLite's words, logged
            // as the rest is.
            if (run.cipher() && o == options && e.nativeErrorCode() == QString::number(SQLITE_CANTOPEN)) {
                const char *sqliteText = "unable to open database file";
                const QString withCause =
                    QCoreApplication::translate("tarnel", "%1 (%2)")
                        .arg(QCoreApplication::translate("tarnel", sqliteText),
                             QCoreApplication::translate("TarnelDriver",
                                                         "a Qt resource can only be opened with QSQLITE_OPEN_READONLY"));
                // The full text with its cause is checked here, because the line below cuts the
                // cause off before the error is logged.
                QCOMPARE(e.databaseText(), withCause);
                // Rebuilds the error with the same driver text, type and code, so the database
                // text is the one thing that changes in the log line.
                e = QSqlError(e.driverText(), QString::fromLatin1(sqliteText), e.type(), e.nativeErrorCode());
            }
            run.add(QStringLiteral("open error ") + run.error(e));
            continue;
        }
        exec(run, db, QStringLiteral("SELECT a FROM t ORDER BY rowid"));
        // A resource cannot be written, so the insert is there for its error, and the count after
        // it shows that the rows are as before.
        exec(run, db, QStringLiteral("INSERT INTO t VALUES('x')"));
        exec(run, db, QStringLiteral("SELECT count(*) FROM t"));
        // A second file through the same engine: the resource again.
        exec(run, db, QStringLiteral("ATTACH ':/parity/r.db' AS again"));
        exec(run, db, QStringLiteral("SELECT count(*) FROM again.t"));
    }
    // The last round's handle went out of scope with the loop, so the connection can be removed.
    // It has to go before the resource is unregistered, since unregistering reports success only
    // when nothing refers to the resource any more.
    QSqlDatabase::removeDatabase(run.driver + QStringLiteral("-resource"));
    QVERIFY(QResource::unregisterResource(rcc));
#endif
}

// Two connections that ask for a shared cache on one file. Each of them then has to see what the
// other did: b reads the row a inserted, and a finds the table b created. Whether the open is
// accepted is logged first.
void sharedCache(Run &run)
{
    const QString o = QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE");
    QSqlDatabase a = run.open(QStringLiteral("shared.db"), o);
    exec(run, a, QStringLiteral("CREATE TABLE t(a)"));
    QSqlDatabase b = run.open(QStringLiteral("shared.db"), o);
    exec(run, a, QStringLiteral("INSERT INTO t VALUES(1)"));
    exec(run, b, QStringLiteral("SELECT a FROM t"));
    exec(run, b, QStringLiteral("CREATE TABLE u(a)"));
    exec(run, a, QStringLiteral("SELECT count(*) FROM u"));
}

// Plain databases through SQLITECIPHER: URIs and a shared cache, which
// encrypted connections do not take.
void plainConnections(Run &run)
{
    // Has to be set before the first open, since connect() reads it to decide about the password.
    // parity() reads it again after the run and then skips the check that the files are encrypted.
    run.plain = true;
    {
        QSqlDatabase db = run.open(QStringLiteral("plain.db"));
        exec(run, db, QStringLiteral("CREATE TABLE t(a)"));
        exec(run, db, QStringLiteral("INSERT INTO t VALUES(1)"));
    }
    const QString uri = QStringLiteral("file:") + run.path(QStringLiteral("plain.db"));
    // The first two pairs differ in the option alone: without QSQLITE_OPEN_URI the same text is a
    // file name that happens to start with "file:". The others vary what the URI allows, from
    // reading alone to creating the file.
    for (const auto &[name, o] : {std::pair{uri + QStringLiteral("?mode=ro"), QStringLiteral("QSQLITE_OPEN_URI")},
                                  std::pair{uri + QStringLiteral("?mode=ro"), QString()},
                                  std::pair{uri, QStringLiteral("QSQLITE_OPEN_URI")},
                                  std::pair{uri + QStringLiteral("?mode=rw&cache=private"), QStringLiteral("QSQLITE_OPEN_URI")},
                                  std::pair{QStringLiteral("file:") + run.path(QStringLiteral("new.db")) + QStringLiteral("?mode=rwc"),
                                            QStringLiteral("QSQLITE_OPEN_URI")},
                                  std::pair{QStringLiteral("file:") + run.path(QStringLiteral("none.db")) + QStringLiteral("?mode=ro"),
                                            QStringLiteral("QSQLITE_OPEN_URI")}}) {
        // The URI contains the run's directory, so the name is neutralised before it is logged.
        run.add(QStringLiteral("name <%1> options <%2>").arg(run.neutral(name), o));
        QSqlDatabase db = QSqlDatabase::addDatabase(run.driver, QStringLiteral("uri"));
        db.setDatabaseName(name);
        db.setConnectOptions(o);
        run.add(QStringLiteral("open %1 %2").arg(db.open()).arg(run.error(db.lastError())));
        if (db.isOpen()) {
            // SQLite opens a file without reading it, so a first query is what shows that the
            // database can be read. The CREATE TABLE after it shows whether it can be written.
            exec(run, db, QStringLiteral("SELECT count(*) FROM sqlite_master"));
            exec(run, db, QStringLiteral("CREATE TABLE IF NOT EXISTS u(a)"));
        }
        // The handle has to let go of the connection before the name is removed; otherwise Qt
        // warns that the connection is still in use. The next round needs the name again.
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("uri"));
    }
    // mode=rwc creates new.db and mode=ro leaves none.db missing. The last number counts entries
    // in the run's directory that start with "file", which would come from a URI taken as a plain
    // name.
    run.add(QStringLiteral("new.db %1, none.db %2, file: names %3")
                .arg(QFile::exists(run.path(QStringLiteral("new.db"))))
                .arg(QFile::exists(run.path(QStringLiteral("none.db"))))
                .arg(QDir(run.dir).entryList({QStringLiteral("file*")}).size()));
    // A shared cache: table locks, and uncommitted rows for a reader that asks.
    const QString o = QStringLiteral("QSQLITE_ENABLE_SHARED_CACHE; QSQLITE_BUSY_TIMEOUT=0");
    // The timeout of zero lets a read that meets a lock fail at once, where waiting would not
    // help: both connections are used by this one thread.
    QSqlDatabase a = run.open(QStringLiteral("plain.db"), o);
    QSqlDatabase b = run.open(QStringLiteral("plain.db"), o);
    run.add(QStringLiteral("begin %1").arg(a.transaction()));
    exec(run, a, QStringLiteral("INSERT INTO t VALUES(2)"));
    // With a shared cache the uncommitted insert keeps the table locked for b, so this read is
    // refused. After read_uncommitted is set, the same statement counts the new row too, 2 in
    // place of the committed 1.
    exec(run, b, QStringLiteral("SELECT count(*) FROM t"));
    exec(run, b, QStringLiteral("PRAGMA read_uncommitted = 1"));
    exec(run, b, QStringLiteral("SELECT count(*) FROM t"));
    run.add(QStringLiteral("commit %1").arg(a.commit()));
    exec(run, b, QStringLiteral("SELECT count(*) FROM t"));
}

// Collects failures: bad SQL, broken constraints, an error in the middle of the rows, several
// statements in one text, placeholders and values that do not match, a locked database and a
// closed one. One query is used for nearly everything, so what an error leaves behind in it is
// compared as well.
void statementErrors(Run &run)
{
    QSqlDatabase db = run.open();
    QSqlQuery q(db);
    exec(run, q, QStringLiteral("CREATE TABLE e(id integer PRIMARY KEY, u UNIQUE, nn NOT NULL, c CHECK(c > 0), "
                                "r REFERENCES e(id))"));
    exec(run, q, QStringLiteral("SELEC 1"));
    exec(run, q, QStringLiteral("SELECT * FROM nowhere"));
    // This insert succeeds and takes id 1. The four after it each break another rule: the same u
    // again, no value for nn, a c that is not positive, and an id that is taken.
    exec(run, q, QStringLiteral("INSERT INTO e(u, nn) VALUES(1, 1)"));
    exec(run, q, QStringLiteral("INSERT INTO e(u, nn) VALUES(1, 1)"));
    exec(run, q, QStringLiteral("INSERT INTO e(u) VALUES(2)"));
    exec(run, q, QStringLiteral("INSERT INTO e(nn, c) VALUES(1, -1)"));
    exec(run, q, QStringLiteral("INSERT INTO e(id, nn) VALUES(1, 1)"));
    // The smallest 64-bit integer has no positive counterpart, so abs() fails with an overflow
    // when the statement is stepped and not when it is prepared.
    exec(run, q, QStringLiteral("SELECT abs(-9223372036854775808)"));
    // A failure in the middle of the rows.
    exec(run, q, QStringLiteral("CREATE TABLE big(a integer)"));
    // The first row can be computed, the second makes abs() fail, and the third lies behind the
    // failure.
    exec(run, q, QStringLiteral("INSERT INTO big VALUES(1), (-9223372036854775808), (3)"));
    // Run scrollable and forward only, because in scrollable mode rows are kept for going back,
    // and the failure is met while that store is filled.
    for (bool forward : {false, true}) {
        QSqlQuery rows(db);
        rows.setForwardOnly(forward);
        exec(run, rows, QStringLiteral("SELECT abs(a) FROM big ORDER BY rowid"));
        rows.exec(QStringLiteral("SELECT abs(a) FROM big ORDER BY rowid"));
        // last() has to walk over all rows and meets the failing one on its way. The position and
        // error it leaves are logged, and then first() and seek(2) are tried from there.
        run.add(QStringLiteral("last %1 at %2").arg(rows.last()).arg(rows.at()));
        state(run, QStringLiteral("  after last"), rows);
        run.add(QStringLiteral("first %1 seek 2 %2").arg(rows.first()).arg(rows.seek(2)));
        state(run, QStringLiteral("  after seek"), rows);
    }
    // Qt's driver takes one statement per call and refuses a text with a second one. The texts
    // after this probe what counts as a second statement: a semicolon, a space, a comment or
    // another semicolon at the end.
    exec(run, q, QStringLiteral("SELECT 1; SELECT 2"));
    exec(run, q, QStringLiteral("SELECT 1;"));
    exec(run, q, QStringLiteral("SELECT 1; "));
    exec(run, q, QStringLiteral("SELECT 1; -- trailing comment"));
    exec(run, q, QStringLiteral("SELECT 1 -- trailing comment"));
    exec(run, q, QStringLiteral("SELECT 1;;"));
    // A text without a statement compiles to nothing in SQLite, and so does a lone comment. What
    // the driver reports for such a text is compared.
    exec(run, q, QStringLiteral(";"));
    exec(run, q, QStringLiteral("-- only a comment"));
    exec(run, q, QStringLiteral("SELECT ?"));
    exec(run, q, QStringLiteral("SELECT :name"));
    for (const QString &sql : {QStringLiteral("SELECT 1; SELECT 2"), QStringLiteral("INSERT INTO e(nn) VALUES(1); DELETE FROM e"),
                               QStringLiteral("SELECT 1;"), QStringLiteral("SELECT 1; -- c"), QStringLiteral("SELEC"),
                               QStringLiteral(""), QStringLiteral(" "), QStringLiteral("SELECT ?, ?")}) {
        // The same kinds of text through prepare(), followed by exec() even where prepare()
        // failed, since the answer to running a statement that was not prepared is compared too.
        const bool ok = q.prepare(sql);
        run.add(QStringLiteral("prepare <%1> -> %2").arg(sql).arg(ok));
        state(run, QStringLiteral("  after prepare"), q);
        const bool ran = q.exec();
        run.add(QStringLiteral("  exec -> %1").arg(ran));
        state(run, QStringLiteral("  after exec"), q);
    }
    // Bound values that do not fit the placeholders.
    q.prepare(QStringLiteral("SELECT ?, ?"));
    q.addBindValue(1);
    run.add(QStringLiteral("one of two bound: %1").arg(q.exec()));
    state(run, QStringLiteral("  after exec"), q);
    // One value too many here, after one too few above. The result and the error of both
    // mismatches are logged.
    q.prepare(QStringLiteral("SELECT ?"));
    q.addBindValue(1);
    q.addBindValue(2);
    run.add(QStringLiteral("two for one: %1").arg(q.exec()));
    state(run, QStringLiteral("  after exec"), q);
    // Three places but two names, so the number of values does not equal the number of question
    // marks a driver might count.
    q.prepare(QStringLiteral("SELECT :a, :b, :a"));
    q.bindValue(QStringLiteral(":a"), 1);
    q.bindValue(QStringLiteral(":b"), 2);
    run.add(QStringLiteral("named, one twice: %1").arg(q.exec()));
    state(run, QStringLiteral("  after exec"), q);
    if (q.next())
        row(run, q);
    // :b has no value. If the statement runs nonetheless, its row shows what was used in that
    // place.
    q.prepare(QStringLiteral("SELECT :a, :b"));
    q.bindValue(QStringLiteral(":a"), 1);
    run.add(QStringLiteral("named, one unbound: %1").arg(q.exec()));
    state(run, QStringLiteral("  after exec"), q);
    if (q.next())
        row(run, q);
    q.prepare(QStringLiteral("SELECT ?1, ?2, ?1"));
    q.addBindValue(1);
    q.addBindValue(2);
    run.add(QStringLiteral("numbered: %1").arg(q.exec()));
    state(run, QStringLiteral("  after exec"), q);
    // SQLite's two other prefixes for parameters, which Qt's own parsing of ":name" does not
    // cover, filled by position.
    q.prepare(QStringLiteral("SELECT @x, $y"));
    q.addBindValue(1);
    q.addBindValue(2);
    run.add(QStringLiteral("other prefixes: %1").arg(q.exec()));
    state(run, QStringLiteral("  after exec"), q);
    if (q.next())
        row(run, q);
    // A busy database.
    QSqlDatabase other = run.open(QStringLiteral("main.db"), QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    // A separate query on the first connection holds the lock. BEGIN IMMEDIATE takes the write
    // lock at once, without writing, so the insert of the other connection finds the database busy
    // and with a timeout of 0 says so immediately.
    QSqlQuery lock(db);
    exec(run, lock, QStringLiteral("BEGIN IMMEDIATE"));
    exec(run, other, QStringLiteral("INSERT INTO e(nn) VALUES(5)"));
    run.add(QStringLiteral("transaction on the other: %1 %2").arg(other.transaction()).arg(run.error(other.lastError())));
    exec(run, other, QStringLiteral("BEGIN IMMEDIATE"));
    exec(run, lock, QStringLiteral("COMMIT"));
    // Closed and removed.
    db.close();
    // (No numRowsAffected() here: QSQLITE asks SQLite with the closed handle.)
    run.add(QStringLiteral("closed: exec %1 active %2 %3").arg(q.exec()).arg(q.isActive()).arg(run.error(q.lastError())));
    // Within a line the calls run from left to right, so active and the error belong to the
    // prepare() or exec() before them.
    run.add(QStringLiteral("closed: prepare %1 active %2 %3").arg(q.prepare(QStringLiteral("SELECT 1"))).arg(q.isActive()).arg(run.error(q.lastError())));
    // A closed connection can still be asked for its tables and a record; the sizes of the two
    // answers are logged.
    run.add(QStringLiteral("closed: tables %1 record %2").arg(db.tables().size()).arg(db.record(QStringLiteral("e")).count()));
}

void bindingValues(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE v(k text, u, i integer, r real, t text, b blob)"));
    // Pairs a label with a value. The label goes into the first column of the inserted row, so a
    // row in the table listing can be matched with the value that made it. The values cover number
    // types and their limits, null and empty strings and bytes, and dates and times with different
    // time specs.
    const QList<std::pair<QString, QVariant>> values = {
        {QStringLiteral("invalid"), QVariant()},
        {QStringLiteral("int"), 7},
        {QStringLiteral("int min"), std::numeric_limits<int>::min()},
        {QStringLiteral("uint"), 4000000000u},
        {QStringLiteral("qlonglong"), std::numeric_limits<qlonglong>::max()},
        {QStringLiteral("qulonglong"), qulonglong(5)},
        {QStringLiteral("qulonglong big"), std::numeric_limits<qulonglong>::max()},
        {QStringLiteral("long"), QVariant::fromValue(long(9))},
        {QStringLiteral("short"), QVariant::fromValue(short(-3))},
        {QStringLiteral("ushort"), QVariant::fromValue(ushort(3))},
        {QStringLiteral("char"), QVariant::fromValue(char('A'))},
        {QStringLiteral("uchar"), QVariant::fromValue(uchar(200))},
        {QStringLiteral("bool true"), true},
        {QStringLiteral("bool false"), false},
        {QStringLiteral("double"), 0.1},
        {QStringLiteral("double nan"), std::numeric_limits<double>::quiet_NaN()},
        {QStringLiteral("double inf"), -std::numeric_limits<double>::infinity()},
        {QStringLiteral("float"), 1.25f},
        {QStringLiteral("string"), QStringLiteral("中文 'q'")},
        {QStringLiteral("string empty"), QString(QLatin1String(""))},
        {QStringLiteral("string null"), QString()},
        {QStringLiteral("string digits"), QStringLiteral("0042")},
        {QStringLiteral("bytes"), QByteArray("\x00\xff", 2)},
        {QStringLiteral("bytes empty"), QByteArray("")},
        {QStringLiteral("bytes null"), QByteArray()},
        {QStringLiteral("date"), QDate(2024, 2, 29)},
        {QStringLiteral("date null"), QDate()},
        {QStringLiteral("time"), QTime(1, 2, 3, 4)},
        {QStringLiteral("time null"), QTime()},
        {QStringLiteral("datetime local"), QDateTime(QDate(2024, 2, 29), QTime(1, 2, 3, 4))},
        {QStringLiteral("datetime utc"), utc(QDate(2024, 2, 29), QTime(1, 2, 3))},
        {QStringLiteral("datetime offset"), atOffset(QDate(2024, 2, 29), QTime(1, 2, 3), 3600)},
        {QStringLiteral("datetime null"), QDateTime()},
        {QStringLiteral("uuid"), QUuid(QStringLiteral("{67c8770b-44f1-410a-ab9a-f9b5446f13ee}"))},
        {QStringLiteral("uuid null"), QUuid()},
        {QStringLiteral("string list"), QStringList{QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("char"), QVariant(QChar(u'x'))},
        {QStringLiteral("latin1"), QVariant::fromValue(QLatin1String("l1"))},
    };
    QSqlQuery q(db);
    // Prepared once and run for all values, so a binding left over from the round before would
    // show up in the listing.
    q.prepare(QStringLiteral("INSERT INTO v VALUES(?, ?, ?, ?, ?, ?)"));
    for (const auto &[name, v] : values) {
        q.addBindValue(name);
        // The value goes into five columns: one without a type, then integer, real, text and blob.
        // SQLite may convert it on the way in according to the column, so both the binding and the
        // conversion show.
        for (int i = 0; i < 5; ++i)
            q.addBindValue(v);
        // After exec() addBindValue() starts again with the first placeholder, which lets the next
        // round fill the same statement from the beginning.
        const bool ok = q.exec();
        run.add(QStringLiteral("bind %1 (%2): %3 %4").arg(name, value(v)).arg(ok).arg(run.error(q.lastError())));
    }
    // Typed nulls: every metatype's null variant.
    for (QMetaType type : {QMetaType::fromType<int>(), QMetaType::fromType<qlonglong>(), QMetaType::fromType<double>(),
                           QMetaType::fromType<bool>(), QMetaType::fromType<QString>(), QMetaType::fromType<QByteArray>(),
                           QMetaType::fromType<QDate>(), QMetaType::fromType<QTime>(), QMetaType::fromType<QDateTime>(),
                           QMetaType::fromType<uint>(), QMetaType::fromType<QUuid>()}) {
        q.addBindValue(QStringLiteral("null ") + QString::fromLatin1(type.name()));
        for (int i = 0; i < 5; ++i)
            q.addBindValue(QVariant(type));
        run.add(QStringLiteral("bind null %1: %2").arg(QString::fromLatin1(type.name())).arg(q.exec()));
    }
    // Two views of the same rows: first SQLite's own storage class and literal, which shows how
    // the driver bound a value, then the Qt values the driver reads back.
    contents(run, db, QStringLiteral("v"));
    exec(run, db, QStringLiteral("SELECT * FROM v ORDER BY rowid"));
    // Named placeholders of several forms, one value used twice.
    q.prepare(QStringLiteral("INSERT INTO v(k, i, t) VALUES(:k, :n, :n)"));
    // :n occurs twice in the statement and is bound once, so its 5 has to reach both the integer
    // and the text column.
    q.bindValue(QStringLiteral(":k"), QStringLiteral("named"));
    q.bindValue(QStringLiteral(":n"), 5);
    run.add(QStringLiteral("named twice: %1 %2").arg(q.exec()).arg(run.error(q.lastError())));
    state(run, QStringLiteral("  after exec"), q);
    run.add(QStringLiteral("bound values: %1").arg(q.boundValues().size()));
    exec(run, db, QStringLiteral("SELECT * FROM v WHERE k = 'named'"));
}

void batches(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE b(i integer, s text, d date, r real, dt datetime, t time, x)"));
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO b VALUES(?, ?, ?, ?, ?, ?, ?)"));
    const QDateTime dt = utc(QDate(2024, 5, 6), QTime(7, 8, 9, 10));
    // A list holds one column and its entries are the rows. Seven lists of three entries make
    // three inserted rows, the third of typed nulls throughout.
    q.addBindValue(QVariantList{1, 2, QVariant(QMetaType::fromType<int>())});
    q.addBindValue(QVariantList{QStringLiteral("one"), QStringLiteral("two"), QVariant(QMetaType::fromType<QString>())});
    q.addBindValue(QVariantList{QDate(2024, 1, 1), QDate(2024, 1, 2), QVariant(QMetaType::fromType<QDate>())});
    q.addBindValue(QVariantList{1.5, 2.5, QVariant(QMetaType::fromType<double>())});
    q.addBindValue(QVariantList{dt, dt.addSecs(1), QVariant(QMetaType::fromType<QDateTime>())});
    q.addBindValue(QVariantList{QTime(1, 2, 3), QTime(4, 5, 6), QVariant(QMetaType::fromType<QTime>())});
    // The second entry is an invalid variant and the third a typed null, so the two kinds of
    // missing value are compared within a batch.
    q.addBindValue(QVariantList{QByteArray("x"), QVariant(), QVariant(QMetaType::fromType<QByteArray>())});
    const bool ok = q.execBatch();
    run.add(QStringLiteral("positional batch: %1 %2").arg(ok).arg(run.error(q.lastError())));
    state(run, QStringLiteral("  after batch"), q);
    contents(run, db, QStringLiteral("b"));

    q.prepare(QStringLiteral("INSERT INTO b(i, s, x) VALUES(:i, :s, :i)"));
    // :i stands in two places, so its list feeds the columns i and x alike: the rows are 10,
    // 'ten', 10 and 11, a null string, 11.
    q.bindValue(QStringLiteral(":i"), QVariantList{10, 11});
    q.bindValue(QStringLiteral(":s"), QVariantList{QStringLiteral("ten"), QString()});
    run.add(QStringLiteral("named batch: %1 %2").arg(q.execBatch()).arg(run.error(q.lastError())));
    state(run, QStringLiteral("  after batch"), q);

    q.prepare(QStringLiteral("INSERT INTO b(i) VALUES(?)"));
    // A list without entries means a batch with no rows. Whether that counts as success is what is
    // asked.
    q.addBindValue(QVariantList{});
    run.add(QStringLiteral("empty list: %1 %2").arg(q.execBatch()).arg(run.error(q.lastError())));

    q.prepare(QStringLiteral("INSERT INTO b(i, s) VALUES(?, ?)"));
    q.addBindValue(QVariantList{30, 31});
    q.addBindValue(QVariantList{QStringLiteral("x"), QStringLiteral("y")});
    // Qt has two readings of the lists: as values for successive rows, or as one array value per
    // column for databases that have arrays. The numbers 30 and 31 here, 40 and 41 below, show in
    // the listing which of the calls inserted rows.
    run.add(QStringLiteral("columns mode: %1").arg(q.execBatch(QSqlQuery::ValuesAsColumns)));
    q.prepare(QStringLiteral("INSERT INTO b(i, s) VALUES(?, ?)"));
    q.addBindValue(QVariantList{40, 41});
    q.addBindValue(QVariantList{QStringLiteral("x"), QStringLiteral("y")});
    run.add(QStringLiteral("rows mode: %1").arg(q.execBatch(QSqlQuery::ValuesAsRows)));
    state(run, QStringLiteral("  after batch"), q);
    contents(run, db, QStringLiteral("b"));
}

// Moves through four rows in scrollable and in forward-only mode. It logs the answer, position and
// row after each step, then tries first moves on fresh results, empty and finished queries,
// prepared statements run again, and a write during a read.
void navigation(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE n(i integer PRIMARY KEY, s)"));
    exec(run, db, QStringLiteral("INSERT INTO n VALUES(1, 'a'), (2, 'b'), (3, 'c'), (4, 'd')"));
    for (bool forward : {false, true}) {
        QSqlQuery q(db);
        q.setForwardOnly(forward);
        run.add(QStringLiteral("forward only %1").arg(forward));
        const bool ok = q.exec(QStringLiteral("SELECT i, s FROM n ORDER BY i"));
        state(run, QStringLiteral("exec %1").arg(ok), q);
        using Step = std::pair<const char *, std::function<bool()>>;
        // In scrollable mode with rows 0 to 3 the steps go: 0, 1, back to 0, 3, 1, one back to 0,
        // two on to 2, first 0, last 3 twice, two failed steps past the end, back to 3, two failed
        // seeks to 9 and -2, and then last, first and seek 0. In forward-only mode the moves
        // backwards are refused.
        const QList<Step> steps = {
            {"next", [&] { return q.next(); }},        {"next", [&] { return q.next(); }},
            {"previous", [&] { return q.previous(); }}, {"seek 3", [&] { return q.seek(3); }},
            {"seek 1", [&] { return q.seek(1); }},      {"seek -1 rel", [&] { return q.seek(-1, true); }},
            {"seek 2 rel", [&] { return q.seek(2, true); }}, {"first", [&] { return q.first(); }},
            {"last", [&] { return q.last(); }},          {"last", [&] { return q.last(); }},
            {"next", [&] { return q.next(); }},          {"next", [&] { return q.next(); }},
            {"previous", [&] { return q.previous(); }},  {"seek 9", [&] { return q.seek(9); }},
            {"seek -2", [&] { return q.seek(-2); }},     {"last", [&] { return q.last(); }},
            {"first", [&] { return q.first(); }},        {"seek 0", [&] { return q.seek(0); }},
        };
        for (const Step &s : steps) {
            const bool moved = s.second();
            run.add(QStringLiteral("%1 -> %2 at %3 valid %4").arg(QLatin1String(s.first)).arg(moved).arg(q.at()).arg(q.isValid()));
            // Logged after a failed move as well, which compares what value() gives when the query
            // is not on a row.
            row(run, q);
        }
        // Fresh results driven straight to a place.
        for (const char *first : {"last", "seek 2", "first", "previous", "seek -1"}) {
            // Executed again for each name, so the move is the first one made on the result and
            // does not start from rows already read.
            q.exec(QStringLiteral("SELECT i FROM n ORDER BY i"));
            const QString w = QLatin1String(first);
            const bool moved = w == QLatin1String("last") ? q.last()
                               : w == QLatin1String("seek 2") ? q.seek(2)
                               : w == QLatin1String("first") ? q.first()
                               : w == QLatin1String("previous") ? q.previous()
                                                                : q.seek(-1);
            run.add(QStringLiteral("fresh %1 -> %2 at %3").arg(w).arg(moved).arg(q.at()));
            row(run, q);
            // next() is evaluated before at(), so the position is the one after that step.
            run.add(QStringLiteral("  then next %1 at %2").arg(q.next()).arg(q.at()));
        }
        // Empty results, finish, and changing the mode.
        q.exec(QStringLiteral("SELECT i FROM n WHERE i > 100"));
        state(run, QStringLiteral("empty"), q);
        // A query without rows, moved in four ways, where the position at the end shows what the
        // failed moves left.
        run.add(QStringLiteral("  next %1 last %2 first %3 seek0 %4 at %5").arg(q.next()).arg(q.last()).arg(q.first()).arg(q.seek(0)).arg(q.at()));
        q.exec(QStringLiteral("SELECT i FROM n ORDER BY i"));
        q.next();
        // finish() ends the reading before the rows are used up. The state after it, and a next()
        // on the finished query, are then logged; clear() goes further and drops the statement
        // too.
        q.finish();
        state(run, QStringLiteral("finished"), q);
        run.add(QStringLiteral("  next after finish %1").arg(q.next()));
        q.clear();
        state(run, QStringLiteral("cleared"), q);
        exec(run, q, QStringLiteral("SELECT i FROM n ORDER BY i"));
        // Prepared and run again, with rows pending.
        q.prepare(QStringLiteral("SELECT s FROM n WHERE i >= ? ORDER BY i"));
        // The bounds 2, 4 and 9 match three rows, one and none. Since a single row is read each
        // time, the second exec() has to start over with rows still unread.
        for (int from : {2, 4, 9}) {
            q.addBindValue(from);
            // exec() runs while the text argument is put together, so state() reports on the run
            // and not on what was before it.
            state(run, QStringLiteral("run from %1: %2").arg(from).arg(q.exec()), q);
            if (q.next())
                row(run, q);
        }
        // A write while a read is pending on the same connection.
        QSqlQuery reader(db);
        // The reader is moved to its first row before the insert and read on after it, so the
        // insert happens between two steps of an open read.
        reader.setForwardOnly(forward);
        reader.exec(QStringLiteral("SELECT i FROM n ORDER BY i"));
        reader.next();
        QSqlQuery writer(db);
        exec(run, writer, QStringLiteral("INSERT INTO n(s) VALUES('during')"));
        while (reader.next())
            row(run, reader);
        // Removes the inserted row, so that the second mode starts with the same four rows.
        exec(run, writer, QStringLiteral("DELETE FROM n WHERE s = 'during'"));
    }
}

// SQLite counts changed rows and keeps the last inserted rowid per connection, not per statement.
// The statements therefore mix writes with selects, failures and schema changes, and state() shows
// after each one what the driver reports.
void changesAndIds(Run &run)
{
    QSqlDatabase db = run.open();
    QSqlQuery q(db);
    state(run, QStringLiteral("fresh"), q);
    exec(run, q, QStringLiteral("CREATE TABLE c(id integer PRIMARY KEY, v)"));
    exec(run, q, QStringLiteral("INSERT INTO c(v) VALUES(1), (2), (3)"));
    // A select right after an insert: the connection's counter still holds the insert's 3 rows, so
    // the line shows whether the driver reports that for a statement that changes nothing.
    exec(run, q, QStringLiteral("SELECT * FROM c"));
    exec(run, q, QStringLiteral("UPDATE c SET v = v + 1"));
    exec(run, q, QStringLiteral("SELECT v FROM c WHERE id = 2"));
    exec(run, q, QStringLiteral("DELETE FROM c WHERE id = 3"));
    exec(run, q, QStringLiteral("UPDATE c SET v = 0 WHERE id = 99"));
    exec(run, q, QStringLiteral("INSERT INTO c(id, v) VALUES(10, 'ten')"));
    // Fails because id 10 is taken. The row count and id reported after a failed statement are
    // compared, and the next statement replaces the row where this one was refused.
    exec(run, q, QStringLiteral("INSERT INTO c(id, v) VALUES(10, 'again')"));
    exec(run, q, QStringLiteral("INSERT OR REPLACE INTO c(id, v) VALUES(10, 'replaced')"));
    exec(run, q, QStringLiteral("CREATE TABLE w(k PRIMARY KEY, v) WITHOUT ROWID"));
    // A table without rowids has no rowid to report, and SQLite leaves the last inserted id as it
    // was.
    exec(run, q, QStringLiteral("INSERT INTO w VALUES('a', 1)"));
    // At this point the table holds the ids 1, 2 and 10, so three rows are added by one statement;
    // the one after it adds none.
    exec(run, q, QStringLiteral("INSERT INTO c(v) SELECT v FROM c"));
    exec(run, q, QStringLiteral("INSERT INTO c(v) SELECT v FROM c WHERE 0"));
    exec(run, q, QStringLiteral("DELETE FROM c"));
    exec(run, q, QStringLiteral("PRAGMA user_version = 3"));
    exec(run, q, QStringLiteral("DROP TABLE w"));
    // A second query that has not run anything, on a connection that has. After it has run a
    // select, the first query is logged again, which shows what the two share.
    QSqlQuery other(db);
    state(run, QStringLiteral("other query"), other);
    exec(run, other, QStringLiteral("SELECT 1"));
    state(run, QStringLiteral("first query again"), q);
    q.prepare(QStringLiteral("INSERT INTO c(v) VALUES(?)"));
    state(run, QStringLiteral("prepared"), q);
    q.addBindValue(QStringLiteral("x"));
    state(run, QStringLiteral("exec %1").arg(q.exec()), q);
}

// Begins, commits and rolls back through the connection's own methods, also where there is nothing
// to end or a transaction is open already. Then come savepoints, a second connection and a closed
// one.
void transactions(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE t(a)"));
    run.add(QStringLiteral("commit without begin: %1 %2").arg(db.commit()).arg(run.error(db.lastError())));
    run.add(QStringLiteral("rollback without begin: %1 %2").arg(db.rollback()).arg(run.error(db.lastError())));
    run.add(QStringLiteral("begin: %1 %2").arg(db.transaction()).arg(run.error(db.lastError())));
    // SQLite does not nest transactions, so the second begin fails and the first stays in force.
    // The insert below belongs to it and is undone by the rollback.
    run.add(QStringLiteral("begin again: %1 %2").arg(db.transaction()).arg(run.error(db.lastError())));
    exec(run, db, QStringLiteral("INSERT INTO t VALUES(1)"));
    run.add(QStringLiteral("rollback: %1").arg(db.rollback()));
    run.add(QStringLiteral("begin: %1").arg(db.transaction()));
    exec(run, db, QStringLiteral("INSERT INTO t VALUES(2)"));
    QSqlQuery pending(db);
    // Executed and moved to its row but not read to the end, so the statement is still open when
    // commit() is called.
    pending.exec(QStringLiteral("SELECT a FROM t"));
    pending.next();
    run.add(QStringLiteral("commit with a pending read: %1 %2").arg(db.commit()).arg(run.error(db.lastError())));
    pending.finish();
    // Asks for the commit again now that the read is finished. The line differs according to
    // whether the one above went through.
    run.add(QStringLiteral("commit: %1 %2").arg(db.commit()).arg(run.error(db.lastError())));
    // Outside a transaction SAVEPOINT starts one. ROLLBACK TO undoes the insert of 3 and keeps the
    // savepoint, and RELEASE ends it, so the select finds the row 2 alone.
    exec(run, db, QStringLiteral("SAVEPOINT s"));
    exec(run, db, QStringLiteral("INSERT INTO t VALUES(3)"));
    exec(run, db, QStringLiteral("ROLLBACK TO s"));
    exec(run, db, QStringLiteral("RELEASE s"));
    exec(run, db, QStringLiteral("SELECT a FROM t"));
    // Another connection sees only what was committed.
    QSqlDatabase other = run.open();
    run.add(QStringLiteral("begin: %1").arg(db.transaction()));
    exec(run, db, QStringLiteral("INSERT INTO t VALUES(4)"));
    // The table holds one committed row, so the other connection counts 1 here and 2 after the
    // commit.
    exec(run, other, QStringLiteral("SELECT count(*) FROM t"));
    run.add(QStringLiteral("commit: %1").arg(db.commit()));
    exec(run, other, QStringLiteral("SELECT count(*) FROM t"));
    db.close();
    run.add(QStringLiteral("closed: begin %1 commit %2 %3").arg(db.transaction()).arg(db.commit()).arg(run.error(db.lastError())));
}

// The policy decides whether numbers are handed over as 32-bit or 64-bit integers, as doubles or
// in full precision. The same rows are read under each of them.
void precision(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE p(r real, i integer, t text)"));
    // The values are chosen to lose something: 2.75 and -1.5 their fraction, the largest 64-bit
    // integer its last digits as a double, and 1e20 does not fit an integer at all.
    exec(run, db, QStringLiteral("INSERT INTO p VALUES(2.75, 3, '4.5'), (-1.5, 9223372036854775807, 'x'), (1e20, 0, '')"));
    for (int policy : {int(QSql::LowPrecisionInt32), int(QSql::LowPrecisionInt64), int(QSql::LowPrecisionDouble),
                       int(QSql::HighPrecision)}) {
        QSqlQuery q(db);
        // Set on the query before it runs; setting it on a query that is already active is tried
        // separately at the end.
        q.setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy(policy));
        run.add(QStringLiteral("policy %1").arg(policy));
        exec(run, q, QStringLiteral("SELECT r, i, t, r * 2, avg(i) OVER () FROM p ORDER BY rowid"));
    }
    QSqlQuery q(db);
    q.exec(QStringLiteral("SELECT r FROM p ORDER BY rowid"));
    q.next();
    // The first row has been fetched under the default policy. Reading it after the change, and
    // then the next row, shows from which moment the new policy counts.
    q.setNumericalPrecisionPolicy(QSql::LowPrecisionInt32);
    state(run, QStringLiteral("policy changed while active"), q);
    row(run, q);
    run.add(QStringLiteral("next %1").arg(q.next()));
    row(run, q);
}

void notifications(Run &run)
{
    QSqlDatabase db = run.open();
    QSqlDriver *d = db.driver();
    // The slot collects here and not in the transcript, so that the lines are added at a fixed
    // point by flush(). The list is a local that the slot holds by reference, and the driver
    // object lives on until cleanup(): what a statement sends has to be delivered by a flush()
    // before this function returns.
    QStringList seen;
    QObject::connect(d, &QSqlDriver::notification, d,
                     [&](const QString &name, QSqlDriver::NotificationSource source, const QVariant &payload) {
                         seen << QStringLiteral("notification %1 source %2 payload %3").arg(name).arg(int(source)).arg(value(payload));
                     });
    exec(run, db, QStringLiteral("CREATE TABLE a(x)"));
    exec(run, db, QStringLiteral("CREATE TABLE b(x)"));
    // Delivers what is waiting in the event queue, in two rounds so that events posted during the
    // first are handled as well, and then moves the collected lines into the transcript.
    auto flush = [&] {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        run.log << seen;
        seen.clear();
    };
    run.add(QStringLiteral("subscribe a: %1").arg(d->subscribeToNotification(QStringLiteral("a"))));
    // A second subscription to the same table and, further down, a second cancellation show what
    // the driver answers when there is nothing to change.
    run.add(QStringLiteral("subscribe a again: %1").arg(d->subscribeToNotification(QStringLiteral("a"))));
    run.add(QStringLiteral("subscribe b: %1").arg(d->subscribeToNotification(QStringLiteral("b"))));
    run.add(QStringLiteral("subscribed: %1").arg(d->subscribedToNotifications().join(QLatin1Char(','))));
    exec(run, db, QStringLiteral("INSERT INTO a VALUES(1), (2)"));
    exec(run, db, QStringLiteral("UPDATE a SET x = 3 WHERE x = 2"));
    exec(run, db, QStringLiteral("INSERT INTO b VALUES(1)"));
    exec(run, db, QStringLiteral("DELETE FROM a"));
    // Shows whether notifications arrive during the statement or wait for the event loop: in the
    // second case the number is 0.
    run.add(QStringLiteral("before events: %1").arg(seen.size()));
    flush();
    // Changes made by another connection are not seen through this one.
    QSqlDatabase other = run.open();
    exec(run, other, QStringLiteral("INSERT INTO a VALUES(9)"));
    flush();
    run.add(QStringLiteral("unsubscribe a: %1").arg(d->unsubscribeFromNotification(QStringLiteral("a"))));
    run.add(QStringLiteral("unsubscribe a again: %1").arg(d->unsubscribeFromNotification(QStringLiteral("a"))));
    // a is cancelled and b still subscribed, so of these two inserts the one into b is the one to
    // report.
    exec(run, db, QStringLiteral("INSERT INTO a VALUES(4)"));
    exec(run, db, QStringLiteral("INSERT INTO b VALUES(5)"));
    flush();
    run.add(QStringLiteral("unsubscribe b: %1").arg(d->unsubscribeFromNotification(QStringLiteral("b"))));
    exec(run, db, QStringLiteral("INSERT INTO b VALUES(6)"));
    flush();
    run.add(QStringLiteral("subscribe b: %1").arg(d->subscribeToNotification(QStringLiteral("b"))));
    // Closed while b is subscribed. The lines after it show whether the subscription outlives the
    // close, what subscribing on a closed connection answers, and whether notifications work again
    // after the same connection is reopened.
    db.close();
    run.add(QStringLiteral("closed, subscribed: <%1>").arg(d->subscribedToNotifications().join(QLatin1Char(','))));
    run.add(QStringLiteral("closed, subscribe: %1").arg(d->subscribeToNotification(QStringLiteral("a"))));
    run.add(QStringLiteral("reopen %1").arg(db.open()));
    run.add(QStringLiteral("subscribe a: %1").arg(d->subscribeToNotification(QStringLiteral("a"))));
    exec(run, db, QStringLiteral("INSERT INTO a VALUES(7)"));
    flush();
}

void queryModel(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE m(id integer PRIMARY KEY, name text, score real)"));
    QSqlQuery q(db);
    // The model loads 255 rows at a time when the driver cannot tell the size of a result, so 300
    // rows make a first portion and a rest. With fewer than 256 rows canFetchMore() would have
    // nothing left to show.
    q.exec(testutil::fillRows(300, QStringLiteral("INSERT INTO m(name, score) SELECT 'n' || n, n / 4.0 FROM c")));
    QSqlQueryModel m;
    m.setQuery(QStringLiteral("SELECT id, name, score FROM m ORDER BY id"), db);
    run.add(QStringLiteral("rows %1 canFetchMore %2").arg(m.rowCount()).arg(m.canFetchMore()));
    while (m.canFetchMore())
        m.fetchMore();
    run.add(QStringLiteral("rows %1 after fetchMore").arg(m.rowCount()));
    // record() without a row describes the columns, record(5) also carries that row's values.
    record(run, QStringLiteral("model record"), m.record());
    record(run, QStringLiteral("model record 5"), m.record(5));
    // Index 299 is the last of the 300 rows and exists in the model after the loop above has
    // fetched everything.
    run.add(QStringLiteral("data %1 %2").arg(value(m.data(m.index(299, 1))), value(m.data(m.index(0, 2)))));
    // Sets a failing query on a model that holds rows, so what remains of the old result is
    // compared too.
    m.setQuery(QStringLiteral("SELECT nonsense FROM m"), db);
    model(run, QStringLiteral("bad query"), m);
    m.setQuery(QStringLiteral("SELECT id, name FROM m WHERE id < 4 ORDER BY id"), db);
    model(run, QStringLiteral("small"), m);
    m.setHeaderData(1, Qt::Horizontal, QStringLiteral("Name"));
    model(run, QStringLiteral("renamed"), m);
}

// Edits a table through a model that writes each change at once. The model is logged after each
// step, and the table is read with SQL where the two might disagree.
void tableModelFieldChange(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE person(id integer PRIMARY KEY, name text NOT NULL DEFAULT 'nobody', "
                                 "age int, note varchar(10))"));
    exec(run, db, QStringLiteral("INSERT INTO person(name, age) VALUES('ann', 30), ('bob', 40)"));
    QSqlTableModel m(nullptr, db);
    m.setTable(QStringLiteral("person"));
    m.setEditStrategy(QSqlTableModel::OnFieldChange);
    // Sorting by id fixes which person is in which row; the edits below address rows by number.
    m.setSort(0, Qt::AscendingOrder);
    run.add(QStringLiteral("select %1").arg(m.select()));
    model(run, QStringLiteral("selected"), m);
    record(run, QStringLiteral("model record"), m.record());
    run.add(QStringLiteral("primary key: %1").arg(m.primaryKey().count()));
    run.add(QStringLiteral("setData age: %1").arg(m.setData(m.index(0, 2), 31)));
    model(run, QStringLiteral("after setData"), m);
    run.add(QStringLiteral("insertRow: %1").arg(m.insertRow(2)));
    model(run, QStringLiteral("after insertRow"), m);
    // The inserted row is filled one field at a time, name first. A model dump follows each step,
    // since it shows when the row reaches the table.
    run.add(QStringLiteral("setData name: %1 %2").arg(m.setData(m.index(2, 1), QStringLiteral("cy"))).arg(run.error(m.lastError())));
    model(run, QStringLiteral("after setData name"), m);
    run.add(QStringLiteral("setData age: %1 %2").arg(m.setData(m.index(2, 2), 22)).arg(run.error(m.lastError())));
    model(run, QStringLiteral("after setData age"), m);
    contents(run, db, QStringLiteral("person"));
    QSqlRecord rec = m.record();
    rec.setValue(QStringLiteral("name"), QStringLiteral("dee"));
    rec.setValue(QStringLiteral("age"), 50);
    // Marks id as not to be written, so the INSERT leaves it out and SQLite assigns the key.
    // Otherwise the record's empty id would be part of the statement.
    rec.setGenerated(QStringLiteral("id"), false);
    // A row of -1 appends the record at the end.
    run.add(QStringLiteral("insertRecord: %1 %2").arg(m.insertRecord(-1, rec)).arg(run.error(m.lastError())));
    model(run, QStringLiteral("after insertRecord"), m);
    QSqlRecord change = m.record(0);
    change.setValue(QStringLiteral("note"), QStringLiteral("noted"));
    run.add(QStringLiteral("setRecord: %1 %2").arg(m.setRecord(0, change)).arg(run.error(m.lastError())));
    model(run, QStringLiteral("after setRecord"), m);
    run.add(QStringLiteral("removeRows: %1 %2").arg(m.removeRows(1, 1)).arg(run.error(m.lastError())));
    model(run, QStringLiteral("after removeRows"), m);
    // A typed null for a NOT NULL column. The write is refused, and the dump after it shows
    // whether the model keeps the rejected value as a pending change.
    run.add(QStringLiteral("setData violating NOT NULL: %1 %2").arg(m.setData(m.index(0, 1), QVariant(QMetaType::fromType<QString>()))).arg(run.error(m.lastError())));
    model(run, QStringLiteral("after failed setData"), m);
    // Reads the table again, so the dump below shows stored data and no longer the model's edits.
    run.add(QStringLiteral("select %1").arg(m.select()));
    model(run, QStringLiteral("reselected"), m);
    contents(run, db, QStringLiteral("person"));
    m.setFilter(QStringLiteral("age > 25"));
    run.add(QStringLiteral("filtered select %1: %2").arg(m.select()).arg(m.query().lastQuery()));
    model(run, QStringLiteral("filtered"), m);
}

// The same sequence of edits under two strategies: one writes a row when it is submitted or left,
// the other holds everything back until submitAll(). Some steps are refused under one of them, and
// the row numbers then meet other rows; both drivers go the same way, which is what counts here.
void tableModelRowChange(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE item(id integer PRIMARY KEY, label text, qty int DEFAULT 1, price real, "
                                 "data blob)"));
    exec(run, db, QStringLiteral("INSERT INTO item(label, qty, price) VALUES('a', 1, 1.5), ('b', 2, 2.5), ('c', 3, 3.5)"));
    for (int strategy : {int(QSqlTableModel::OnRowChange), int(QSqlTableModel::OnManualSubmit)}) {
        QSqlTableModel m(nullptr, db);
        m.setTable(QStringLiteral("item"));
        m.setEditStrategy(QSqlTableModel::EditStrategy(strategy));
        m.setSort(0, Qt::AscendingOrder);
        run.add(QStringLiteral("strategy %1 select %2").arg(strategy).arg(m.select()));
        model(run, QStringLiteral("selected"), m);
        // Qt inserts several rows at once under manual submit alone; with row change the call
        // returns false and the model stays as it was.
        run.add(QStringLiteral("insertRows: %1").arg(m.insertRows(0, 2)));
        model(run, QStringLiteral("after insertRows"), m);
        run.add(QStringLiteral("setData: %1 %2").arg(m.setData(m.index(0, 1), QStringLiteral("new0"))).arg(m.setData(m.index(0, 4), QByteArray("\x01\x02", 2))));
        // Edits a second row while the first has an unsaved change, which the strategies treat
        // differently.
        run.add(QStringLiteral("setData on other row: %1").arg(m.setData(m.index(1, 1), QStringLiteral("new1"))));
        model(run, QStringLiteral("after setData"), m);
        run.add(QStringLiteral("removeRows inserted: %1").arg(m.removeRows(1, 1)));
        model(run, QStringLiteral("after removing an inserted row"), m);
        run.add(QStringLiteral("setData existing: %1").arg(m.setData(m.index(2, 2), 20)));
        model(run, QStringLiteral("after setData existing"), m);
        // submit() is the call for the current row under row change. Under manual submit it writes
        // nothing, and the edits stay pending until submitAll() below.
        run.add(QStringLiteral("submit: %1 %2").arg(m.submit()).arg(run.error(m.lastError())));
        model(run, QStringLiteral("after submit"), m);
        QSqlRecord r = m.record(1);
        r.setValue(QStringLiteral("label"), QStringLiteral("changed"));
        // A null that still has the type double, so the UPDATE has to write NULL into price.
        r.setValue(QStringLiteral("price"), QVariant(QMetaType::fromType<double>()));
        run.add(QStringLiteral("setRecord: %1").arg(m.setRecord(1, r)));
        model(run, QStringLiteral("after setRecord"), m);
        run.add(QStringLiteral("removeRows existing: %1").arg(m.removeRows(3, 1)));
        model(run, QStringLiteral("after removeRows existing"), m);
        QSqlRecord fresh = m.record();
        fresh.setValue(QStringLiteral("label"), QStringLiteral("rec"));
        fresh.setValue(QStringLiteral("qty"), 7);
        run.add(QStringLiteral("insertRecord: %1").arg(m.insertRecord(1, fresh)));
        model(run, QStringLiteral("after insertRecord"), m);
        run.add(QStringLiteral("submitAll: %1 %2").arg(m.submitAll()).arg(run.error(m.lastError())));
        model(run, QStringLiteral("after submitAll"), m);
        contents(run, db, QStringLiteral("item"));
        run.add(QStringLiteral("insertRow: %1").arg(m.insertRow(0)));
        m.setData(m.index(0, 1), QStringLiteral("reverted"));
        // Takes back the inserted row and its label before anything is written; the dump should
        // show neither.
        m.revertAll();
        model(run, QStringLiteral("after revertAll"), m);
        run.add(QStringLiteral("insertRow: %1").arg(m.insertRow(0)));
        m.setData(m.index(0, 0), 2); // a key that exists already
        run.add(QStringLiteral("submitAll duplicate: %1 %2").arg(m.submitAll()).arg(run.error(m.lastError())));
        model(run, QStringLiteral("after failed submitAll"), m);
        // The row with the duplicate key is still pending after the failure, and has to go before
        // the removal below is submitted.
        m.revertAll();
        // removeRows() is evaluated before submitAll(), so the deletions are marked before they
        // are submitted.
        run.add(QStringLiteral("removeRows all: %1 submitAll %2").arg(m.removeRows(0, m.rowCount())).arg(m.submitAll()));
        model(run, QStringLiteral("after removing all"), m);
        contents(run, db, QStringLiteral("item"));
        // Puts the three rows in again, so that the next strategy has rows to edit.
        exec(run, db, QStringLiteral("INSERT INTO item(label, qty, price) VALUES('a', 1, 1.5), ('b', 2, 2.5), ('c', 3, 3.5)"));
    }
}

// Runs a model with a foreign key column through the edit strategies and both join modes. The
// selected column is shown as the city's name, while edits are given as the city's key.
void relationalModel(Run &run)
{
    QSqlDatabase db = run.open();
    exec(run, db, QStringLiteral("CREATE TABLE city(id integer PRIMARY KEY, name text)"));
    exec(run, db, QStringLiteral("INSERT INTO city VALUES(1, 'Oslo'), (2, 'Lima'), (3, 'Pune')"));
    exec(run, db, QStringLiteral("CREATE TABLE emp(id integer PRIMARY KEY, name text, city int)"));
    // cy has no city: an inner join leaves the row out, a left join keeps it. The two modes
    // therefore begin with two and three rows.
    exec(run, db, QStringLiteral("INSERT INTO emp VALUES(1, 'ann', 1), (2, 'bob', 2), (3, 'cy', NULL)"));
    for (int strategy : {int(QSqlTableModel::OnFieldChange), int(QSqlTableModel::OnRowChange), int(QSqlTableModel::OnManualSubmit)}) {
        for (int join : {int(QSqlRelationalTableModel::InnerJoin), int(QSqlRelationalTableModel::LeftJoin)}) {
            QSqlRelationalTableModel m(nullptr, db);
            m.setTable(QStringLiteral("emp"));
            m.setEditStrategy(QSqlTableModel::EditStrategy(strategy));
            m.setJoinMode(QSqlRelationalTableModel::JoinMode(join));
            // Column 2 of emp refers to city.id and is displayed as city.name. The relation and
            // the join mode have to be set before select(), which builds the join from them.
            m.setRelation(2, QSqlRelation(QStringLiteral("city"), QStringLiteral("id"), QStringLiteral("name")));
            m.setSort(0, Qt::AscendingOrder);
            run.add(QStringLiteral("strategy %1 join %2 select %3 %4").arg(strategy).arg(join).arg(m.select()).arg(run.error(m.lastError())));
            run.add(QStringLiteral("  statement %1").arg(m.query().lastQuery()));
            model(run, QStringLiteral("selected"), m);
            // Null when the column has no relation. The related model is filled separately from
            // the main one, and its rows are what an editor would offer to choose from.
            QSqlTableModel *rel = m.relationModel(2);
            if (rel)
                model(run, QStringLiteral("relation model"), *rel);
            // 3 is the key of Pune and not a text to display; the dump after it shows what the
            // model makes of the pair.
            run.add(QStringLiteral("setData relation: %1 %2").arg(m.setData(m.index(0, 2), 3)).arg(run.error(m.lastError())));
            model(run, QStringLiteral("after setData relation"), m);
            run.add(QStringLiteral("setData name: %1").arg(m.setData(m.index(1, 1), QStringLiteral("bo"))));
            model(run, QStringLiteral("after setData name"), m);
            run.add(QStringLiteral("insertRow: %1").arg(m.insertRow(m.rowCount())));
            // Counted after the insertion, so it is the new row if there is one, and the last
            // existing row if the strategy refused it.
            const int last = m.rowCount() - 1;
            m.setData(m.index(last, 1), QStringLiteral("dan"));
            m.setData(m.index(last, 2), 2);
            model(run, QStringLiteral("after insertRow"), m);
            run.add(QStringLiteral("submitAll: %1 %2").arg(m.submitAll()).arg(run.error(m.lastError())));
            model(run, QStringLiteral("after submitAll"), m);
            contents(run, db, QStringLiteral("emp"));
            // Takes the added rows out and sets ann and bob back, so the next combination of
            // strategy and join finds them as they were.
            exec(run, db, QStringLiteral("DELETE FROM emp WHERE id > 3"));
            exec(run, db, QStringLiteral("UPDATE emp SET city = 1, name = 'ann' WHERE id = 1"));
            exec(run, db, QStringLiteral("UPDATE emp SET name = 'bob' WHERE id = 2"));
        }
    }
}

// Connections in several threads, each its own, on the same file.
void threads(Run &run)
{
    {
        // The table is made before any worker starts, so the workers do not compete over the
        // schema.
        QSqlDatabase db = run.open();
        exec(run, db, QStringLiteral("CREATE TABLE t(thread int, n int)"));
    }
    constexpr int kThreads = 4;
    // One list per worker. A worker writes to its own and the main thread reads them after wait(),
    // so no lock is needed.
    QStringList results[kThreads];
    QList<QThread *> workers;
    for (int i = 0; i < kThreads; ++i) {
        // What a worker needs is copied into locals that the lambda captures by value, and Run
        // itself is not touched from another thread. The index in the name keeps the connections
        // apart in Qt's list, which is common to all threads.
        const QString name = run.driver + QStringLiteral("-thread-") + QString::number(i);
        const QString path = run.path(QStringLiteral("main.db"));
        const QString driver = run.driver;
        const bool cipher = run.cipher();
        QStringList *out = &results[i];
        workers << QThread::create([=] {
            {
                // Made inside the thread because Qt allows a connection to be used only in the
                // thread that created it.
                QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
                db.setDatabaseName(path);
                if (cipher)
                    db.setPassword(kPassword);
                // Four writers want one write lock. With a timeout of 20 seconds a worker waits
                // for its turn; without one the rounds would fail depending on timing, and the
                // transcripts could not be compared.
                db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=20000"));
                *out << QStringLiteral("open %1").arg(db.open());
                for (int round = 0; round < 20; ++round) {
                    // The insert is the first statement of the transaction, so a worker does not
                    // hold an earlier read while it waits for the write lock.
                    const bool began = db.transaction();
                    QSqlQuery q(db);
                    q.prepare(QStringLiteral("INSERT INTO t VALUES(?, ?)"));
                    q.addBindValue(i);
                    q.addBindValue(round);
                    const bool ok = q.exec();
                    const bool committed = db.commit();
                    // Successful rounds leave no line. The transcript is then the same however the
                    // threads were scheduled.
                    if (!began || !ok || !committed)
                        *out << QStringLiteral("round %1: %2 %3 %4 %5").arg(round).arg(began).arg(ok).arg(committed).arg(q.lastError().text());
                }
                QSqlQuery q(db);
                // The rounds write 0 to 19, so a worker should find 20 rows of its own with the
                // sum 190.
                q.exec(QStringLiteral("SELECT count(*), sum(n) FROM t WHERE thread = %1").arg(i));
                q.next();
                *out << QStringLiteral("own rows %1 sum %2").arg(value(q.value(0)), value(q.value(1)));
            }
            // The inner block has ended the query and the handle, so the name can be removed, and
            // it is removed in the thread that made the connection.
            QSqlDatabase::removeDatabase(name);
        });
    }
    for (QThread *w : workers)
        w->start();
    // Each thread is waited for before its object is deleted, and the results are read after this
    // loop.
    for (QThread *w : workers) {
        w->wait();
        delete w;
    }
    // In the order of the index and not of finishing, which varies from run to run.
    for (int i = 0; i < kThreads; ++i)
        run.add(QStringLiteral("thread %1: %2").arg(i).arg(results[i].join(QStringLiteral("; "))));
    QSqlDatabase db = run.open();
    // Read through a new connection: four groups with 20 rows and the sum 190, if no worker's
    // insert was lost.
    exec(run, db, QStringLiteral("SELECT thread, count(*), sum(n) FROM t GROUP BY thread ORDER BY thread"));
}

void misc(Run &run)
{
    QSqlDatabase db = run.open();
    QSqlQuery q(db);
    exec(run, q, QStringLiteral("CREATE TABLE m(a integer, b text)"));
    exec(run, q, QStringLiteral("INSERT INTO m VALUES(1, 'x')"));
    q.exec(QStringLiteral("SELECT a, b FROM m"));
    q.next();
    // The second name differs from the column in case, and the third does not exist.
    run.add(QStringLiteral("value by name %1 %2 missing %3").arg(value(q.value(QStringLiteral("a"))), value(q.value(QStringLiteral("B"))),
                                                             value(q.value(QStringLiteral("zz")))));
    run.add(QStringLiteral("value out of range %1 %2").arg(value(q.value(5)), value(q.value(-1))));
    run.add(QStringLiteral("last query %1 executed %2").arg(q.lastQuery(), q.executedQuery()));
    // A question mark and a named placeholder in one statement, which Qt's parser has to deal
    // with; the text that results is logged and the statement is not run.
    q.prepare(QStringLiteral("SELECT ? + :x"));
    run.add(QStringLiteral("mixed placeholders: executed %1").arg(q.executedQuery()));
    q.prepare(QStringLiteral("SELECT a FROM m WHERE b = ?"));
    q.addBindValue(QStringLiteral("x"));
    q.exec();
    run.add(QStringLiteral("executed %1 bound %2").arg(q.executedQuery(), value(q.boundValue(0))));
    // The executed query moves to a new object, which has to go on with the result: its first
    // next() reaches the row with a = 1. The old object is not used again until it is given a new
    // query below.
    QSqlQuery moved(std::move(q));
    run.add(QStringLiteral("moved next %1 %2").arg(moved.next()).arg(value(moved.value(0))));
    q = QSqlQuery(db);
    exec(run, q, QStringLiteral("EXPLAIN QUERY PLAN SELECT * FROM m"));
    // The source id and random bytes differ between builds and calls, so the statement asks for a
    // comparison, a type and a length and keeps the values themselves out of the transcript.
    exec(run, q, QStringLiteral("SELECT sqlite_source_id() = sqlite_source_id(), typeof(randomblob(2)), length(zeroblob(3))"));
    // moved has read one row and has not reached its end, so it is still open while these
    // statements run. What VACUUM and the journal mode changes answer in that situation is logged
    // as it comes.
    exec(run, q, QStringLiteral("VACUUM"));
    exec(run, q, QStringLiteral("PRAGMA integrity_check"));
    exec(run, q, QStringLiteral("PRAGMA journal_mode=WAL"));
    exec(run, q, QStringLiteral("INSERT INTO m VALUES(2, 'wal')"));
    exec(run, q, QStringLiteral("SELECT * FROM m"));
    exec(run, q, QStringLiteral("PRAGMA journal_mode=DELETE"));
    exec(run, q, QStringLiteral("CREATE TEMP TABLE tt AS SELECT * FROM m"));
    exec(run, q, QStringLiteral("SELECT * FROM temp.tt"));
    // Asked for without the schema, so the driver has to find the table in temp.
    record(run, QStringLiteral("temp record"), db.record(QStringLiteral("tt")));
    exec(run, q, QStringLiteral("ANALYZE"));
    run.add(QStringLiteral("tables %1").arg(db.tables(QSql::AllTables).join(QLatin1Char(','))));
}

using Case = void (*)(Run &);

// The two sides of one case, kept together so that both transcripts are still there when parity()
// compares them.
struct Runs {
    Run qt;
    Run cipher;
};

} // namespace

// Lets the plain function pointer travel through Qt Test's data table. The declaration has to come
// before the type is used in addColumn() and QFETCH, and stand outside the namespace.
Q_DECLARE_METATYPE(Case)

class ParityTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void parity_data();
    void parity();
    void noFollow();

private:
    // Holds the files of all cases and is removed with the test object.
    QTemporaryDir m_dir;
    // Empty unless the environment variable in initTestCase() is set.
    std::unique_ptr<support::ChineseTranslations> m_translations;
    // Numbers the data rows, so each case works in fresh directories and finds no file left by
    // another.
    int m_round = 0;
};

void ParityTest::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Run translated, too (PARITY_TRANSLATIONS=1): with Qt's Chinese
    // translation and the driver's installed, Qt's SQLite driver's texts
    // must come out the same from both drivers.
    if (!qEnvironmentVariableIsEmpty("PARITY_TRANSLATIONS")) {
        m_translations = support::installChineseTranslations();
        QVERIFY(m_translations);
    }
    // The path has to be added before the driver is first asked for, since Qt looks for SQL
    // plug-ins along the library paths.
    QCoreApplication::addLibraryPath(support::pluginParent());
    QVERIFY2(QSqlDatabase::isDriverAvailable(kCipher), qPrintable(QSqlDatabase::drivers().join(QLatin1Char(' '))));
    QVERIFY2(QSqlDatabase::isDriverAvailable(kQt), "Qt's own SQLite driver (libqsqlite.so) is missing");
}

// Qt Test calls this after each test function and data row, and parity() also calls it between the
// two runs. By then the case has returned and its handles are gone, so removing the names closes
// the connections.
void ParityTest::cleanup()
{
    for (const QString &name : QSqlDatabase::connectionNames())
        QSqlDatabase::removeDatabase(name);
}

void ParityTest::parity_data()
{
    QTest::addColumn<Case>("run");
    // The name is the data tag. It appears in the test output and, with spaces replaced, in the
    // file names of kept transcripts.
    const std::pair<const char *, Case> cases[] = {
        {"features", features},
        {"declared types", declaredTypes},
        {"computed types", computedTypes},
        {"defaults and keys", defaultsAndKeys},
        {"generated and hidden columns", hiddenColumns},
        {"tables and names", tablesAndNames},
        {"formatting", formatting},
        {"connect options", connectOptions},
        {"shared cache", sharedCache},
        {"plain connections", plainConnections},
        {"statement errors", statementErrors},
        {"binding values", bindingValues},
        {"batches", batches},
        {"navigation", navigation},
        {"changes and ids", changesAndIds},
        {"transactions", transactions},
        {"precision", precision},
        {"notifications", notifications},
        {"query model", queryModel},
        {"table model, field change", tableModelFieldChange},
        {"table model, row change and manual", tableModelRowChange},
        {"relational model", relationalModel},
        {"threads", threads},
        {"misc", misc},
        {"Qt's file engine", qtFileEngine},
    };
    for (const auto &[name, run] : cases) {
        // Options that only Qt 6.8's QSQLITE knows (6.4's ignores them,
        // SQLITECIPHER refuses what it does not know).
        if (run == qtFileEngine && !tarnelsql::qtversion::kQtVfsOption)
            continue;
        // The function pointer itself is the row's data; parity() fetches it and calls it twice.
        QTest::newRow(name) << run;
    }
}

void ParityTest::parity()
{
    QFETCH(Case, run);
    Runs runs;
    ++m_round;
    // The runs follow one another, QSQLITE first. Their order does not enter the transcripts,
    // because they share neither files nor open connections.
    for (Run *r : {&runs.qt, &runs.cipher}) {
        r->driver = r == &runs.qt ? kQt : kCipher;
        r->dir = m_dir.filePath(QStringLiteral("%1-%2").arg(m_round).arg(r->driver));
        QVERIFY(QDir().mkpath(r->dir));
        run(*r);
        // Closes this run's connections before the other driver starts. The files are then also
        // complete on disk for the header check below.
        cleanup();
    }
    // The cipher's files are encrypted: no plain SQLite header.
    for (const QString &file : QDir(runs.cipher.dir).entryList({QStringLiteral("*.db")}, QDir::Files)) {
        if (runs.cipher.plain)
            break;
        // An empty file has no header to look at; a failed open or a connection that wrote nothing
        // can leave one.
        if (QFileInfo(runs.cipher.dir + QLatin1Char('/') + file).size() > 0)
            QVERIFY2(!support::hasPlainHeader(runs.cipher.dir + QLatin1Char('/') + file), qPrintable(file));
    }
    const QStringList &a = runs.qt.log;
    const QStringList &b = runs.cipher.log;
    // For a look at the whole of both transcripts: PARITY_TRANSCRIPTS=<dir>.
    const QString keep = qEnvironmentVariable("PARITY_TRANSCRIPTS");
    // Written before the comparison, so both files are there when it fails.
    if (!keep.isEmpty()) {
        const QString stem = keep + QLatin1Char('/') + QString::fromLatin1(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'));
        support::writeFile(stem + QStringLiteral(".qsqlite.txt"), a.join(QLatin1Char('\n')).toUtf8() + '\n');
        support::writeFile(stem + QStringLiteral(".sqlitecipher.txt"), b.join(QLatin1Char('\n')).toUtf8() + '\n');
    }
    // Compares up to the end of the shorter transcript, and stops at the first difference, since
    // later lines usually differ as a consequence of it.
    for (qsizetype i = 0; i < qMin(a.size(), b.size()); ++i) {
        if (a.at(i) != b.at(i)) {
            QStringList context;
            // Up to three lines before the difference, which are equal in both. At i = 1 the start
            // is held at 0 and one line is shown.
            for (qsizetype j = qMax<qsizetype>(0, i - 3); j < i; ++j)
                context << QStringLiteral("   ") + a.at(j);
            qWarning().noquote() << "before:\n" + context.join(QLatin1Char('\n'));
            // Known to fail here: it is called for its message, with SQLITECIPHER's line as the
            // actual value and QSQLITE's as the expected one, and it leaves the function.
            QCOMPARE(b.at(i), a.at(i));
        }
    }
    // Reached when the common part is equal, so a difference in length means that one transcript
    // goes on where the other ended.
    QCOMPARE(b.size(), a.size());
}

// QSQLITE_OPEN_NOFOLLOW, which Qt 6.4's driver does not know yet: a
// database reached through a symbolic link is refused as SQLite refuses
// it, and a key operation leaves the link and its target alone.
void ParityTest::noFollow()
{
    const QString dir = m_dir.filePath(QStringLiteral("nofollow"));
    QVERIFY(QDir().mkpath(dir));
    const QString target = dir + QStringLiteral("/target.db");
    const QString link = dir + QStringLiteral("/link.db");
    QVERIFY(support::plainSqlite(target, {QStringLiteral("CREATE TABLE t(a)")}).ok);
    QVERIFY(QFile::link(target, link));
    if (!QFileInfo(link).isSymbolicLink())
        QSKIP("QFile::link makes a shortcut here, not a symbolic link");
    // Kept to show at the end that none of the refused opens changed the file behind the link.
    const QByteArray before = support::readFile(target);

    sqlite3 *handle = nullptr;
    // SQLite itself is asked first, with the same file and flag. Its code and words are what the
    // driver is measured against, so the test does not depend on one SQLite version's wording.
    const int rc = sqlite3_open_v2(link.toUtf8().constData(), &handle,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    // The message belongs to the handle and has to be copied before the close. The handle is
    // closed after a failed open too, since SQLite allocates it in that case as well.
    const QString sqliteText = QString::fromUtf8(sqlite3_errmsg(handle));
    sqlite3_close(handle);
    QVERIFY(rc != SQLITE_OK);

    // With a password, the cause follows SQLite's words, in the language of
    // the translation installed, as a key operation gives it too.
    const QString keyedText =
        QCoreApplication::translate("tarnel", "%1 (%2)")
            .arg(QCoreApplication::translate("tarnel", qPrintable(sqliteText)),
                 QCoreApplication::translate("TarnelDriver",
                                             "the file is a symbolic link, which QSQLITE_OPEN_NOFOLLOW refuses"));
    // Without a password the driver gives SQLite's words alone, with one it adds the cause. The
    // target is a plain database, so a keyed open that followed the link would fail with another
    // error than the one checked here.
    for (const QString &password : {QString(), kPassword}) {
        QSqlDatabase db = QSqlDatabase::addDatabase(kCipher, QStringLiteral("nofollow"));
        db.setDatabaseName(link);
        db.setPassword(password);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_NOFOLLOW"));
        QVERIFY(!db.open());
        // Compared with the code from the direct call above, which is whatever the linked SQLite
        // returned.
        QCOMPARE(db.lastError().nativeErrorCode(), QString::number(rc));
        QCOMPARE(db.lastError().databaseText(), password.isEmpty() ? sqliteText : keyedText);
        QCOMPARE(db.lastError().driverText(), QCoreApplication::translate("QSQLiteDriver", "Error opening database"));
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(QStringLiteral("nofollow"));
    }
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(kCipher, QStringLiteral("nofollow"));
        db.setDatabaseName(link);
        db.setPassword(kPassword);
        // The request to create a key is refused for the same reason and with the same texts. Here
        // the code is checked against SQLite's extended code for a symbolic link by name.
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_NOFOLLOW; QSQLITE_CREATE_KEY"));
        QVERIFY(!db.open());
        QCOMPARE(db.lastError().nativeErrorCode(), QString::number(SQLITE_CANTOPEN_SYMLINK));
        QCOMPARE(db.lastError().databaseText(), keyedText);
        QCOMPARE(db.lastError().driverText(), QCoreApplication::translate("QSQLiteDriver", "Error opening database"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("nofollow"));
    // A key operation that replaced the path would leave an ordinary file in the link's place, and
    // one that followed it would change the target, which the next line checks.
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(support::readFile(target), before);
}

// The SQL models belong to QtCore's item models and need no window system, so an application
// object without a GUI is enough.
QTEST_GUILESS_MAIN(ParityTest)
#include "tst_parity.moc"

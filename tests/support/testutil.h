// Helpers shared by the tests: SQL on a connection of the engine, the
// reference engine and other programs as processes, and files and their
// fingerprints.
#pragma once

#include <tarnel/tarnel.h>

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTest>

#include <memory>
#include <string>

namespace testutil {

inline std::string str(const QString &s)
{
    return s.toStdString();
}

// Where a helper was called from: a failure it reports names the test's
// line, not the helper's. The compiler fills in both at the call site.
struct Caller {
    Caller(const char *file = __builtin_FILE(), int line = __builtin_LINE()) : file(file), line(line) {}
    const char *file;
    int line;
};

// A raw key, x'<64 hex digits>': the byte n 32 times. It opens with no key
// derivation, so tests whose subject is not the password use it.
inline QString rawKey(int n)
{
    return QStringLiteral("x'%1'").arg(QStringLiteral("%1").arg(n & 0xff, 2, 16, QLatin1Char('0')).repeated(32));
}

// A statement that fills a table with rows numbered first..last: the
// numbers as the rows of c(n), then the statement, which reads them
// ("INSERT INTO t SELECT n, randomblob(300) FROM c").
inline QString fillRows(int last, const QString &statement, int first = 1)
{
    return QStringLiteral("WITH RECURSIVE c(n) AS (SELECT %1 UNION ALL SELECT n + 1 FROM c WHERE n < %2) ")
               .arg(first)
               .arg(last)
        + statement;
}

// A connection of the engine; rows come back as tab-joined text lines
// (NULL as "NULL", BLOBs as x'<hex>').
class Db {
public:
    Db() = default;
    explicit Db(sqlite3 *db) : m_db(db) {}
    ~Db() { close(); }
    Db(Db &&other) noexcept : m_db(other.m_db) { other.m_db = nullptr; }
    Db &operator=(Db &&other) noexcept
    {
        std::swap(m_db, other.m_db);
        return *this;
    }

    static tarnel::Error open(const QString &path, const QString &secret, Db *out,
                              tarnel::ProfileId profile = tarnel::ProfileId::Auto, int busyTimeoutMs = 0)
    {
        tarnel::OpenOptions options;
        options.flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
        options.busyTimeoutMs = busyTimeoutMs;
        options.cipher.compatibility = profile;
        const QByteArray bytes = secret.toUtf8();
        tarnel::Secret key(bytes.constData(), size_t(bytes.size()));
        sqlite3 *db = nullptr;
        tarnel::Error e = tarnel::open(str(path), secret.isNull() ? nullptr : &key, options, &db);
        *out = Db(db);
        return e;
    }

    sqlite3 *handle() const { return m_db; }
    void close()
    {
        if (m_db)
            sqlite3_close(m_db);
        m_db = nullptr;
    }

    // Runs every statement of sql; the rows of all of them, or an error
    // text in *error (empty on success; without error a failure of the
    // caller's test).
    QStringList run(const QString &sql, QString *error = nullptr, Caller caller = Caller()) const
    {
        QStringList rows;
        const QByteArray text = sql.toUtf8();
        const char *p = text.constData();
        if (error)
            error->clear();
        while (p && *p) {
            sqlite3_stmt *stmt = nullptr;
            const char *tail = nullptr;
            if (tarnel::prepare(m_db, p, -1, 0, &stmt, &tail) != SQLITE_OK) {
                fail(error, QString::fromStdString(tarnel::errorText(m_db).english()), caller);
                return rows;
            }
            int rc;
            while (stmt && (rc = sqlite3_step(stmt)) == SQLITE_ROW) {
                QStringList cells;
                for (int i = 0; i < sqlite3_column_count(stmt); ++i)
                    cells << cell(stmt, i);
                rows << cells.join(QLatin1Char('\t'));
            }
            if (stmt && rc != SQLITE_DONE) {
                sqlite3_finalize(stmt);
                fail(error, QString::fromStdString(tarnel::errorText(m_db).english()), caller);
                return rows;
            }
            sqlite3_finalize(stmt);
            p = tail;
        }
        return rows;
    }

    QString one(const QString &sql, Caller caller = Caller()) const
    {
        const QStringList rows = run(sql, nullptr, caller);
        return rows.isEmpty() ? QString() : rows.first();
    }

private:
    static void fail(QString *error, const QString &text, const Caller &caller)
    {
        if (error)
            *error = text;
        else
            QTest::qFail(qPrintable(text), caller.file, caller.line);
    }

    static QString cell(sqlite3_stmt *stmt, int i)
    {
        switch (sqlite3_column_type(stmt, i)) {
        case SQLITE_NULL: return QStringLiteral("NULL");
        case SQLITE_BLOB: {
            const QByteArray blob(static_cast<const char *>(sqlite3_column_blob(stmt, i)),
                                  sqlite3_column_bytes(stmt, i));
            return QStringLiteral("x'%1'").arg(QString::fromLatin1(blob.toHex()));
        }
        default:
            return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(stmt, i)));
        }
    }

    sqlite3 *m_db = nullptr;
};

struct Run {
    int exitCode = -1; // -1: did not start, finish or exit normally
    QByteArray out;
    QByteArray err;
};

// The options that strace(1) needs before the program it runs: the
// program's leak check off, since in a sanitized build LeakSanitizer (on by
// default) cannot run under ptrace; other builds ignore the variable.
inline QStringList straceOptions()
{
    QByteArray asan = qgetenv("ASAN_OPTIONS");
    if (!asan.isEmpty())
        asan += ':';
    return {QStringLiteral("-E"), QStringLiteral("ASAN_OPTIONS=") + QString::fromLocal8Bit(asan + "detect_leaks=0")};
}

inline Run runProcess(const QString &program, const QStringList &args, const QStringList &env = {},
                      const QString &dir = QString(), int timeoutMs = 300000)
{
    QProcess p;
    if (!env.isEmpty()) {
        QProcessEnvironment environment;
        for (const QString &entry : env)
            environment.insert(entry.section('=', 0, 0), entry.section('=', 1));
        p.setProcessEnvironment(environment);
    }
    if (!dir.isEmpty())
        p.setWorkingDirectory(dir);
    p.start(program, args);
    Run r;
    if (!p.waitForStarted(timeoutMs) || !p.waitForFinished(timeoutMs)) {
        r.err = (program + ": " + p.errorString()).toUtf8();
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = p.readAllStandardOutput();
    r.err = p.readAllStandardError();
    return r;
}

// The reference engine: one JSON array of rows per SQL text, or null with
// the error in *error (without error a failure of the caller's test).
inline QJsonArray oracle(const QString &db, const QString &key, const QStringList &sql,
                         QString *error = nullptr, const QStringList &options = {}, Caller caller = Caller())
{
    const Run r = runProcess(QStringLiteral("node"),
                             QStringList{QStringLiteral(TARNEL_ORACLE)} + options + QStringList{db, key} + sql);
    QJsonArray results;
    if (error)
        *error = r.exitCode == 0 ? QString() : QString::fromUtf8(r.err).trimmed();
    if (r.exitCode != 0) {
        if (!error)
            QTest::qFail(qPrintable("reference engine: " + QString::fromUtf8(r.err)), caller.file, caller.line);
        return results;
    }
    for (const QByteArray &line : r.out.split('\n')) {
        if (!line.isEmpty())
            results.append(QJsonDocument::fromJson(line).array());
    }
    return results;
}

inline QByteArray fileHash(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    QCryptographicHash h(QCryptographicHash::Sha256);
    h.addData(&f);
    return h.result().toHex();
}

inline QStringList listing(const QString &dir)
{
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

inline bool writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace testutil

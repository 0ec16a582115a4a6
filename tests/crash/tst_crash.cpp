// tst_crash: what a power cut at any moment of a workload leaves, checked.
//
// Each workload (the tool's key operations, the driver's commits in rollback
// and WAL mode, a checkpoint, cipher_migrate) runs once on a small database
// with crashrec preloaded, which logs every write, truncate, flush, rename,
// exchange, unlink and link it makes in its directory. From the log the
// checker builds the states a crash could leave (docs/crash.md gives the
// model) and checks each, written into fresh directories: the driver (with
// the old and the new password, in both orders), the reference engine and
// the tool open it, and it must hold the old or the new database whole,
// every covered commit, and after an encrypt or a re-key no readable old
// copy beside it.
//
//   tst_crash [--states N] [--seed S] [--workers W] [--workloads a,b]
//             [--tool-every K] [--keep DIR] [--xfail CHECK,...] [--known CHECK,...]
//   tst_crash --replay WORKLOAD --seed S --states N --state I
//       one state again, verbosely (the same N as the run that found it)
//
// N (TARNEL_CRASH_STATES, default 300) is the number of states built per
// workload, S (TARNEL_CRASH_SEED) the seed of their sampling, W worker
// processes (TARNEL_CRASH_WORKERS, default 2). The tool is run on every
// K-th state (default 1). A failing state is named by workload, seed and
// state number; --keep copies its files to DIR. Checks listed in --xfail
// are counted and shown but do not fail the run; those in --known must
// also still fail somewhere.
#include <QtCore>
#include <QtSql>

#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>

namespace {

// --- The database every workload starts from and the commits it makes ---

const char kDigest[] = "SELECT (SELECT last FROM c), count(*), group_concat(id || '/' || txn || '/' || v, ',') "
                       "FROM (SELECT id, txn, v FROM t ORDER BY id)";

QStringList setupSql()
{
    return {"CREATE TABLE t(id INTEGER PRIMARY KEY, txn INTEGER, v TEXT)", "CREATE TABLE c(last INTEGER)",
            "INSERT INTO c VALUES(0)",
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
            "INSERT INTO t(id, txn, v) SELECT i, 0, printf('crash-secret-0-%0700d', i) FROM n"};
}

// Transaction k: new rows (pages appended: rows of them, 3 unless told),
// rows changed across the file (pages journaled), and the counter that says
// which transaction was last.
QStringList commitSql(int k, int rows = 0)
{
    return {QStringLiteral("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %2) "
                           "INSERT INTO t(txn, v) SELECT %1, printf('crash-secret-%1-%0700d', i) FROM n")
                .arg(k)
                .arg(rows > 0 ? rows : 3),
            QStringLiteral("UPDATE t SET v = printf('crash-secret-%1-u%0600d', id) WHERE id % 5 = %2").arg(k).arg(k % 5),
            QStringLiteral("UPDATE c SET last = %1").arg(k)};
}

const QString kKey1 = "x'" + QString(64, 'a') + "'";
const QString kKey2 = "x'" + QString(64, 'b') + "'";
const QString kWrong = "x'" + QString(64, 'c') + "'";
const QString kCompat3 = "QSQLITE_CIPHER_COMPATIBILITY=3";
const QString kCompat4 = "QSQLITE_CIPHER_COMPATIBILITY=4";

struct Version {
    QString name;
    QString password; // empty: plain
    QString options;
    int oracleCompat = 0;
};

struct ToolRun {
    QStringList args; // "%db" is the path
    QString from;     // the version it works on ("" any): it must succeed there
    QString end;      // the version the path must hold afterwards
};

enum class Secrecy { None, NoPlainCopy, NoOldKeyCopy };

struct Workload {
    QString name;
    bool commits = false;
    int txns = 0;
    QString journalMode, synchronous;
    int checkpointAfter = 0;
    // Bulk commits: rows appended by each (hundreds of pages written in
    // runs), in a page cache of cachePages (0: SQLite's), which spills.
    int bulkRows = 0;
    int cachePages = 0;
    // Kills only, no power cuts: synchronous=OFF promises nothing more.
    bool killsOnly = false;
    bool migrate = false;
    QList<Version> versions; // old first; commits: one
    QStringList toolArgs;    // the recorded run, when it is the tool's
    QList<ToolRun> toolRuns;
    Secrecy secrecy = Secrecy::None;
    QString setupPassword, setupOptions;
    // After which version the secrecy check applies.
    QString newVersion;
    // The checker's own test: a workload that SQLite does not promise to
    // survive a power cut, whose states must break the invariant.
    bool mustFail = false;
};

QList<Workload> workloads()
{
    const Version plain{"plain", "", "", 0};
    const Version k1{"key1", kKey1, kCompat4, 0};
    const Version k2{"key2", kKey2, kCompat4, 0};
    QList<Workload> all;
    {
        Workload w;
        w.name = "encrypt";
        w.versions = {plain, k1};
        w.toolArgs = {"encrypt", "%db", kKey1};
        w.toolRuns = {{{"encrypt", "%db", kKey1}, "plain", "key1"}, {{"decrypt", "%db", kKey1}, "key1", "plain"}};
        w.secrecy = Secrecy::NoPlainCopy;
        w.newVersion = "key1";
        all << w;
    }
    {
        Workload w;
        w.name = "decrypt";
        w.versions = {k1, plain};
        w.setupPassword = kKey1;
        w.toolArgs = {"decrypt", "%db", kKey1};
        w.toolRuns = {{{"decrypt", "%db", kKey1}, "key1", "plain"}, {{"encrypt", "%db", kKey1}, "plain", "key1"}};
        all << w;
    }
    {
        Workload w;
        w.name = "mod_psd";
        w.versions = {k1, k2};
        w.setupPassword = kKey1;
        w.toolArgs = {"mod_psd", "%db", kKey1, kKey2};
        w.toolRuns = {{{"mod_psd", "%db", kKey1, kKey2}, "key1", "key2"},
                      {{"mod_psd", "%db", kKey2, kKey1}, "key2", "key1"}};
        w.secrecy = Secrecy::NoOldKeyCopy;
        w.newVersion = "key2";
        all << w;
    }
    {
        Workload w;
        w.name = "cipher_migrate";
        w.migrate = true;
        w.versions = {Version{"v3", kKey1, kCompat3, 3}, Version{"v4", kKey1, kCompat4, 0}};
        w.setupPassword = kKey1;
        w.setupOptions = kCompat3;
        w.toolRuns = {{{"decrypt", "%db", kKey1}, "", "plain"}};
        w.secrecy = Secrecy::NoOldKeyCopy;
        w.newVersion = "v4";
        all << w;
    }
    const struct {
        const char *name, *mode, *sync;
        int checkpoint;
    } commitRuns[] = {
        {"rollback_full", "DELETE", "FULL", 0},
        {"rollback_normal", "DELETE", "NORMAL", 0},
        {"wal_full", "WAL", "FULL", 0},
        {"wal_normal", "WAL", "NORMAL", 0},
        {"wal_checkpoint", "WAL", "NORMAL", 2},
        {"unsynced_rollback", "DELETE", "OFF", 0},
        {"unsynced_wal", "WAL", "OFF", 2},
    };
    for (const auto &c : commitRuns) {
        Workload w;
        w.name = c.name;
        w.commits = true;
        w.txns = 4;
        w.journalMode = c.mode;
        w.synchronous = c.sync;
        w.checkpointAfter = c.checkpoint;
        w.versions = {k1};
        w.setupPassword = kKey1;
        w.mustFail = QByteArray(c.sync) == "OFF";
        w.toolRuns = {{{"mod_psd", "%db", kKey1, kKey2}, "key1", "key2"}, {{"mod_psd", "%db", kWrong, kKey2}, "", "key1"}};
        all << w;
    }
    // Commits of hundreds of pages, which the engine encrypts in runs on
    // its workers: at the commit, in the cache's spills, in a checkpoint.
    const struct {
        const char *name, *mode, *sync;
        int checkpoint, cachePages;
        bool killsOnly;
    } bulkRuns[] = {
        {"bulk_full", "DELETE", "FULL", 0, 40, false},
        {"bulk_normal", "DELETE", "NORMAL", 0, 0, false},
        {"bulk_unsynced_kill", "DELETE", "OFF", 0, 40, true},
        {"bulk_wal_checkpoint", "WAL", "NORMAL", 2, 40, false},
        {"bulk_wal_unsynced_kill", "WAL", "OFF", 2, 40, true},
    };
    for (const auto &c : bulkRuns) {
        Workload w;
        w.name = c.name;
        w.commits = true;
        w.txns = 3;
        w.bulkRows = 900;
        w.cachePages = c.cachePages;
        w.journalMode = c.mode;
        w.synchronous = c.sync;
        w.checkpointAfter = c.checkpoint;
        w.killsOnly = c.killsOnly;
        w.versions = {k1};
        w.setupPassword = kKey1;
        w.toolRuns = {{{"mod_psd", "%db", kKey1, kKey2}, "key1", "key2"}, {{"mod_psd", "%db", kWrong, kKey2}, "", "key1"}};
        all << w;
    }
    return all;
}

Version versionNamed(const Workload &w, const QString &name)
{
    for (const Version &v : w.versions) {
        if (v.name == name)
            return v;
    }
    if (name == "plain")
        return Version{"plain", "", "", 0};
    if (name == "key2")
        return Version{"key2", kKey2, kCompat4, 0};
    return Version{"key1", kKey1, kCompat4, 0};
}

// --- The driver ---

int g_connection = 0;

struct Opened {
    bool ok = false;
    QString error;
    QString integrity;
    QString digest;
};

bool execAll(QSqlDatabase &db, const QStringList &sqls, QString *error)
{
    QSqlQuery q(db);
    for (const QString &sql : sqls) {
        if (!q.exec(sql)) {
            *error = sql + ": " + q.lastError().text();
            return false;
        }
    }
    return true;
}

QString digestOf(const QString &last, const QString &count, const QString &rows)
{
    return last + ":" + count + ":"
        + QString::fromLatin1(QCryptographicHash::hash(rows.toUtf8(), QCryptographicHash::Sha256).toHex().left(16));
}

Opened driverOpen(const QString &path, const Version &v)
{
    Opened r;
    const QString name = QStringLiteral("crash%1").arg(++g_connection);
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("SQLITECIPHER", name);
        db.setDatabaseName(path);
        db.setPassword(v.password);
        db.setConnectOptions(v.password.isEmpty() ? QString() : "QSQLITE_USE_CIPHER=sqlcipher;" + v.options);
        if (!db.open()) {
            r.error = db.lastError().text();
        } else {
            QSqlQuery q(db);
            if (!q.exec("PRAGMA integrity_check") || !q.next()) {
                r.error = q.lastError().text();
            } else {
                r.integrity = q.value(0).toString();
                q.finish();
                if (!q.exec(kDigest) || !q.next()) {
                    r.error = q.lastError().text();
                } else {
                    r.ok = true;
                    r.digest = digestOf(q.value(0).toString(), q.value(1).toString(), q.value(2).toString());
                }
            }
            q.finish();
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return r;
}

// --- The reference engine, one process a worker ---

class Oracle
{
public:
    bool start(QString *error)
    {
        m_process.setProgram(QStringLiteral(TARNEL_NODE));
        m_process.setArguments({QStringLiteral(TARNEL_CRASH_ORACLE), QStringLiteral(TARNEL_ORACLE_DIR)});
        // What it logs of damaged files is answered in its replies.
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.start();
        if (!m_process.waitForStarted()) {
            *error = m_process.errorString();
            return false;
        }
        return true;
    }
    ~Oracle()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.closeWriteChannel();
            if (!m_process.waitForFinished(5000))
                m_process.kill();
            m_process.waitForFinished();
        }
    }
    Opened open(const QString &path, const Version &v)
    {
        QJsonObject request{{"db", path}, {"key", v.password},
                            {"compat", v.oracleCompat ? QJsonValue(v.oracleCompat) : QJsonValue()},
                            {"sqls", QJsonArray{"PRAGMA integrity_check", QString::fromLatin1(kDigest)}}};
        m_process.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
        Opened r;
        while (!m_process.canReadLine()) {
            if (!m_process.waitForReadyRead(60000)) {
                r.error = "the reference engine does not answer";
                return r;
            }
        }
        const QJsonObject answer = QJsonDocument::fromJson(m_process.readLine()).object();
        if (answer.contains("error")) {
            r.error = answer.value("error").toString();
            return r;
        }
        const QJsonArray rows = answer.value("rows").toArray();
        r.integrity = rows.at(0).toArray().at(0).toArray().at(0).toString();
        const QJsonArray d = rows.at(1).toArray().at(0).toArray();
        auto text = [](const QJsonValue &x) { return x.isDouble() ? QString::number(qint64(x.toDouble())) : x.toString(); };
        r.digest = digestOf(text(d.at(0)), text(d.at(1)), text(d.at(2)));
        r.ok = true;
        return r;
    }

private:
    QProcess m_process;
};

// --- The log ---

struct Op {
    char kind = 0;
    int id = 0;
    QString name, name2;
    qint64 offset = 0, size = 0;
    QByteArray data;
    QString label;
    bool isData() const { return kind == 'W' || kind == 'T'; }
    bool isDir() const { return kind == 'C' || kind == 'R' || kind == 'X' || kind == 'U' || kind == 'L'; }
};

struct Log {
    std::map<int, QByteArray> initialData; // id -> bytes
    std::map<QString, int> initialNames;   // name -> id
    std::vector<Op> ops;
    std::set<int> ignored; // the -shm files: rebuilt by their first opener
};

bool ignoredName(const QString &name)
{
    return name.endsWith("-shm");
}

bool parseLog(const QString &dir, Log *log, QString *error)
{
    QFile f(dir + "/log");
    if (!f.open(QIODevice::ReadOnly)) {
        *error = "no log: " + f.errorString();
        return false;
    }
    const QByteArray all = f.readAll();
    qsizetype at = 0;
    while (at < all.size()) {
        const qsizetype end = all.indexOf('\n', at);
        if (end < 0) {
            *error = "log cut short";
            return false;
        }
        const QString line = QString::fromUtf8(all.mid(at, end - at));
        at = end + 1;
        const QStringList w = line.split(' ');
        Op op;
        op.kind = line.at(0).toLatin1();
        switch (op.kind) {
        case 'I':
        case 'C':
            op.id = w.value(1).toInt();
            op.name = w.value(2);
            if (ignoredName(op.name))
                log->ignored.insert(op.id);
            if (op.kind == 'I') {
                QFile in(dir + "/initial/" + op.name);
                if (!in.open(QIODevice::ReadOnly)) {
                    *error = "no initial copy of " + op.name;
                    return false;
                }
                log->initialData[op.id] = in.readAll();
                log->initialNames[op.name] = op.id;
                continue;
            }
            break;
        case 'W':
            op.id = w.value(1).toInt();
            op.offset = w.value(2).toLongLong();
            op.size = w.value(3).toLongLong();
            op.data = all.mid(at, op.size);
            at += op.size;
            break;
        case 'T':
            op.id = w.value(1).toInt();
            op.size = w.value(2).toLongLong();
            break;
        case 'S':
            op.id = w.value(1).toInt();
            break;
        case 'D':
            break;
        case 'R':
        case 'X':
        case 'L':
            op.name = w.value(1);
            op.name2 = w.value(2);
            break;
        case 'U':
            op.name = w.value(1);
            break;
        case 'A':
            op.label = w.value(1);
            break;
        default:
            *error = "unknown record: " + line;
            return false;
        }
        if ((op.id && log->ignored.count(op.id)) || (op.kind == 'U' && ignoredName(op.name)))
            continue;
        log->ops.push_back(op);
    }
    return true;
}

// --- Crash states ---

// What persisted of a log cut after its first p operations: the operations
// made durable by a flush are all there; of the others, the data ones in
// `chosen` (those in `torn` only in the sectors their mask names) and the
// first `dirPrefix` directory ones.
struct Spec {
    int p = 0;
    bool everything = false; // a kill: every operation issued persisted
    std::set<int> chosen;
    std::map<int, std::vector<bool>> torn; // op index -> its 512-byte sectors kept
    int dirPrefix = 0;
    QString what;
};

struct Pending {
    std::vector<int> data; // op indexes
    std::vector<int> dir;
};

Pending pendingAt(const Log &log, int p)
{
    Pending r;
    std::set<int> syncedFiles;
    bool dirSynced = false;
    for (int i = p - 1; i >= 0; --i) {
        const Op &op = log.ops[size_t(i)];
        if (op.kind == 'S')
            syncedFiles.insert(op.id);
        else if (op.kind == 'D')
            dirSynced = true;
        else if (op.isData() && !syncedFiles.count(op.id))
            r.data.push_back(i);
        else if (op.isDir() && !dirSynced)
            r.dir.push_back(i);
    }
    std::reverse(r.data.begin(), r.data.end());
    std::reverse(r.dir.begin(), r.dir.end());
    return r;
}

using Files = std::map<QString, QByteArray>;

void applyData(QByteArray &file, const Op &op, const std::vector<bool> *mask)
{
    if (op.kind == 'T') {
        const qsizetype old = file.size();
        file.resize(op.size);
        if (op.size > old)
            std::fill(file.begin() + old, file.end(), '\0');
        return;
    }
    const qint64 end = op.offset + op.size;
    if (file.size() < end) {
        const qsizetype old = file.size();
        file.resize(end);
        std::fill(file.begin() + old, file.end(), '\0');
    }
    for (qint64 at = op.offset; at < end;) {
        const qint64 sectorEnd = std::min(end, (at / 512 + 1) * 512);
        const size_t sector = size_t(at / 512 - op.offset / 512);
        if (!mask || (*mask)[sector])
            std::copy(op.data.begin() + (at - op.offset), op.data.begin() + (sectorEnd - op.offset), file.begin() + at);
        at = sectorEnd;
    }
}

// A directory operation on the names (name -> file id).
void applyName(std::map<QString, int> &names, const Op &op)
{
    switch (op.kind) {
    case 'C':
        names[op.name] = op.id;
        break;
    case 'R':
        if (names.count(op.name)) {
            const int id = names[op.name];
            names.erase(op.name);
            names[op.name2] = id;
        }
        break;
    case 'X':
        if (names.count(op.name) && names.count(op.name2))
            std::swap(names[op.name], names[op.name2]);
        break;
    case 'U':
        names.erase(op.name);
        break;
    case 'L':
        if (names.count(op.name))
            names[op.name2] = names[op.name];
        break;
    }
}

Files build(const Log &log, const Spec &spec)
{
    std::map<int, QByteArray> data = log.initialData;
    std::map<QString, int> names = log.initialNames;
    const Pending pending = spec.everything ? Pending{} : pendingAt(log, spec.p);
    const std::set<int> pendingData(pending.data.begin(), pending.data.end());
    std::set<int> droppedDir;
    for (size_t j = size_t(std::max(0, spec.dirPrefix)); j < pending.dir.size(); ++j)
        droppedDir.insert(pending.dir[j]);
    for (int i = 0; i < spec.p; ++i) {
        const Op &op = log.ops[size_t(i)];
        if (op.isData()) {
            if (pendingData.count(i) && !spec.chosen.count(i))
                continue;
            const auto mask = spec.torn.find(i);
            applyData(data[op.id], op, mask == spec.torn.end() ? nullptr : &mask->second);
        } else if (op.isDir() && !droppedDir.count(i)) {
            applyName(names, op);
        }
    }
    Files out;
    for (const auto &[name, id] : names) {
        if (!ignoredName(name) && !log.ignored.count(id))
            out[name] = data[id];
    }
    return out;
}

QByteArray hashOf(const Files &files)
{
    QCryptographicHash h(QCryptographicHash::Sha256);
    for (const auto &[name, bytes] : files) {
        h.addData(name.toUtf8());
        h.addData(QByteArray::number(bytes.size()));
        h.addData(bytes);
    }
    return h.result();
}

// Every prefix as a kill leaves it; then, at each flush (the crash before
// it returns), nothing unflushed, everything, and samples of the unflushed
// writes with a prefix of the unflushed directory operations: the writes
// in order up to one torn at 512-byte sectors, or each sector as a random
// prefix of the writes to it made it. The
// states are numbered in that order, so that a seed and a number name one.
std::vector<Spec> specs(const Log &log, int budget, quint32 seed, bool killsOnly)
{
    std::vector<Spec> out;
    const int n = int(log.ops.size());
    for (int p = 0; p <= n; ++p) {
        Spec s;
        s.p = p;
        s.everything = true;
        s.what = QStringLiteral("kill after %1 operations").arg(p);
        out.push_back(s);
    }
    if (killsOnly) {
        // An even spread of the kills within the budget.
        if (int(out.size()) > budget) {
            std::vector<Spec> spread;
            for (int k = 0; k < budget; ++k)
                spread.push_back(out[size_t(qint64(k) * qint64(out.size()) / budget)]);
            out = spread;
        }
        return out;
    }
    std::vector<int> syncs;
    for (int i = 0; i < n; ++i) {
        if (log.ops[size_t(i)].kind == 'S' || log.ops[size_t(i)].kind == 'D')
            syncs.push_back(i);
    }
    syncs.push_back(n); // the power cut after the last operation
    for (int p : syncs) {
        const Pending pending = pendingAt(log, p);
        Spec none;
        none.p = p;
        none.what = QStringLiteral("power cut at %1, nothing unflushed kept").arg(p);
        out.push_back(none);
        Spec all = none;
        all.chosen.insert(pending.data.begin(), pending.data.end());
        all.dirPrefix = int(pending.dir.size());
        all.what = QStringLiteral("power cut at %1, everything kept").arg(p);
        out.push_back(all);
    }
    // A budget smaller than that keeps a third for sampled cuts and an
    // even spread of the rest.
    const int sampled = std::max(budget / 3, budget - int(out.size()));
    if (int(out.size()) > budget - sampled) {
        const int keep = std::max(0, budget - sampled);
        std::vector<Spec> spread;
        for (int k = 0; k < keep; ++k)
            spread.push_back(out[size_t(qint64(k) * qint64(out.size()) / keep)]);
        out = spread;
    }
    std::mt19937 random(seed);
    for (int k = 0; k < sampled; ++k) {
        const int p = syncs[random() % syncs.size()];
        const Pending pending = pendingAt(log, p);
        Spec s;
        s.p = p;
        // Half the samples keep the writes in the order they were issued
        // up to one, torn (a disk that writes in order and stops); the
        // others what a page cache written back in any order leaves: each
        // 4 KiB page of a file as some prefix of the writes to it made it
        // (each write to a page kept with a probability of 1/4, 1/2 or 3/4
        // while the earlier ones to it were), so that no page holds a write
        // without those before it.
        const bool inOrder = random() % 2;
        const auto sectorsOf = [](const Op &op) {
            return op.kind == 'W' ? size_t((op.offset + op.size - 1) / 512 - op.offset / 512 + 1) : size_t(0);
        };
        if (inOrder) {
            const size_t kept = random() % (pending.data.size() + 1);
            s.chosen.insert(pending.data.begin(), pending.data.begin() + long(kept));
            if (!s.chosen.empty()) {
                const int last = *s.chosen.rbegin();
                const size_t sectors = sectorsOf(log.ops[size_t(last)]);
                if (sectors > 1) {
                    std::vector<bool> &mask = s.torn[last];
                    mask.resize(sectors);
                    for (size_t j = 0; j < sectors; ++j)
                        mask[j] = random() % 2;
                }
            }
        } else {
            const double keep = (1 + random() % 3) / 4.0;
            std::set<std::pair<int, qint64>> ended; // (file, page) whose prefix ended
            std::map<std::pair<int, qint64>, bool> now; // this write's decision for a page
            std::set<int> cutFiles;                 // files whose size a dropped truncate left
            const auto kept = [&] { return std::uniform_real_distribution<double>(0, 1)(random) < keep; };
            for (int i : pending.data) {
                const Op &op = log.ops[size_t(i)];
                if (op.kind != 'W') {
                    // A truncate ends every sector's prefix of its file.
                    if (!cutFiles.count(op.id) && kept()) {
                        s.chosen.insert(i);
                    } else {
                        cutFiles.insert(op.id);
                    }
                    continue;
                }
                if (cutFiles.count(op.id))
                    continue;
                const size_t sectors = sectorsOf(op);
                std::vector<bool> mask(sectors);
                size_t n = 0;
                now.clear();
                for (size_t j = 0; j < sectors; ++j) {
                    const std::pair<int, qint64> page{op.id, (op.offset / 512 + qint64(j)) / 8};
                    if (!now.count(page)) {
                        now[page] = !ended.count(page) && kept();
                        if (!now[page])
                            ended.insert(page);
                    }
                    mask[j] = now[page];
                    n += mask[j];
                }
                if (n == 0)
                    continue;
                s.chosen.insert(i);
                if (n < sectors)
                    s.torn[i] = std::move(mask);
            }
        }
        s.dirPrefix = pending.dir.empty() ? 0 : int(random() % (pending.dir.size() + 1));
        s.what = QStringLiteral("power cut at %1, %2 of %3 unflushed writes kept%4%5, %6 of %7 directory operations")
                     .arg(p)
                     .arg(s.chosen.size())
                     .arg(pending.data.size())
                     .arg(inOrder ? QStringLiteral(" in order") : QString())
                     .arg(s.torn.empty() ? QString() : QStringLiteral(" (%1 torn)").arg(s.torn.size()))
                     .arg(s.dirPrefix)
                     .arg(pending.dir.size());
        out.push_back(s);
    }
    if (int(out.size()) > budget)
        out.resize(size_t(budget));
    return out;
}

// What the state must hold: how many commits at least (covered by flushes
// before the cut) and at most (issued, and the one in flight).
struct Bounds {
    int floor = 0;
    int ceiling = 0;
    bool mustBeNew = false;
};

// A commit is covered at the first point where every operation before its
// acknowledgement is durable: its file flushed after it (files no name
// points to any more do not count), a directory operation followed by a
// directory flush.
std::vector<int> coverage(const Log &log)
{
    std::vector<int> acks;
    const int n = int(log.ops.size());
    for (int i = 0; i < n; ++i) {
        if (log.ops[size_t(i)].kind == 'A' && log.ops[size_t(i)].label.startsWith("commit"))
            acks.push_back(i);
    }
    std::vector<int> covered;
    for (int a : acks) {
        int at = -1;
        for (int j = a; j <= n && at < 0; ++j) {
            const Pending pending = pendingAt(log, j);
            bool ok = true;
            // Files with a name at j (a kill's view).
            std::map<QString, int> names = log.initialNames;
            for (int i = 0; i < j; ++i)
                applyName(names, log.ops[size_t(i)]);
            std::set<int> named;
            for (const auto &kv : names)
                named.insert(kv.second);
            for (int i : pending.data)
                ok = ok && !(i < a && named.count(log.ops[size_t(i)].id));
            for (int i : pending.dir)
                ok = ok && !(i < a);
            if (ok)
                at = j;
        }
        covered.push_back(at < 0 ? n + 1 : at);
    }
    return covered;
}

Bounds boundsOf(const Log &log, const Workload &w, const std::vector<int> &covered, const Spec &spec)
{
    Bounds b;
    int issued = 0;
    for (int i = 0; i < spec.p; ++i) {
        if (log.ops[size_t(i)].kind == 'A' && log.ops[size_t(i)].label.startsWith("commit"))
            ++issued;
    }
    if (spec.everything) {
        b.floor = issued; // a kill loses nothing acknowledged
    } else {
        for (int c : covered)
            b.floor += c <= spec.p ? 1 : 0;
    }
    b.ceiling = std::min(w.txns, issued + 1);
    // A key operation that returned is complete on disk: a kill or a cut
    // after it leaves the new database.
    b.mustBeNew = !w.commits && spec.p == int(log.ops.size());
    return b;
}

// --- Checking one state ---

bool writeFiles(const QString &dir, const Files &files)
{
    QDir().mkpath(dir);
    for (const auto &[name, bytes] : files) {
        QFile f(dir + "/" + name);
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

Files readFiles(const QString &dir)
{
    Files out;
    for (const QFileInfo &fi : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden)) {
        if (ignoredName(fi.fileName()))
            continue;
        QFile f(fi.filePath());
        if (f.open(QIODevice::ReadOnly))
            out[fi.fileName()] = f.readAll();
    }
    return out;
}

struct Failure {
    QString check;
    QString text;
};

struct Expected {
    std::vector<QString> digests; // digest after k commits
};

class Checker
{
public:
    Checker(const Workload &w, const Log &log, const Expected &e, Oracle *oracle, int toolEvery)
        : m_w(w), m_log(log), m_expected(e), m_oracle(oracle), m_toolEvery(toolEvery),
          m_covered(coverage(log))
    {
    }

    // The commits a digest shows, or -1 when it is none of the states the
    // workload passes through (a mix, or a commit half applied).
    int commitsOf(const QString &digest) const
    {
        for (size_t k = 0; k < m_expected.digests.size(); ++k) {
            if (m_expected.digests[k] == digest)
                return int(k);
        }
        return -1;
    }

    QList<Failure> check(const Spec &spec, const Files &files, const QString &scratch, int index, QString *held)
    {
        QList<Failure> failures;
        // What goes wrong after a failed open with a wrong key is counted
        // as that open's fault.
        QString prefix;
        auto fail = [&](const QString &check, const QString &text) { failures << Failure{prefix + check, text}; };
        const Bounds bounds = boundsOf(m_log, m_w, m_covered, spec);
        const QString base = scratch + QStringLiteral("/s%1").arg(index);

        // The driver, versions in each order: the first that opens must be
        // the one that holds it; the others fail as a wrong password fails
        // and change no byte.
        QString heldBy[2];
        int commits[2] = {-1, -1};
        for (int order = 0; order < 2; ++order) {
            const QString dir = base + (order ? "/reverse" : "/driver");
            if (!writeFiles(dir, files)) {
                fail("replay", "cannot write the state");
                return failures;
            }
            prefix = order == 1 && m_w.commits ? "after-wrong-key-" : "";
            QList<Version> tries = m_w.versions;
            if (m_w.commits && order == 1)
                tries.prepend(Version{"wrong", kWrong, kCompat4, 0});
            else if (order == 1)
                std::reverse(tries.begin(), tries.end());
            // A refusal to play back a journal that fails authentication
            // is a class of its own.
            bool journalRefused = false;
            for (const Version &v : tries) {
                const Files before = readFiles(dir);
                const Opened o = driverOpen(dir + "/db", v);
                if (!o.ok) {
                    const bool journal = o.error.contains("journal of an interrupted transaction is damaged");
                    journalRefused = journalRefused || journal;
                    if (!o.error.startsWith("file is not a database") && !o.error.contains("not a plain SQLite"))
                        fail(journal ? "journal-refused" : "driver-refusal",
                             QStringLiteral("%1: open with %2: %3").arg(order ? "second order" : "first order", v.name, o.error));
                    if (readFiles(dir) != before)
                        fail("failed-open-changes-files",
                             QStringLiteral("the failed open with %1 changed the files").arg(v.name));
                    continue;
                }
                heldBy[order] = v.name;
                if (o.integrity != "ok")
                    fail("integrity", QStringLiteral("with %1: %2").arg(v.name, o.integrity.left(200)));
                commits[order] = commitsOf(o.digest);
                break;
            }
            if (heldBy[order].isEmpty())
                fail(journalRefused ? "neither-journal-refused" : "neither",
                     QStringLiteral("no version opens it (%1 order)").arg(order ? "second" : "first"));
        }
        prefix.clear();
        *held = heldBy[0];
        if (heldBy[0] != heldBy[1] && !heldBy[1].isEmpty())
            fail("ambiguous", QStringLiteral("holds %1 in one order and %2 in the other").arg(heldBy[0], heldBy[1]));
        if (!heldBy[0].isEmpty()) {
            if (commits[0] < 0)
                fail("mix", "its rows are none of the states the workload passes through");
            else if (commits[0] < bounds.floor || commits[0] > bounds.ceiling)
                fail("durability", QStringLiteral("holds %1 commits, must hold %2 to %3").arg(commits[0]).arg(bounds.floor).arg(bounds.ceiling));
            if (commits[1] != commits[0] && !heldBy[1].isEmpty())
                fail(m_w.commits ? "after-wrong-key-commits" : "unstable",
                     QStringLiteral("%1 commits after the open in the first order, %2 in the second").arg(commits[0]).arg(commits[1]));
            if (bounds.mustBeNew && heldBy[0] != m_w.versions.last().name)
                fail("durability", "the operation returned, but the path holds the old database");
            secrecy(base + "/driver", heldBy[0], fail);

            // The reference engine, on a copy of its own.
            const QString dir = base + "/reference";
            writeFiles(dir, files);
            const Opened o = m_oracle->open(dir + "/db", versionNamed(m_w, heldBy[0]));
            if (!o.ok)
                fail("reference", QStringLiteral("with %1: %2").arg(heldBy[0], o.error));
            else if (o.integrity != "ok")
                fail("reference", "integrity_check: " + o.integrity.left(200));
            else if (commitsOf(o.digest) != commits[0])
                fail("reference", QStringLiteral("reads %1 commits, the driver %2").arg(commitsOf(o.digest)).arg(commits[0]));
        }

        // The tool: each run works on the version it is for, and leaves
        // the version it makes, with the rows the driver read.
        if (m_toolEvery > 0 && index % m_toolEvery == 0 && !heldBy[0].isEmpty()) {
            int r = 0;
            for (const ToolRun &run : m_w.toolRuns) {
                const QString dir = base + QStringLiteral("/tool%1").arg(r++);
                writeFiles(dir, files);
                QStringList args = run.args;
                args.replaceInStrings("%db", dir + "/db");
                QProcess tool;
                tool.start(QStringLiteral(TARNEL_TOOL), args);
                tool.waitForFinished(60000);
                const QString said = QString::fromUtf8(tool.readAllStandardError()).trimmed();
                const bool mustWork = run.from.isEmpty() ? run.args.value(2) != kWrong : run.from == heldBy[0];
                const QString shown = args.value(0) + " " + run.args.mid(2).join(' ');
                if (tool.exitStatus() != QProcess::NormalExit)
                    fail("tool", shown + ": crashed");
                else if (mustWork && tool.exitCode() != 0)
                    fail("tool", shown + ": failed: " + said.left(300));
                const Opened o = driverOpen(dir + "/db", versionNamed(m_w, run.end));
                if (!o.ok)
                    fail(run.args.value(2) == kWrong ? "after-wrong-key-tool" : "tool",
                         QStringLiteral("after %1 (%2): no %3 database: %4").arg(shown, said.left(200), run.end, o.error));
                else if (o.integrity != "ok" || commitsOf(o.digest) != commits[0])
                    fail(run.args.value(2) == kWrong ? "after-wrong-key-tool" : "tool",
                         QStringLiteral("after %1: %2 commits (driver: %3), %4").arg(shown).arg(commitsOf(o.digest)).arg(commits[0]).arg(o.integrity.left(100)));
            }
        }
        QDir(base).removeRecursively();
        return failures;
    }

private:
    // An old file left under the scratch name of the replace is a class of
    // its own.
    static QString leftClass(const QString &name, const QString &check)
    {
        return name.startsWith("db.tarnel-tmp-") && !name.endsWith("-journal") && !name.endsWith("-wal")
            ? check + "-scratch-name"
            : check;
    }

    // Once the path has been opened again, no file beside it may hold the
    // database it replaced in a form the old secret (or none) opens.
    template<typename F>
    void secrecy(const QString &dir, const QString &held, F &&fail)
    {
        if (m_w.secrecy == Secrecy::None || held != m_w.newVersion)
            return;
        const Files files = readFiles(dir);
        for (const auto &[name, bytes] : files) {
            if (m_w.secrecy == Secrecy::NoPlainCopy) {
                if (bytes.contains("crash-secret-"))
                    fail(leftClass(name, "plain-copy-left"), QStringLiteral("%1 holds rows in the clear").arg(name));
                continue;
            }
            if (name == "db" || bytes.size() < 512)
                continue;
            const QString probe = dir + "/probe/db";
            QDir().mkpath(dir + "/probe");
            QFile::remove(probe);
            QFile out(probe);
            out.open(QIODevice::WriteOnly);
            out.write(bytes);
            out.close();
            if (driverOpen(probe, m_w.versions.first()).ok)
                fail(leftClass(name, "old-key-copy-left"), QStringLiteral("%1 opens with the old key").arg(name));
            QDir(dir + "/probe").removeRecursively();
        }
    }

    const Workload &m_w;
    const Log &m_log;
    const Expected &m_expected;
    Oracle *m_oracle;
    int m_toolEvery;
    std::vector<int> m_covered;
};

// --- Recording ---

void mark(const char *label)
{
    using Mark = void (*)(const char *);
    if (auto f = reinterpret_cast<Mark>(dlsym(RTLD_DEFAULT, "tarnel_crash_mark")))
        f(label);
}

bool makeDatabase(const QString &path, const Workload &w, int commits, QString *error)
{
    const QString name = QStringLiteral("crash%1").arg(++g_connection);
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("SQLITECIPHER", name);
        db.setDatabaseName(path);
        db.setPassword(w.setupPassword);
        if (!w.setupPassword.isEmpty())
            db.setConnectOptions("QSQLITE_USE_CIPHER=sqlcipher;" + w.setupOptions);
        if (!db.open()) {
            *error = db.lastError().text();
        } else {
            ok = execAll(db, setupSql(), error);
            for (int k = 1; ok && k <= commits; ++k)
                ok = execAll(db, QStringList{"BEGIN"} + commitSql(k, w.bulkRows) + QStringList{"COMMIT"}, error);
            db.close();
        }
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

// The recorded part of a driver workload, in the child crashrec watches.
int runWorkload(const Workload &w, const QString &dir)
{
    const QString name = "run";
    QString error;
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("SQLITECIPHER", name);
        db.setDatabaseName(dir + "/db");
        db.setPassword(w.setupPassword);
        db.setConnectOptions("QSQLITE_USE_CIPHER=sqlcipher;" + w.setupOptions);
        if (!db.open()) {
            error = db.lastError().text();
        } else if (w.migrate) {
            QSqlQuery q(db);
            ok = q.exec("PRAGMA cipher_migrate") && q.next() && q.value(0).toInt() == 0;
            if (!ok)
                error = "cipher_migrate: " + q.lastError().text() + " " + q.value(0).toString();
            q.finish();
        } else {
            ok = execAll(db, {"PRAGMA journal_mode=" + w.journalMode, "PRAGMA synchronous=" + w.synchronous,
                              "PRAGMA wal_autocheckpoint=0"},
                         &error);
            if (ok && w.cachePages > 0)
                ok = execAll(db, {QStringLiteral("PRAGMA cache_size=%1").arg(w.cachePages)}, &error);
            for (int k = 1; ok && k <= w.txns; ++k) {
                ok = execAll(db, QStringList{"BEGIN"} + commitSql(k, w.bulkRows) + QStringList{"COMMIT"}, &error);
                if (ok)
                    mark(QStringLiteral("commit%1").arg(k).toLatin1().constData());
                if (ok && k == w.checkpointAfter) {
                    ok = execAll(db, {"PRAGMA wal_checkpoint(TRUNCATE)"}, &error);
                    mark("checkpoint");
                }
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!ok) {
        fprintf(stderr, "workload %s: %s\n", qPrintable(w.name), qPrintable(error));
        return 1;
    }
    return 0;
}

bool copyDir(const QString &from, const QString &to)
{
    QDir().mkpath(to);
    for (const QFileInfo &fi : QDir(from).entryInfoList(QDir::Files | QDir::Hidden)) {
        if (!QFile::copy(fi.filePath(), to + "/" + fi.fileName()))
            return false;
    }
    return true;
}

// Sets up the workload's database in <where>/dir, copies it to
// <where>/initial and runs the workload under crashrec into <where>/log.
bool record(const Workload &w, const QString &where, QString *error)
{
    const QString dir = where + "/dir";
    QDir().mkpath(dir);
    if (!makeDatabase(dir + "/db", w, 0, error))
        return false;
    if (!copyDir(dir, where + "/initial")) {
        *error = "cannot copy the initial files";
        return false;
    }
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LD_PRELOAD", QStringLiteral(TARNEL_CRASH_PRELOAD));
    env.insert("TARNEL_CRASH_DIR", QFileInfo(dir).absoluteFilePath());
    env.insert("TARNEL_CRASH_LOG", QFileInfo(where + "/log").absoluteFilePath());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    if (!w.toolArgs.isEmpty()) {
        QStringList args = w.toolArgs;
        args.replaceInStrings("%db", QFileInfo(dir).absoluteFilePath() + "/db");
        child.start(QStringLiteral(TARNEL_TOOL), args);
    } else {
        child.start(QCoreApplication::applicationFilePath(), {"--run", w.name, QFileInfo(dir).absoluteFilePath()});
    }
    if (!child.waitForFinished(120000) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        *error = "the workload failed";
        return false;
    }
    if (!QFile::exists(where + "/log")) {
        *error = "crashrec wrote no log (not preloaded?)";
        return false;
    }
    return true;
}

bool expectedDigests(const Workload &w, const QString &where, Expected *e, QString *error)
{
    Workload plain = w;
    plain.setupPassword.clear();
    plain.setupOptions.clear();
    const int n = w.commits ? w.txns : 0;
    QDir().mkpath(where);
    for (int k = 0; k <= n; ++k) {
        const QString path = where + QStringLiteral("/expected%1.db").arg(k);
        if (!makeDatabase(path, plain, k, error))
            return false;
        const Opened o = driverOpen(path, Version{});
        if (!o.ok) {
            *error = o.error;
            return false;
        }
        e->digests.push_back(o.digest);
    }
    return true;
}

// The checks whose failures are known (wildcards allowed): shown, counted
// apart, not failing the run.
class XFail
{
public:
    explicit XFail(const QStringList &patterns)
    {
        for (const QString &p : patterns)
            m_patterns << QRegularExpression(QRegularExpression::wildcardToRegularExpression(p));
    }
    bool contains(const QString &check) const
    {
        for (const QRegularExpression &re : m_patterns) {
            if (re.match(check).hasMatch())
                return true;
        }
        return false;
    }

private:
    QList<QRegularExpression> m_patterns;
};

struct Figures {
    qint64 built = 0, checked = 0, failed = 0, expected = 0;
    QMap<QString, qint64> checks; // failures by check
};

// Builds the workload's states and checks those of this worker's share
// (by the hash of their files, so that no two workers check the same one).
Figures checkShare(const Workload &w, const QString &where, int budget, quint32 seed, int shard, int shards,
                   int toolEvery, const QString &keep, const XFail &xfail, int only)
{
    Figures fig;
    Log log;
    Expected expected;
    QString error;
    if (!parseLog(where, &log, &error) || !expectedDigests(w, where + QStringLiteral("/w%1").arg(shard), &expected, &error)) {
        fprintf(stderr, "%s: %s\n", qPrintable(w.name), qPrintable(error));
        fig.failed = 1;
        return fig;
    }
    Oracle oracle;
    if (!oracle.start(&error)) {
        fprintf(stderr, "the reference engine: %s\n", qPrintable(error));
        fig.failed = 1;
        return fig;
    }
    Checker checker(w, log, expected, &oracle, toolEvery);
    const std::vector<Spec> all = specs(log, budget, seed, w.killsOnly);
    std::set<QByteArray> seen;
    const QString scratch = where + QStringLiteral("/w%1").arg(shard);
    fig.built = qint64(all.size());
    for (size_t i = 0; i < all.size(); ++i) {
        if (only >= 0 && int(i) != only)
            continue;
        const Files files = build(log, all[i]);
        const QByteArray h = hashOf(files);
        if (only < 0 && (uchar(h.at(0)) % shards != shard || !seen.insert(h).second))
            continue;
        ++fig.checked;
        QString held;
        const QList<Failure> failures = checker.check(all[i], files, scratch, int(i), &held);
        if (only >= 0) {
            printf("%s state %zu (%s): %zu files, holds %s\n", qPrintable(w.name), i, qPrintable(all[i].what), files.size(),
                   qPrintable(held.isEmpty() ? "nothing" : held));
            for (const auto &[name, bytes] : files)
                printf("  %s: %lld bytes\n", qPrintable(name), (long long)bytes.size());
        }
        if (failures.isEmpty())
            continue;
        bool unexpected = false;
        for (const Failure &f : failures)
            unexpected = unexpected || !xfail.contains(f.check);
        ++(unexpected ? fig.failed : fig.expected);
        // Each check's first failures in full (all of them for one state),
        // the others counted.
        for (const Failure &f : failures) {
            if (++fig.checks[f.check] > 3 && only < 0)
                continue;
            QString text = f.text;
            text.replace('\n', " | ");
            printf("%s %s --seed %u --states %d --state %zu (%s): %s: %s\n", xfail.contains(f.check) ? "XFAIL" : "FAIL",
                   qPrintable(w.name), seed, budget, i, qPrintable(all[i].what), qPrintable(f.check), qPrintable(text));
        }
        if (!keep.isEmpty() && unexpected) {
            const QString to = keep + QStringLiteral("/%1-%2-%3").arg(w.name).arg(seed).arg(i);
            writeFiles(to, files);
        }
    }
    fflush(stdout);
    return fig;
}

int argInt(const QStringList &args, const QString &name, int fallback)
{
    const int at = args.indexOf(name);
    return at >= 0 ? args.value(at + 1).toInt() : fallback;
}

QString argText(const QStringList &args, const QString &name, const QString &fallback = {})
{
    const int at = args.indexOf(name);
    return at >= 0 ? args.value(at + 1) : fallback;
}

int envInt(const char *name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok ? v : fallback;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::addLibraryPath(QStringLiteral(TARNEL_PLUGIN_PARENT));
    const QStringList args = app.arguments().mid(1);
    const QList<Workload> all = workloads();
    auto find = [&](const QString &name) -> const Workload * {
        for (const Workload &w : all) {
            if (w.name == name)
                return &w;
        }
        return nullptr;
    };

    if (args.value(0) == "--run") {
        const Workload *w = find(args.value(1));
        return w ? runWorkload(*w, args.value(2)) : 2;
    }

    const int budget = argInt(args, "--states", envInt("TARNEL_CRASH_STATES", 300));
    const quint32 seed = quint32(argInt(args, "--seed", envInt("TARNEL_CRASH_SEED", 1)));
    const int workers = std::max(1, argInt(args, "--workers", envInt("TARNEL_CRASH_WORKERS", 2)));
    const int toolEvery = argInt(args, "--tool-every", 1);
    const QString keep = argText(args, "--keep");
    // --known: as --xfail, and the run fails unless they still occur (a
    // test row that notices when the engine is mended).
    const QStringList knownList = argText(args, "--known").split(',', Qt::SkipEmptyParts);
    const QStringList xfailList = argText(args, "--xfail").split(',', Qt::SkipEmptyParts) + knownList;
    const XFail xfail(xfailList);

    if (args.value(0) == "--check") {
        // A worker ends with the run that started it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == 1)
            return 2;
        const Workload *w = find(argText(args, "--workload"));
        if (!w)
            return 2;
        const Figures f = checkShare(*w, args.value(1), budget, seed, argInt(args, "--shard", 0),
                                     argInt(args, "--shards", 1), toolEvery, keep, xfail, argInt(args, "--state", -1));
        printf("FIGURES %lld %lld %lld %lld\n", f.built, f.checked, f.failed, f.expected);
        for (auto it = f.checks.cbegin(); it != f.checks.cend(); ++it)
            printf("CHECK %s %lld\n", qPrintable(it.key()), it.value());
        return 0;
    }

    QStringList names;
    if (args.contains("--replay")) {
        names = QStringList{argText(args, "--replay")};
    } else {
        for (const Workload &w : all)
            names << w.name;
        if (args.contains("--workloads"))
            names = argText(args, "--workloads").split(',');
    }
    QTemporaryDir tmp;
    if (!tmp.isValid())
        return 2;
    Figures total;
    bool bad = false;
    printf("%-16s %8s %8s %8s %8s\n", "workload", "built", "checked", "failed", "xfail");
    for (const QString &name : names) {
        const Workload *w = find(name);
        if (!w) {
            fprintf(stderr, "unknown workload %s\n", qPrintable(name));
            return 2;
        }
        const QString where = tmp.path() + "/" + name;
        QString error;
        if (!record(*w, where, &error)) {
            fprintf(stderr, "%s: %s\n", qPrintable(name), qPrintable(error));
            bad = true;
            continue;
        }
        if (args.contains("--dump")) {
            Log log;
            if (!parseLog(where, &log, &error))
                return 2;
            const std::vector<int> covered = coverage(log);
            for (size_t i = 0; i < log.ops.size(); ++i) {
                const Op &op = log.ops[i];
                printf("%4zu %c %d %s %s %lld %lld %s\n", i, op.kind, op.id, qPrintable(op.name), qPrintable(op.name2),
                       (long long)op.offset, (long long)op.size, qPrintable(op.label));
            }
            for (size_t k = 0; k < covered.size(); ++k)
                printf("commit %zu covered at %d\n", k + 1, covered[k]);
            continue;
        }
        const bool replay = args.contains("--replay");
        // The checker's own test needs a sample only.
        const int states = w->mustFail ? std::min(budget, 300) : budget;
        const int shards = replay ? 1 : workers;
        std::vector<std::unique_ptr<QProcess>> children;
        for (int s = 0; s < shards; ++s) {
            auto child = std::make_unique<QProcess>();
            child->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            QStringList a = {"--check", where, "--workload", name, "--states", QString::number(states), "--seed",
                             QString::number(seed), "--shard", QString::number(s), "--shards", QString::number(shards),
                             "--tool-every", QString::number(toolEvery), "--xfail", xfailList.join(',')};
            if (!keep.isEmpty())
                a << "--keep" << keep;
            if (replay)
                a << "--state" << argText(args, "--state");
            child->start(QCoreApplication::applicationFilePath(), a);
            children.push_back(std::move(child));
        }
        Figures fig;
        for (auto &child : children) {
            child->waitForFinished(-1);
            const QStringList lines = QString::fromUtf8(child->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
            bool reported = false;
            for (const QString &line : lines) {
                if (line.startsWith("FIGURES ")) {
                    const QStringList f = line.split(' ');
                    fig.built = std::max(fig.built, f.value(1).toLongLong());
                    fig.checked += f.value(2).toLongLong();
                    fig.failed += f.value(3).toLongLong();
                    fig.expected += f.value(4).toLongLong();
                    reported = true;
                } else if (line.startsWith("CHECK ")) {
                    fig.checks[line.section(' ', 1, 1)] += line.section(' ', 2, 2).toLongLong();
                } else {
                    printf("%s\n", qPrintable(line));
                }
            }
            if (!reported || child->exitCode() != 0) {
                fprintf(stderr, "%s: a worker ended without its figures\n", qPrintable(name));
                bad = true;
            }
        }
        printf("%-16s %8lld %8lld %8lld %8lld\n", qPrintable(name), fig.built, fig.checked, fig.failed, fig.expected);
        for (auto it = fig.checks.cbegin(); it != fig.checks.cend(); ++it)
            printf("    %s %s: %lld\n", xfail.contains(it.key()) ? "known" : "failing", qPrintable(it.key()), it.value());
        fflush(stdout);
        if (w->mustFail) {
            // Its failures are what the checker must find, not faults.
            if (fig.failed == 0) {
                printf("%s: no state broke the invariant, but one must\n", qPrintable(name));
                bad = true;
            }
            continue;
        }
        total.built += fig.built;
        total.checked += fig.checked;
        total.failed += fig.failed;
        total.expected += fig.expected;
        if (!w->mustFail) {
            for (auto it = fig.checks.cbegin(); it != fig.checks.cend(); ++it)
                total.checks[it.key()] += it.value();
        }
    }
    printf("%-16s %8lld %8lld %8lld %8lld\n", "total", total.built, total.checked, total.failed, total.expected);
    for (const QString &pattern : knownList) {
        bool seen = false;
        for (auto it = total.checks.cbegin(); it != total.checks.cend(); ++it)
            seen = seen || XFail({pattern}).contains(it.key());
        if (!seen) {
            printf("the known failure %s no longer occurs: take it off the known list\n", qPrintable(pattern));
            bad = true;
        }
    }
    return bad || total.failed ? 1 : 0;
}

// Results of the SQLITECIPHER driver: one compiled SQLite statement each,
// behaving as the results of Qt's own SQLite driver (QSQLITE) do.
//
// exec() binds the values and takes the first step, so that a failing
// statement fails exec() itself; that first row is held back until it is
// fetched. Forward-only results then step on demand and keep only the
// current row; scrollable ones keep every row stepped so far and step
// further only when asked for a row beyond them.
//
// Values come back as SQLite stores them: NULL (a null QString variant),
// qlonglong, double, QString or QByteArray. Record fields take their type
// from the declared type of the column (int/integer: int, real, double,
// float and numeric...: double, blob: QByteArray, bool/boolean: bool,
// anything else: QString) or, without one, from the first row's value.
#pragma once

#include "driver.h"

#include <QList>
#include <QMetaType>
#include <QSqlRecord>
#include <QSqlResult>
#include <QVariant>

#include <sqlite3.h>

Q_DECLARE_OPAQUE_POINTER(sqlite3_stmt *)
Q_DECLARE_METATYPE(sqlite3_stmt *)

namespace tarnelsql {

class TarnelResult : public QSqlResult {
public:
    explicit TarnelResult(const TarnelDriver *driver);
    ~TarnelResult() override;

    QVariant handle() const override;

    // Called by the driver before it closes its connection: finalizes the
    // statement and ends the result set. After a re-key (again) a prepared
    // query compiles its SQL again when it is next executed.
    void dropStatement(bool compileAgain);

protected:
    bool reset(const QString &query) override;
    bool prepare(const QString &query) override;
    bool exec() override;
    bool execBatch(bool arrayBind) override;

    QVariant data(int column) override;
    bool isNull(int column) override;
    bool fetch(int row) override;
    bool fetchNext() override;
    bool fetchPrevious() override;
    bool fetchFirst() override;
    bool fetchLast() override;
    int size() override;
    int numRowsAffected() override;
    QSqlRecord record() const override;
    QVariant lastInsertId() const override;
    void detachFromResultSet() override;
    void setNumericalPrecisionPolicy(QSql::NumericalPrecisionPolicy policy) override;
    bool nextResult() override;

private:
    const TarnelDriver *tarnelDriver() const;
    sqlite3 *connection() const;
    bool compile(const QString &sql);
    bool bind(const QVariantList &values);
    bool runRekey();
    void finalize();
    void clearAll();
    void clearRows();
    void initColumns(bool empty);
    // One step of the statement into values[offset...]; offset < 0: the
    // row is skipped. The first step of exec() goes into m_firstRow.
    bool step(QVariantList &values, int offset, bool initial);
    bool stepIntoCache();
    bool canSeek(int row) const;
    int cachedRows() const;
    void fail(const QSqlError &error);

    sqlite3_stmt *m_stmt = nullptr;
    QString m_sql;            // what prepare() compiled, for compiling it again
    bool m_compileAgain = false;
    RekeyRequest m_rekey;

    QSqlRecord m_record;
    QVariantList m_firstRow;
    bool m_firstHeld = false;  // the first row is stepped but not yet fetched
    bool m_firstStatus = false;

    // The row cache: forward-only, one row at index 0; scrollable, the rows
    // stepped so far one after the other.
    QVariantList m_cache;
    bool m_forwardOnly = true;
    int m_columns = 0;
    int m_cacheEnd = 0; // values held
    bool m_atEnd = false;
};

} // namespace tarnelsql

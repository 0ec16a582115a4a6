// Results of the SQLITECIPHER driver: one compiled SQLite statement each.
//
// exec() binds the values and takes the first step, so that a failing
// statement fails exec() itself. Forward-only results then step on demand
// and keep only the current row; scrollable ones keep every row stepped so
// far and step further only when asked for a row beyond them.
//
// Values come back as SQLite stores them: NULL (a null QVariant of the
// column's declared type), qlonglong, double, QString or QByteArray.
// Bound values go the other way; dates and times are bound as ISO 8601 text.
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

// The Qt type for a column declared as declaredType (null: no declaration),
// by SQLite's rules of type affinity; BOOL/BOOLEAN gives Bool.
QMetaType metaTypeOfDeclaration(const char *declaredType);

class TarnelResult : public QSqlResult {
public:
    explicit TarnelResult(const TarnelDriver *driver);
    ~TarnelResult() override;

    QVariant handle() const override;

    // Called by the driver before it closes its connection: finalizes the
    // statement and ends the result set. A prepared query compiles its SQL
    // again when it is next executed.
    void dropStatement();

protected:
    bool reset(const QString &query) override;
    bool prepare(const QString &query) override;
    bool exec() override;

    QVariant data(int column) override;
    bool isNull(int column) override;
    bool fetch(int row) override;
    bool fetchNext() override;
    bool fetchFirst() override;
    bool fetchLast() override;
    int size() override;
    int numRowsAffected() override;
    QSqlRecord record() const override;
    QVariant lastInsertId() const override;
    void detachFromResultSet() override;
    bool nextResult() override;

private:
    const TarnelDriver *tarnelDriver() const;
    bool compile(const QString &sql);
    bool run(bool bindValues);
    bool bind();
    bool runRekey();
    int step();
    QVariantList readRow() const;
    void buildRecord(const QVariantList *firstRow);
    void endResultSet();
    void fail(const QSqlError &error);
    const QVariantList *currentRow() const;

    sqlite3_stmt *m_stmt = nullptr;
    QString m_preparedSql;     // what prepare() compiled, for compiling it again
    bool m_prepared = false;
    RekeyRequest m_rekey;

    bool m_forwardOnly = true; // as it was when the statement ran
    bool m_done = true;        // no more rows to step
    bool m_pending = false;    // forward-only: the first row is stepped but not yet fetched
    int m_stepped = 0;         // rows stepped so far
    QList<QVariantList> m_rows; // scrollable: every row stepped; forward-only: the current one
    QSqlRecord m_record;
    QList<QMetaType> m_types;

    qint64 m_rowsAffected = -1;
    QVariant m_lastInsertId;
};

} // namespace tarnelsql

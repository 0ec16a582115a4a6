// The engine's texts in parts: SQLite's own messages for result codes are
// templates (translated with the engine's), any other message of SQLite's
// stays verbatim, and a failure of the cipher keeps OpenSSL's reason.
#include <tarnel/texts.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <QTest>

#include <string>

using namespace tarnel;

class TestTexts : public QObject {
    Q_OBJECT

private slots:
    void sqliteTexts_data();
    void sqliteTexts();
    void cipherFailureKeepsOpenSslsReason();
};

void TestTexts::sqliteTexts_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("translatable");
    // Every text SQLite has for a result code.
    for (int code = 0; code <= SQLITE_WARNING; ++code)
        QTest::addRow("code %d", code) << QString::fromUtf8(sqlite3_errstr(code)) << true;
    for (int code : {SQLITE_ROW, SQLITE_DONE, SQLITE_ABORT_ROLLBACK, SQLITE_IOERR_READ, SQLITE_NOTADB})
        QTest::addRow("code %d", code) << QString::fromUtf8(sqlite3_errstr(code)) << true;
    // Messages about the statement at hand are SQLite's own words.
    QTest::newRow("a table named") << "no such table: t" << false;
    QTest::newRow("a text's prefix") << "file is not a database file" << false;
}

void TestTexts::sqliteTexts()
{
    QFETCH(QString, message);
    QFETCH(bool, translatable);
    const QByteArray utf8 = message.toUtf8();
    const Text text = texts::sqliteText(utf8.constData());
    QCOMPARE(!text.isVerbatim(), translatable);
    QCOMPARE(QString::fromStdString(text.english()), message);
}

void TestTexts::cipherFailureKeepsOpenSslsReason()
{
    ERR_clear_error();
    QCOMPARE(QString::fromStdString(texts::cipherFailure().english()), QStringLiteral("the cipher failed"));

    // What a failed EVP call leaves on the thread's queue: its reason is
    // said, and the queue is emptied.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    const QString reason = QString::fromUtf8(ERR_reason_error_string(ERR_peek_last_error()));
    QVERIFY(!reason.isEmpty());
    const Text text = texts::cipherFailure();
    QCOMPARE(QString::fromStdString(text.english()), QStringLiteral("the cipher failed (%1)").arg(reason));
    QVERIFY(!text.isVerbatim());
    QCOMPARE(ERR_peek_error(), 0ul);
}

QTEST_APPLESS_MAIN(TestTexts)
#include "tst_texts.moc"

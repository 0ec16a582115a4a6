// The shared helpers report a failure at the test's line that called them,
// not at their own: this program runs itself as a child, which fails on
// purpose through each helper, and the child's report must name this file
// and the calling line.
#include "testutil.h"

#include <QRegularExpression>
#include <QTemporaryDir>

using namespace testutil;

namespace {

const char kChildVariable[] = "TARNEL_TESTUTIL_CHILD";

} // namespace

class TestUtil : public QObject {
    Q_OBJECT

private slots:
    void failureNamesTheCaller_data();
    void failureNamesTheCaller();
    void failThroughHelper_data();
    void failThroughHelper();
};

void TestUtil::failureNamesTheCaller_data()
{
    failThroughHelper_data();
}

void TestUtil::failureNamesTheCaller()
{
    QFETCH(QString, helper);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QLatin1String(kChildVariable), QStringLiteral("1"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("failThroughHelper:") + helper, QStringLiteral("-maxwarnings"), QStringLiteral("0")});
    QVERIFY2(child.waitForStarted(), qPrintable(child.errorString()));
    QVERIFY(child.waitForFinished(-1));
    const QString out = QString::fromUtf8(child.readAllStandardOutput());
    const QString context = QStringLiteral("the child wrote:\n") + out;

    QVERIFY2(out.contains(QStringLiteral("FAIL!  : TestUtil::failThroughHelper(") + helper + QStringLiteral(")")),
             qPrintable(context));
    const QRegularExpression called(QStringLiteral("called on line (\\d+)"));
    const QRegularExpressionMatch match = called.match(out);
    QVERIFY2(match.hasMatch(), qPrintable(context));
    // "Loc: [<file>(<line>)]", or on Windows "<file>(<line>) : failure location".
    const QString where = QStringLiteral("%1(%2)").arg(QString::fromUtf8(__FILE__), match.captured(1));
    QVERIFY2(out.contains(where), qPrintable(context + QStringLiteral("\nexpected ") + where));
}

// Run only as the child: each row fails through one helper.
void TestUtil::failThroughHelper_data()
{
    QTest::addColumn<QString>("helper");
    QTest::newRow("run") << QStringLiteral("run");
    QTest::newRow("one") << QStringLiteral("one");
#ifndef Q_OS_WIN
    QTest::newRow("oracle") << QStringLiteral("oracle"); // Node runs on the Linux side only
#endif
}

void TestUtil::failThroughHelper()
{
    QFETCH(QString, helper);
    if (!qEnvironmentVariableIsSet(kChildVariable))
        QSKIP("fails on purpose, in the child of failureNamesTheCaller");
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("db"));
    Db db;
    QVERIFY(Db::open(path, QString(), &db).ok());
    const QString missing = QStringLiteral("SELECT * FROM missing");
    int line = 0;
    if (helper == QLatin1String("run")) {
        line = __LINE__; db.run(missing);
    } else if (helper == QLatin1String("one")) {
        line = __LINE__; db.one(missing);
    } else {
        line = __LINE__; oracle(path, QStringLiteral("wrong key"), {missing});
    }
    qInfo("called on line %d", line);
}

QTEST_GUILESS_MAIN(TestUtil)
#include "tst_testutil.moc"

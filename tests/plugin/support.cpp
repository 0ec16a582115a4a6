/*
 * Gathers the test helpers that are the same on both platforms: the plug-in's folder, the Chinese
 * translators and a look at a file's first bytes.
 */
#include "support.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

namespace support {

QString pluginParent()
{
    return QStringLiteral(TARNEL_PLUGIN_PARENT);
}

std::unique_ptr<ChineseTranslations> installChineseTranslations()
{
    auto translations = std::make_unique<ChineseTranslations>();
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    QString qtDir = QStringLiteral(TARNEL_QT_TRANSLATIONS_DIR);
    if (qtDir.isEmpty())
        qtDir = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    if (!translations->qt.load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"), qtDir)) {
        qWarning("Qt's Chinese translation (qtbase_zh_CN.qm, package qt6-translations-l10n) is missing from %s",
                 qPrintable(qtDir));
        return nullptr;
    }
    if (!translations->driver.load(chinese, QStringLiteral("sqlitecipher"), QStringLiteral("_"),
                                   QStringLiteral(TARNEL_TRANSLATIONS_DIR))) {
        qWarning("the driver's translation is missing from %s", TARNEL_TRANSLATIONS_DIR);
        return nullptr;
    }
    if (!QCoreApplication::installTranslator(&translations->qt)
        || !QCoreApplication::installTranslator(&translations->driver))
        return nullptr;
    // The caller must keep the result: a QTranslator takes itself out of the application when it
    // is destroyed.
    return translations;
}

bool hasPlainHeader(const QString &path)
{
    // The length is spelled out so that the NUL, the header's last byte, is compared too: 15
    // characters and 1 NUL make 16.
    return readFile(path).startsWith(QByteArray("SQLite format 3\0", 16));
}

} // namespace support

/*
 * Answers each call with the matching system call, except that the integrity check runs the
 * sqlite3 shell through testutil::runProcess. Calls that change files turn a zero return into true
 * and leave errno as the only detail of a failure. What a child process needs is only described
 * here, as environment entries or a rewritten command, and the caller starts it. A mount is undone
 * by the destructor of the object returned.
 */
#include "testplatform.h"

#include "testutil.h"

#include <cstdio>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace testplatform {

QString plainIntegrityCheck(const QString &path)
{
    const testutil::Run check =
        testutil::runProcess(QStringLiteral("sqlite3"), {path, QStringLiteral("PRAGMA integrity_check")});
    // If the shell cannot start, runProcess gives exit code -1 and puts the reason in err, so the
    // caller gets that text instead of "ok".
    return QString::fromUtf8(check.exitCode == 0 ? check.out.trimmed() : check.err.trimmed());
}

bool makeReadOnly(const QString &path)
{
    return chmod(qPrintable(path), 0444) == 0;
}

bool makeDirectoryReadOnly(const QString &dir, QString *)
{
    return chmod(qPrintable(dir), 0555) == 0;
}

void makeDirectoryWritable(const QString &dir)
{
    chmod(qPrintable(dir), 0755);
}

namespace {
struct Tmpfs : Mount {
    QByteArray at;
    ~Tmpfs() override { umount(at.constData()); }
};
} // namespace

std::unique_ptr<Mount> mountSmall(const QString &dir, QString *whyNot)
{
    if (geteuid() != 0) {
        *whyNot = QStringLiteral("mounting a small file system needs root");
        return nullptr;
    }
    auto m = std::make_unique<Tmpfs>();
    m->at = dir.toUtf8();
    if (mount("tmpfs", m->at.constData(), "tmpfs", 0, "size=1m") != 0) {
        *whyNot = QStringLiteral("cannot mount a small file system here");
        // Returning destroys m, whose destructor unmounts the path it holds; clearing it first
        // keeps a file system already mounted on dir in place.
        m->at.clear();
        return nullptr;
    }
    return m;
}

bool makeHardLink(const QString &existing, const QString &newName)
{
    return link(qPrintable(existing), qPrintable(newName)) == 0;
}

bool renameOver(const QString &from, const QString &to)
{
    return rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

QStringList failingDirectoryFlushes(QString *)
{
    return {QStringLiteral("LD_PRELOAD=" TARNEL_FAULTFS)};
}

QStringList refusedWrites(QString *)
{
    return {QStringLiteral("LD_PRELOAD=" TARNEL_REFUSEWRITES)};
}

// As root, "tnsql -k K db" becomes "/usr/bin/setpriv ... -- tnsql -k K db"; the "--" keeps setpriv
// from reading -k as its own option. The arguments are built before *program is overwritten,
// because they take its old value.
bool asUnprivileged(QString *program, QStringList *arguments, int *uid, int *gid, QString *)
{
    if (geteuid() != 0) {
        *uid = int(getuid());
        *gid = int(getgid());
        return true;
    }
    *uid = *gid = 65534;
    *arguments = QStringList{QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                             QStringLiteral("--clear-groups"), QStringLiteral("--"), *program}
                 + *arguments;
    *program = QStringLiteral("/usr/bin/setpriv");
    return true;
}

std::unique_ptr<Holder> holdOpenForWriting(const QString &, QString *whyNot)
{
    *whyNot = QStringLiteral("an open file on Linux does not keep it from being replaced");
    return nullptr;
}

bool hasLinksModesOwners(QString *)
{
    return true;
}

bool makeSymlink(const QString &target, const QString &link)
{
    return symlink(qPrintable(target), qPrintable(link)) == 0;
}

bool setMode(const QString &path, int mode)
{
    return chmod(qPrintable(path), mode_t(mode)) == 0;
}

int mode(const QString &path)
{
    struct stat st {};
    // The mask drops the file type: 0100644 gives 0644. stat follows a symbolic link, so the mode
    // is its target's.
    return stat(qPrintable(path), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

bool isSuperUser()
{
    return geteuid() == 0;
}

bool setOwner(const QString &path, int uid, int gid)
{
    return chown(qPrintable(path), uid_t(uid), gid_t(gid)) == 0;
}

bool owner(const QString &path, int *uid, int *gid)
{
    struct stat st {};
    if (stat(qPrintable(path), &st) != 0)
        return false;
    *uid = int(st.st_uid);
    *gid = int(st.st_gid);
    return true;
}

} // namespace testplatform

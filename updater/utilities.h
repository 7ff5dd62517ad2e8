#pragma once

#include <QRect>
#include <QString>
#include <QStringList>
#include <QVersionNumber>

class QCoreApplication;
class QWidget;

// Small helpers of the update program: digests, size texts, version texts and
// the hooks that only matter on some desktops.
class Utilities {
public:
    // SHA-1 of a file as 40 lower-case hex digits; a null string when it cannot be read.
    static QString getSha1(const QString& path);
    // "12.50 MB" style size text.
    static QString convert2MemeryStr(quint64 n);
    // Strict "a.b.c" reader: null when fewer than three numeric parts.
    static QVersionNumber convertStr2Ver(const QString& text);
    // Ending other programs is not needed here; answers true.
    static bool killAllProcesses(const QStringList& names);
    // There is no Dock on this desktop; nothing to hide.
    static void hideDockIcon();

    // A file name that arrives from the network must stay below the folder it
    // is meant for: no absolute names, no "..", no backslashes, no empty parts.
    static bool isSafeRelativePath(const QString& key);
    // base + key when the key is safe and the result stays under base; else a null string.
    static QString resolveUnder(const QString& base, const QString& key);
};

class UtilitiesGlobal {
public:
    static QString getSysTempPath(const QString& sub);
    // The folder of the user's own for what no other user may touch or
    // block (the install lock, the staging folder), with a trailing "/":
    // the runtime folder (XDG_RUNTIME_DIR) when it is a private folder of the
    // user, else kPrivateDirName in the user's cache, created 0700 and its
    // owner and mode checked. Never the temporary folder, which every user
    // may share. Empty, with why set, when neither will do.
    static QString getUserPrivatePath(QString* why);
    static constexpr const char* kPrivateDirName = "tq8_updater";
    static QString getAppPath();
    static QString quotePath(const QString& path, bool native);
    static bool setupAdminRights();
    static bool hasAdminRights();
    static bool requestAdminRights();
    static bool checkAppIns(const QString& name);
    static void clearAppIns();
    static void initApp(QCoreApplication& app);
    static void moveWnd2Center(QWidget* wnd, QWidget* ref);
    static void moveWnd2Center(QWidget* wnd, const QRect& rect);
    static QStringList getDefaultDependencies();
    static bool isRunningInTempFolder(QCoreApplication& app);
    static QString copy2TempFolder(QCoreApplication& app, const QStringList& files, const QString& target);
    static bool copyDir(const QString& src, const QString& dst);
};

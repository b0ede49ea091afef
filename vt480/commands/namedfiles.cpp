// SPDX-License-Identifier: MIT
// The files that serve's settings name: where a relative name is read from, and what is said
// when one cannot be read or written.
#include "namedfiles.h"

#include "commands.h"

#include "smallfile.h"
#include "webconfig.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace vt480::cli {

QString credentialPath(const QString &given, const QString &folder)
{
    if (given.isEmpty() || !QDir::isRelativePath(given))
        return given;
    const QString credentials = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (!credentials.isEmpty())
        return QDir(credentials).filePath(given);
    return folder.isEmpty() ? given : QDir(folder).filePath(given);
}

QString namedFileFault(const SiteSettings &site, const QString &siteFile, const QString &option,
                       const QString &path, const QString &why)
{
    if (const auto it = site.fileKeys.find(option); it != site.fileKeys.end())
        return QStringLiteral("%1:%2: %3: cannot read %4: %5")
            .arg(siteFile)
            .arg(it->second.line)
            .arg(it->second.key, path, why);
    return QStringLiteral("cannot read --%1 %2: %3").arg(option, path, why);
}

namespace {

// Why a capture could not be written where a line names it: its folder missing or not ours to
// write to, or something in its place that is not a plain file. Empty: none, or no capture.
QString captureFault(const QString &capture)
{
    if (capture.isEmpty())
        return {};
    const QFileInfo file(capture);
    const QFileInfo folder(file.absolutePath());
    if (!folder.isDir())
        return QStringLiteral("no folder %1").arg(folder.filePath());
    if (::access(QFile::encodeName(folder.filePath()).constData(), W_OK | X_OK) != 0)
        return QStringLiteral("folder %1: %2").arg(folder.filePath(), QString::fromLocal8Bit(std::strerror(errno)));
    if (file.isSymLink() || (file.exists() && !file.isFile()))
        return QStringLiteral("not a plain file");
    return {};
}

} // namespace

QString checkNamedFiles(const SiteSettings &site, const QString &siteFile)
{
    std::vector<std::pair<QString, QString>> files; // option, path
    if (!site.webConfig.isEmpty())
        files.emplace_back(QStringLiteral("web-config"), site.webConfig);
    if (site.mqtt && !site.mqtt->passwordFile.isEmpty())
        files.emplace_back(QStringLiteral("mqtt-password-file"), site.mqtt->passwordFile);
    if (site.mqtt && !site.mqtt->caFile.isEmpty())
        files.emplace_back(QStringLiteral("mqtt-ca"), site.mqtt->caFile);
    for (const ServeLine &line : site.lines) {
        if (const QString why = captureFault(line.capture); !why.isEmpty())
            return QStringLiteral("%1:%2: capture: cannot write %3: %4")
                .arg(siteFile)
                .arg(line.captureLine)
                .arg(line.capture, why);
    }
    for (const auto &[option, path] : files) {
        QString why;
        const std::optional<sys::SmallFile> file = sys::SmallFile::read(path, &why);
        if (!file)
            return namedFileFault(site, siteFile, option, path, why);
        // The web configuration's content too, as serve reads it when it starts; its faults
        // are at its own lines.
        if (option == QLatin1String("web-config") && !web::WebConfig::load(path, *file, why))
            return why;
    }
    return {};
}

} // namespace vt480::cli

// SPDX-License-Identifier: MIT
#include "corpusreplay.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <vector>

namespace corpusreplay {

void addColumns()
{
    QTest::addColumn<Feed>("feed");
    QTest::addColumn<QString>("file");
}

int addRows(const QString &folder, Feed feed)
{
    const QDir dir(folder);
    const QStringList files = dir.entryList(QDir::Files, QDir::Name);
    for (const QString &name : files) {
        const QString row = dir.dirName() + QLatin1Char('/') + name;
        QTest::newRow(qPrintable(row)) << feed << dir.filePath(name);
    }
    return int(files.size());
}

QString replayRow()
{
    QFETCH(Feed, feed);
    QFETCH(QString, file);
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return file + QStringLiteral(": ") + f.errorString();
    const QByteArray bytes = f.readAll();
    // A buffer of exactly the file's size, so that a read past the end is caught.
    const std::vector<std::uint8_t> exact(bytes.begin(), bytes.end());
    const std::string problem = feed.function(exact.data(), exact.size());
    return problem.empty() ? QString() : file + QStringLiteral(": ") + QString::fromStdString(problem);
}

} // namespace corpusreplay

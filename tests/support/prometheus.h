// SPDX-License-Identifier: MIT
#pragma once

#include "childprocess.h"
#include "exporter.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

// Alerting rules for a Prometheus server to evaluate (every second), and its job's name.
struct PrometheusRules
{
    QString file; // none when empty
    QString job = QStringLiteral("vt480");
};

// Debian's Prometheus server on a loopback port held for it, scraping one target every second, with
// its files in a folder of the holder's. Ended by its PID when the holder goes.
class PrometheusServer
{
public:
    // The program; empty when it is not installed.
    static QString program();

    // Starts it scraping `target` as job vt480; `scrapeOptions` are more lines of that job
    // (indented by four spaces), such as "    scheme: https\n". False when it did not start.
    bool start(const ServingAddress &target, const QString &dir, const QByteArray &scrapeOptions = {},
               const PrometheusRules &rules = {});
    bool isRunning() const { return m_process.state() == QProcess::Running; }

    // The result vector of an instant query; empty on any failure.
    QJsonArray query(const QString &expr) const;
    // The scrape target as its targets API gives it (health, lastError, ...); empty while it
    // has none.
    QJsonObject target() const;

private:
    ReservedPort m_port; // its web address's, held while it lives
    ChildProcess m_process;
    QUrl m_api; // http://ADDR:PORT/api/v1/
};

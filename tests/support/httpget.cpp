// SPDX-License-Identifier: MIT
#include "httpget.h"

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

QByteArray httpGet(const QUrl &url, int timeoutMs)
{
    QNetworkAccessManager net;
    QNetworkReply *reply = net.get(QNetworkRequest(url));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    QByteArray body = reply->isFinished() && reply->error() == QNetworkReply::NoError
                          ? reply->readAll()
                          : QByteArray();
    reply->abort();
    reply->deleteLater();
    return body;
}

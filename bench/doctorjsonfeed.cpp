// SPDX-License-Identifier: MIT
#include "inputfeeds.h"

#include "doctorreport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace inputfeeds {

std::string doctorJson(const std::uint8_t *data, std::size_t size)
{
    const QByteArray json(reinterpret_cast<const char *>(data), int(size));
    QString error;
    const std::vector<vt480::DoctorReport> reports =
        vt480::reportsFromServe(json, QStringLiteral("http://127.0.0.1:9480"), error);
    if (!error.isEmpty() && !reports.empty())
        return "reports along with an error";
    const QJsonArray lines = QJsonDocument::fromJson(json).object().value("lines").toArray();
    if (error.isEmpty() && int(reports.size()) != lines.size())
        return "not a report for each line, and no error";
    for (const vt480::DoctorReport &r : reports) {
        for (const vt480::MeterReport &m : r.meters) {
            if (m.unitId < 1 || m.unitId > 247)
                return "a meter id out of 1..247";
        }
        for (const vt480::Finding &f : r.findings) {
            if (f.rule.isEmpty())
                return "a finding without a rule";
            for (int id : f.ids) {
                if (id < 1 || id > 247)
                    return "a finding's id out of 1..247";
            }
        }
        // What is printed of it is whole text and JSON.
        if (QJsonDocument::fromJson(vt480::reportJson(r)).isNull())
            return "its JSON report does not read back";
    }
    return {};
}

} // namespace inputfeeds

// SPDX-License-Identifier: MIT
#include "inputfeeds.h"

#include "doctorjson.h"

#include <algorithm>

namespace inputfeeds {

std::string sinceQuery(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return {};
    // The first byte: the site's lines (0 to 7); the rest, the query as sent.
    const int lines = data[0] % 8;
    const QByteArray query(reinterpret_cast<const char *>(data + 1), int(size - 1));
    const auto since = vt480::doctorjson::sinceList(query, lines);
    if (!since)
        return {};
    if (query.isEmpty())
        return since->empty() ? std::string() : "numbers from no query";
    if (since->empty() || int(since->size()) > std::max(1, lines))
        return "more numbers than lines, or none";
    // What it took reads back as the same query: digits and commas, and nothing else.
    QByteArray again = "since=";
    for (size_t i = 0; i < since->size(); ++i) {
        if (i > 0)
            again += ',';
        again += QByteArray::number(qulonglong((*since)[i]));
    }
    const QByteArray digits = query.mid(6);
    bool leadingZeros = false;
    for (const QByteArray &n : digits.split(','))
        leadingZeros = leadingZeros || (n.size() > 1 && n.startsWith('0'));
    if (!leadingZeros && again != query)
        return "taken, but not as it was sent";
    return {};
}

} // namespace inputfeeds

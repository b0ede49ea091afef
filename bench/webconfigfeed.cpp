// SPDX-License-Identifier: MIT
#include "inputfeeds.h"

#include "webconfig.h"

#include <QRegularExpression>
#include <QTemporaryDir>

#include <yaml-cpp/yaml.h>

#include <vector>

namespace inputfeeds {

namespace {

using vt480::web::WebConfig;

// The name that starts each error.
const QString fileName = QStringLiteral("web.yml");

// The folder of the relative paths: made once, and nothing is ever written into it.
const QString &emptyFolder()
{
    static const QTemporaryDir dir;
    static const QString path = dir.path();
    return path;
}

// The error for `content`, empty when it gives a configuration.
QString errorFor(const QByteArray &content)
{
    QString error;
    const auto config = WebConfig::parse(content, fileName, emptyFolder(), error);
    return config ? QString() : error;
}

YAML::Node field(const YAML::Node &map, const char *name)
{
    if (map.IsMap()) {
        for (auto it = map.begin(); it != map.end(); ++it) {
            if (it->first.IsScalar() && it->first.Scalar() == name)
                return it->second;
        }
    }
    return YAML::Node(YAML::NodeType::Undefined);
}

// Whether a value of tls_server_config could name a file outside the empty folder (the reader
// opens the files it names).
bool reachesOut(const YAML::Node &root)
{
    const YAML::Node tls = field(root, "tls_server_config");
    if (!tls.IsMap())
        return false;
    for (auto it = tls.begin(); it != tls.end(); ++it) {
        if (!it->second.IsScalar())
            continue;
        const std::string &value = it->second.Scalar();
        if (value.find('/') != std::string::npos || value.find('\0') != std::string::npos ||
            (!value.empty() && value[0] == '.'))
            return true;
    }
    return false;
}

// Every scalar of the document, keys too; aliases are followed up to a bounded number of nodes.
void scalarsOf(const YAML::Node &node, std::vector<QString> &out, int &budget)
{
    if (--budget < 0)
        return;
    if (node.IsScalar()) {
        out.push_back(QString::fromStdString(node.Scalar()));
    } else if (node.IsSequence()) {
        for (auto it = node.begin(); it != node.end(); ++it)
            scalarsOf(*it, out, budget);
    } else if (node.IsMap()) {
        for (auto it = node.begin(); it != node.end(); ++it) {
            scalarsOf(it->first, out, budget);
            scalarsOf(it->second, out, budget);
        }
    }
}

// Everything in the shape of a bcrypt hash, whatever its variant or cost: in the text as it is
// and in the scalars it gives (escapes undone).
std::vector<QString> hashesOf(const QString &text, const std::vector<QString> &scalars)
{
    static const QRegularExpression form(
        QStringLiteral("\\$2[a-z]?\\$[0-9][0-9]\\$[./A-Za-z0-9]{53}"));
    std::vector<QString> hashes;
    for (const QString &t : scalars) {
        for (auto m = form.globalMatch(t); m.hasNext();)
            hashes.push_back(m.next().captured());
    }
    for (auto m = form.globalMatch(text); m.hasNext();)
        hashes.push_back(m.next().captured());
    return hashes;
}

// Whether the error repeats the password `value`: `value` is in it only because it was given
// there if the same file with other letters in its place gives an error without it.
bool repeatsPassword(const QByteArray &content, const YAML::Node &value, const QString &error)
{
    const QByteArray password = QByteArray::fromStdString(value.Scalar());
    if (password.isEmpty() || !error.contains(QString::fromUtf8(password)))
        return false;
    const int pos = value.Mark().pos;
    int at = -1;
    for (const int start : {pos, pos + 1}) { // plain, or after its quote
        if (start >= 0 && content.mid(start, password.size()) == password)
            at = start;
    }
    if (at < 0)
        return false; // written with escapes or folded: it cannot be put back in place
    QByteArray other = content;
    other.replace(at, password.size(), QByteArray(password.size(), password[0] == 'Q' ? 'Z' : 'Q'));
    return !errorFor(other).contains(QString::fromUtf8(password));
}

} // namespace

std::string webConfig(const std::uint8_t *data, std::size_t size)
{
    const QByteArray content(reinterpret_cast<const char *>(data), int(size));
    YAML::Node root;
    try {
        root = YAML::Load(content.toStdString());
    } catch (const YAML::Exception &) {
        root = YAML::Node(YAML::NodeType::Undefined); // refused before any file is named
    }
    if (reachesOut(root))
        return {};

    QString error;
    const auto config = WebConfig::parse(content, fileName, emptyFolder(), error);
    if (bool(config) == !error.isEmpty())
        return config ? "an error with a configuration" : "no configuration and no error";
    if (config)
        return {};

    std::vector<QString> scalars;
    int budget = 10000;
    scalarsOf(root, scalars, budget);
    for (const QString &hash : hashesOf(QString::fromUtf8(content), scalars)) {
        if (error.contains(hash))
            return "the error holds a bcrypt hash of the file";
    }
    const YAML::Node users = field(root, "basic_auth_users");
    if (users.IsMap()) {
        for (auto it = users.begin(); it != users.end(); ++it) {
            if (it->second.IsScalar() && repeatsPassword(content, it->second, error))
                return "the error holds the password of a user";
        }
    }
    return {};
}

} // namespace inputfeeds

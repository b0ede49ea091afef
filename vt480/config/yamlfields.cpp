// SPDX-License-Identifier: MIT
#include "yamlfields.h"

namespace vt480::config {

int lineOf(const YAML::Node &node)
{
    return node.Mark().is_null() ? 0 : node.Mark().line + 1;
}

void fail(const YAML::Node &at, const QString &text)
{
    throw Mistake{lineOf(at), text};
}

void fail(int line, const QString &text)
{
    throw Mistake{line, text};
}

QString keyText(const YAML::Node &key)
{
    return key.IsScalar() ? QString::fromStdString(key.Scalar()) : QString();
}

const Field *Fields::find(const QString &name) const
{
    for (const Field &f : m_fields) {
        if (f.name == name)
            return &f;
    }
    return nullptr;
}

const Field &Fields::at(const QString &name) const
{
    // Asked for only once has() said so: a reader that did not ask says so rather than read
    // past the fields.
    if (const Field *f = find(name))
        return *f;
    fail(0, QStringLiteral("%1 missing").arg(name));
}

Fields FieldReader::fields(const YAML::Node &map, const YAML::Node &at, const QString &where,
                           const QStringList &known) const
{
    const QString all = known.join(QStringLiteral(", "));
    if (!map.IsMap())
        fail(at, QStringLiteral("%1: give its %2 (%3)").arg(where, m_words.keys, all));
    Fields fields;
    for (auto it = map.begin(); it != map.end(); ++it) {
        const QString name = keyText(it->first);
        if (!known.contains(name))
            fail(
                it->first,
                QStringLiteral("%1: unknown %2 %3 (known: %4)").arg(where, m_words.key, name, all));
        if (fields.has(name))
            fail(it->first, QStringLiteral("%1: %2 given twice").arg(where, name));
        // Emplaced, not assigned: assigning to a YAML::Node can write into the node it refers to.
        fields.m_fields.push_back(Field{name, it->first, it->second});
    }
    return fields;
}

QString FieldReader::text(const Field &field, const QString &name) const
{
    if (!field.value.IsScalar() || field.value.Scalar().empty())
        fail(field.key, QStringLiteral("%1: give %2").arg(name, m_words.value));
    return QString::fromStdString(field.value.Scalar());
}

bool FieldReader::flag(const Field &field, const QString &name, QuotedFlags quoted)
{
    bool on = false;
    const bool isText = quoted == QuotedFlags::Refused && field.value.Tag() == "!";
    if (!field.value.IsScalar() || isText || !YAML::convert<bool>::decode(field.value, on))
        fail(field.key, QStringLiteral("%1: give true or false").arg(name));
    return on;
}

std::vector<YAML::Node> FieldReader::items(const Field &field, const QString &name)
{
    std::vector<YAML::Node> out;
    if (field.value.IsNull())
        return out;
    if (!field.value.IsSequence())
        fail(field.key, QStringLiteral("%1: give a list").arg(name));
    for (auto it = field.value.begin(); it != field.value.end(); ++it)
        out.push_back(*it);
    return out;
}

int tabIndentedLine(const QByteArray &content, int upTo)
{
    int found = 0;
    int line = 1;
    for (int from = 0; from < content.size() && line <= upTo; ++line) {
        int end = content.indexOf('\n', from);
        if (end < 0)
            end = int(content.size());
        int i = from;
        bool tab = false;
        for (; i < end && (content[i] == ' ' || content[i] == '\t'); ++i)
            tab = tab || content[i] == '\t';
        if (tab && i < end && content[i] != '#' && content[i] != '\r')
            found = line;
        from = end + 1;
    }
    return found;
}

bool read(const QByteArray &content, const QString &name,
          const std::function<void(const YAML::Node &root)> &reader, QString &error)
{
    try {
        reader(YAML::Load(content.toStdString()));
        return true;
    } catch (const YAML::Exception &e) {
        const int line = e.mark.is_null() ? 1 : e.mark.line + 1;
        if (const int tab = tabIndentedLine(content, line))
            error = QStringLiteral("%1:%2: a tab in the indentation: YAML indents with spaces only")
                        .arg(name)
                        .arg(tab);
        else
            error = QStringLiteral("%1:%2: not YAML: %3")
                        .arg(name)
                        .arg(line)
                        .arg(QString::fromStdString(e.msg));
    } catch (const Mistake &m) {
        error = m.line > 0 ? QStringLiteral("%1:%2: %3").arg(name).arg(m.line).arg(m.text)
                           : QStringLiteral("%1: %2").arg(name, m.text);
    }
    return false;
}

} // namespace vt480::config

// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <yaml-cpp/yaml.h>

#include <functional>
#include <vector>

// A file of settings in YAML, read field by field: each map's keys one of those it may have
// and each given once, each value of the kind asked for, and each mistake said at its line, as
// "FILE:LINE: what". The readers of the files say what their settings mean; this says how they
// are written.
namespace vt480::config {

// A mistake in the file: where, and what. Thrown by the checks below (and by a reader's own,
// through fail()), and turned into the message by read().
struct Mistake
{
    int line; // 1-based; 0: none
    QString text;
};

// The file's line of `node` (1-based); 0 when it has none.
int lineOf(const YAML::Node &node);
[[noreturn]] void fail(const YAML::Node &at, const QString &text);
[[noreturn]] void fail(int line, const QString &text);

// A key of a map, and its value.
struct Field
{
    QString name;
    YAML::Node key;
    YAML::Node value;
};

// How a file names what its maps hold, in its messages: the site file's keys are the command
// line's options ("key", "settings", a value "one value"); the web configuration's are the
// exporter toolkit's fields ("field", "fields", "a text").
struct Words
{
    QString key;   // "unknown key x"
    QString keys;  // "give its settings (a, b)"
    QString value; // "x: give one value"
};

// Whether a flag may be written as a quoted text ("true"): YAML takes that for a text, so
// that only a plain true or false (or YAML's yes, no, on, off) is a flag where it is Refused.
enum class QuotedFlags { Refused, Taken };

// The fields of one map, in the file's order.
class Fields
{
public:
    const Field *find(const QString &name) const; // null: not given
    bool has(const QString &name) const { return find(name) != nullptr; }
    // One that is given (has() said so); a mistake without a line otherwise.
    const Field &at(const QString &name) const;
    std::vector<Field>::const_iterator begin() const { return m_fields.begin(); }
    std::vector<Field>::const_iterator end() const { return m_fields.end(); }

private:
    friend class FieldReader;
    std::vector<Field> m_fields;
};

// The checks, in one file's words.
class FieldReader
{
public:
    explicit FieldReader(Words words) : m_words(std::move(words)) {}

    // The fields of `map`, the value under `at`: a map whose keys are each one of `known` and
    // given once. `where` starts each message ("tls_server_config", "a line").
    Fields fields(const YAML::Node &map, const YAML::Node &at, const QString &where,
                  const QStringList &known) const;
    // A value that is one non-empty scalar, as written.
    QString text(const Field &field, const QString &name) const;
    static bool flag(const Field &field, const QString &name, QuotedFlags quoted);
    // The items of a list; none when the value is null or an empty list.
    static std::vector<YAML::Node> items(const Field &field, const QString &name);

private:
    Words m_words;
};

// The key's text; empty when the key is not a scalar.
QString keyText(const YAML::Node &key);

// Reads the YAML `content` of the file `name` with `reader`; false with `error` set when the
// YAML cannot be parsed or the reader finds a mistake: "NAME:LINE: what", "NAME: what" where
// the mistake has no line. A tab in the indentation is named as such (the parser's own words
// would not say so).
bool read(const QByteArray &content, const QString &name,
          const std::function<void(const YAML::Node &root)> &reader, QString &error);

// YAML indents with spaces only, and a tab there draws a parser error that does not say so
// ("illegal block entry"). The line (1-based) nearest before or at `upTo` whose indentation
// holds a tab and that holds more than a comment; 0 when there is none.
int tabIndentedLine(const QByteArray &content, int upTo);

} // namespace vt480::config

// SPDX-License-Identifier: MIT
#pragma once

#include "webfields.h"

#include <QByteArray>
#include <QDir>
#include <QString>

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <memory>

namespace vt480::web {

// tls_server_config's certificates and keys, each from a file or inline: read once, and given
// to OpenSSL from what was read.
class PemFiles
{
public:
    // Relative paths from `folder`; `file`: the configuration's own file, empty for none, and
    // `fileMode` its permission bits as it was read.
    PemFiles(const QString &folder, QString file, unsigned fileMode);

    // The certificate (chain) and its key, from files or inline, and matched.
    void loadCertificateAndKey(SSL_CTX *ctx, const Fields &fields) const;
    // The CAs of client certificates, from client_ca_file or client_ca.
    void loadClientCas(SSL_CTX *ctx, const Field &ca) const;

private:
    using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

    // The certificate, then the chain after it.
    static void useChain(SSL_CTX *ctx, const Field &cert, const Bio &bio, const QString &name);
    // After the last certificate of a PEM text: at least one, and nothing but its end.
    static void endOfPem(const Field &field, const QString &name, int count);
    // The text of an inline PEM field, to be read by OpenSSL.
    static Bio memoryOf(const Field &field, const QString &name);
    // A private key that others may read or change is refused, as ssh refuses one; a group
    // may read it (Debian's ssl-cert). Through a symbolic link, the file it leads to counts.
    // `mode`: the key file's, as it was read.
    static void keyIsPrivate(const Field &field, unsigned mode, const QString &path,
                             const QString &what);

    // A file field's file, from the configuration's folder: read once (SmallFile's rules),
    // and OpenSSL reads it from what was read, never from the path again.
    struct Pem
    {
        QString path;
        QByteArray content; // what bio reads
        unsigned mode = 0;
        Bio bio{nullptr, BIO_free};
    };
    Pem fileOf(const Field &field, const QString &name) const;

    QDir m_dir;
    QString m_file;
    unsigned m_fileMode = 0;
};

} // namespace vt480::web

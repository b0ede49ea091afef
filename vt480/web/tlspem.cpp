// SPDX-License-Identifier: MIT
#include "tlspem.h"

#include "smallfile.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <optional>

namespace vt480::web {

PemFiles::PemFiles(const QString &folder, QString file, unsigned fileMode)
    : m_dir(folder), m_file(std::move(file)), m_fileMode(fileMode)
{
}

void PemFiles::loadCertificateAndKey(SSL_CTX *ctx, const Fields &fields) const
{
    QString certName;
    if (const Field *it = fields.find("cert_file")) {
        const Pem cert = fileOf(*it, QStringLiteral("cert_file"));
        certName = QStringLiteral("cert_file %1").arg(cert.path);
        useChain(ctx, *it, cert.bio, certName);
    } else {
        const Field &cert = fields.at("cert");
        certName = QStringLiteral("cert");
        useChain(ctx, cert, memoryOf(cert, certName), certName);
    }
    const Field *key = nullptr;
    QString keyName;
    std::optional<Pem> keyFile;
    if (const Field *it = fields.find("key_file")) {
        key = it;
        keyFile = fileOf(*key, QStringLiteral("key_file"));
        keyName = QStringLiteral("key_file %1").arg(keyFile->path);
        keyIsPrivate(*key, keyFile->mode, keyFile->path, keyName);
    } else {
        key = &fields.at("key");
        keyName = QStringLiteral("key");
        // The key is in the file itself, so the file is kept as a key file is.
        if (!m_file.isEmpty())
            keyIsPrivate(*key, m_fileMode, m_file, QStringLiteral("key (inline) in %1").arg(m_file));
    }
    const Bio bio = keyFile ? std::move(keyFile->bio) : memoryOf(*key, keyName);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
    const bool used = pkey && SSL_CTX_use_PrivateKey(ctx, pkey.get()) == 1;
    const auto notItsKey = [&] {
        ERR_clear_error();
        fail(key->key, QStringLiteral("%1 is not the key of %2").arg(keyName, certName));
    };
    if (!used) {
        if (ERR_GET_REASON(ERR_peek_error()) == X509_R_KEY_VALUES_MISMATCH)
            notItsKey();
        fail(key->key, QStringLiteral("%1: not a PEM private key without a passphrase (%2)")
                           .arg(keyName, opensslReason()));
    }
    if (SSL_CTX_check_private_key(ctx) != 1)
        notItsKey();
}

void PemFiles::loadClientCas(SSL_CTX *ctx, const Field &ca) const
{
    std::optional<Pem> file;
    if (ca.key.Scalar() == "client_ca_file")
        file = fileOf(ca, QStringLiteral("client_ca_file"));
    const QString name = file ? QStringLiteral("client_ca_file %1").arg(file->path)
                              : QStringLiteral("client_ca");
    const Bio bio = file ? std::move(file->bio) : memoryOf(ca, name);
    int count = 0;
    while (X509 *cert = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        const bool taken = X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), cert) == 1 &&
                           SSL_CTX_add_client_CA(ctx, cert) == 1;
        X509_free(cert); // both hold their own reference
        if (!taken)
            fail(ca.key, QStringLiteral("%1: cannot take a certificate (%2)").arg(name, opensslReason()));
        ++count;
    }
    endOfPem(ca, name, count);
}

void PemFiles::useChain(SSL_CTX *ctx, const Field &cert, const Bio &bio, const QString &name)
{
    int count = 0;
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, noPassphrase, nullptr)) {
        const bool taken = count == 0 ? SSL_CTX_use_certificate(ctx, x) == 1
                                      : SSL_CTX_add0_chain_cert(ctx, x) == 1;
        if (count == 0 || !taken)
            X509_free(x); // use_certificate holds its own; add0 took it when it succeeded
        if (!taken)
            fail(cert.key, QStringLiteral("%1: not a PEM certificate (%2)").arg(name, opensslReason()));
        ++count;
    }
    endOfPem(cert, name, count);
}

void PemFiles::endOfPem(const Field &field, const QString &name, int count)
{
    const bool ended = ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE;
    const QString why = opensslReason(); // and the queue emptied
    if (count == 0 || !ended)
        fail(field.key, QStringLiteral("%1: not a PEM certificate (%2)").arg(name, why));
}

PemFiles::Bio PemFiles::memoryOf(const Field &field, const QString &name)
{
    if (!field.value.IsScalar() || field.value.Scalar().empty())
        fail(field.key, QStringLiteral("%1: give the PEM text").arg(name));
    const std::string &pem = field.value.Scalar();
    Bio bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    if (!bio)
        fail(field.key, QStringLiteral("%1: cannot read it (%2)").arg(name, opensslReason()));
    return bio;
}

void PemFiles::keyIsPrivate(const Field &field, unsigned mode, const QString &path,
                         const QString &what)
{
    constexpr unsigned others = S_IROTH | S_IWOTH | S_IWGRP;
    if (mode & others)
        fail(field.key, QStringLiteral("%1: mode %2 lets others read or change the "
                                       "private key; chmod o-rwx,g-w %3")
                            .arg(what, sys::SmallFile::modeText(mode), path));
}

PemFiles::Pem PemFiles::fileOf(const Field &field, const QString &name) const
{
    Pem pem;
    pem.path = QDir::cleanPath(m_dir.absoluteFilePath(text(field, name)));
    QString why;
    std::optional<sys::SmallFile> file = sys::SmallFile::read(pem.path, &why);
    if (!file)
        fail(field.key, QStringLiteral("cannot read %1 %2: %3").arg(name, pem.path, why));
    pem.content = std::move(file->content);
    pem.mode = file->mode;
    pem.bio.reset(BIO_new_mem_buf(pem.content.constData(), int(pem.content.size())));
    if (!pem.bio)
        fail(field.key, QStringLiteral("%1 %2: cannot read it (%3)").arg(name, pem.path, opensslReason()));
    return pem;
}
} // namespace vt480::web

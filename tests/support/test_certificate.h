/*
 * Generates a fresh P-256 key and a self-signed certificate for it in memory on construction, and
 * keeps both as PEM text, so a test can serve TLS on localhost and have its client trust this
 * certificate as the authority. The certificate is valid from one hour before creation until one
 * day after; the OpenSSL objects are freed before the constructor returns.
 */
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>
#include <utility>

namespace zolvik::testing {

//! A self-signed certificate (its own authority) for the DNS name "localhost" only.
struct Certificate {
    std::string cert_pem;
    std::string key_pem;

    Certificate() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        // The value 2 selects an X.509 v3 certificate, which the extensions added below require.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Zolvik test"), -1,
                                   -1, 0);
        // Issuer and subject are the same name, which together with CA:TRUE lets the certificate
        // vouch for itself.
        X509_set_issuer_name(cert, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                                  std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(cert, ext, -1);
            X509_EXTENSION_free(ext);
        }
        X509_sign(cert, key, EVP_sha256());
        cert_pem = to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, cert); });
        key_pem = to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr); });
        X509_free(cert);
        EVP_PKEY_free(key);
    }

    template <class F>
    static std::string to_pem(F write) {
        BIO* bio = BIO_new(BIO_s_mem());
        write(bio);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio, &data);
        // The memory BIO's data is not null-terminated, so the length comes from the size it
        // reports.
        std::string out(data, static_cast<std::size_t>(size));
        BIO_free(bio);
        return out;
    }
};

}  // namespace zolvik::testing

// Streaming digests through OpenSSL.
#include "Digest.h"

#include <openssl/evp.h>

#include <new>
#include <stdexcept>

namespace engine {

namespace {

const EVP_MD* method(Digest::Algorithm algorithm) {
    // Any value other than Sha256 selects SHA-1.
    return algorithm == Digest::Algorithm::Sha256 ? EVP_sha256() : EVP_sha1();
}

}  // namespace

Digest::Digest(Algorithm algorithm) : algorithm_(algorithm), context_(EVP_MD_CTX_new()) {
    // A null context means allocation failed. reset then starts the chosen algorithm, so a new
    // object accepts input at once.
    if (context_ == nullptr) throw std::bad_alloc();
    reset();
}

Digest::~Digest() {
    EVP_MD_CTX_free(context_);
}

void Digest::reset() {
    if (EVP_DigestInit_ex(context_, method(algorithm_), nullptr) != 1)
        throw std::runtime_error("OpenSSL could not start a digest");
}

void Digest::update(const void* data, std::size_t size) {
    // Empty input skips OpenSSL entirely, so a null pointer with size 0 is accepted.
    if (size > 0 && EVP_DigestUpdate(context_, data, size) != 1)
        throw std::runtime_error("OpenSSL digest update failed");
}

std::string Digest::finishHex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, value, &length) != 1)
        throw std::runtime_error("OpenSSL digest failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: byte 0xAB becomes "ab", so SHA-256 gives 64 characters and SHA-1
        // gives 40.
        text.push_back(digits[value[i] >> 4]);
        text.push_back(digits[value[i] & 15]);
    }
    // Re-initialised, so the same object can hash the next input without a separate call to reset.
    reset();
    return text;
}

std::string Digest::hex(Algorithm algorithm, const std::string& data) {
    // One-shot form for data already held in memory.
    Digest digest(algorithm);
    digest.update(data.data(), data.size());
    return digest.finishHex();
}

}  // namespace engine

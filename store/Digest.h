// Streaming SHA-256 and SHA-1 over OpenSSL's EVP interface, results in lower-case hex.
#pragma once

#include <cstddef>
#include <string>

struct evp_md_ctx_st;

namespace engine {

class Digest {
public:
    enum class Algorithm { Sha256, Sha1 };

    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t size);
    // Ends the digest; the object starts over afterwards.
    std::string finishHex();
    // Forgets everything fed so far.
    void reset();

    static std::string hex(Algorithm algorithm, const std::string& data);

private:
    Algorithm algorithm_;
    evp_md_ctx_st* context_;
};

}  // namespace engine

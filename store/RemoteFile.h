// What the server announced about one file of a model.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace engine {

struct RemoteFile {
    std::string name;
    std::optional<std::uint64_t> size;
    std::string sha256;     // lower-case hex; empty when not announced
    std::string gitBlobId;  // lower-case hex SHA-1 of "blob <size>\0<content>"; or empty
};

}  // namespace engine

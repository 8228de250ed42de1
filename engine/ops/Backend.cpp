// Chooses a backend by name at run time.
#include "Backend.h"

#include "../EngineError.h"
#include "FastBackend.h"
#include "ReferenceBackend.h"

namespace engine {

std::unique_ptr<Backend> makeBackend(const std::string& name) {
    if (name == "reference") return std::make_unique<ReferenceBackend>();
    if (name == "fast") return std::make_unique<FastBackend>();
    throw ArgumentError("unknown backend \"" + name + "\": expected \"reference\" or \"fast\"");
}

std::vector<std::string> backendNames() { return {"reference", "fast"}; }

}  // namespace engine

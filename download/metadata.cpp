#include "download/metadata.h"

#include <stdexcept>

namespace dovrel {

bool RegistroMetadata::cancelado() const { return estatus == "0"; }

std::vector<RegistroMetadata> read_metadata(const std::filesystem::path& zip_o_txt) {
    throw std::runtime_error("No implementado: " + zip_o_txt.string());
}

}  // namespace dovrel

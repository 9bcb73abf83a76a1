#include "download/indice_uuid.h"

#include <algorithm>
#include <cctype>

namespace dovrel {

namespace {
std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}
}  // namespace

IndiceUuid IndiceUuid::build(const std::filesystem::path&) { return {}; }
bool IndiceUuid::contains(const std::string& uuid) const { return archivos_.count(upper(uuid)) > 0; }
std::optional<std::filesystem::path> IndiceUuid::where(const std::string& uuid) const {
    auto it = archivos_.find(upper(uuid));
    if (it == archivos_.end()) return std::nullopt;
    return it->second;
}
void IndiceUuid::add(const std::string& uuid, const std::filesystem::path& archivo) {
    archivos_.emplace(upper(uuid), archivo);
}
std::size_t IndiceUuid::size() const { return archivos_.size(); }

std::string uuid_timbre(const std::string&) { return {}; }

ResultadoColocacion place_paquete(const std::filesystem::path&, const std::filesystem::path&, IndiceUuid&) {
    return {};
}

}  // namespace dovrel
